// The process's own command line as one text, and how a token keeps its blanks in one.
#pragma once

#include <string>
#include <string_view>

namespace korvalume::platform {

/// The text unchanged, or in double quotes when it holds one of `splitters` (or, with
/// `quoteEmpty`, when it is empty): a tokenizer that splits at those bytes and drops a token's
/// enclosing quotes then reads it back as one token. Quotes inside the text are not escaped;
/// a caller that must not let a value end the quoting refuses such values first.
inline std::string QuotedIfSplit(std::string_view text, std::string_view splitters, bool quoteEmpty = false) {
  if (!(quoteEmpty && text.empty()) && text.find_first_of(splitters) == std::string_view::npos)
    return std::string(text);
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

/// The program path and its arguments joined by single spaces, UTF-8. An argument that
/// is empty or contains a blank is enclosed in double quotes.
std::string ProcessCommandLine();

/// Path of the running executable, empty when unknown.
std::string ExecutablePath();

}  // namespace korvalume::platform
