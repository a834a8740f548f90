// The process's own command line as one text, how a token keeps its blanks in one, and the
// quote-aware split of a command line into its tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

/// Quote-aware tokenizer that overwrites the text it scans (NUL after each token).
/// Pass the text on the first call and nullptr afterwards; `position` keeps the place
/// between calls. Returns the token, or nullptr when only delimiters remain (also when
/// both text and saved position are null). A token starting with '"' runs to a delimiter
/// that follows a '"'; its quotes are removed.
char* NextToken(char* text, const char* delimiters, char** position);

/// The tokens of a command line split at blanks, tabs and line ends by NextToken's quoting
/// rules, so a program started from a text sees the arguments the updater's own option
/// parser would see in it.
std::vector<std::string> SplitCommandLine(std::string_view text);

/// The program path and its arguments joined by single spaces, UTF-8. An argument that
/// is empty or contains a blank is enclosed in double quotes (on POSIX also one with a CR or
/// LF; Windows gives the command line as its caller wrote it).
std::string ProcessCommandLine();

/// The program's arguments (the program itself first) in UTF-8. On POSIX they are argv as it
/// is. On Windows argv holds them in the ANSI code page, which has no room for most names; they
/// come from the system's wide command line instead, split as the C runtime splits it (argv
/// when that fails).
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// Path of the running executable, empty when unknown.
std::string ExecutablePath();

}  // namespace korvalume::platform
