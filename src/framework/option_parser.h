// OptionParser: the tokens of a command line (or any option text) and lookups by option name.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/framework_string.h"
#include "framework/string_array.h"

namespace korvalume {

/// Splits a text at blanks, tabs and line ends (quoted tokens keep their blanks, lose their
/// quotes) and answers lookups of options written "-name value". Entry 0 is the text up to
/// the end of its first token, entries 1 ... Count() - 1 the tokens, so in a command line the
/// program path stands twice and every lookup starts at entry 1 or later.
///
/// Every lookup returns the entry index of what it found (1 or more) or 0 when it found
/// nothing or the option had no value; then Message() tells why. Passing an earlier result as
/// `from` continues the search after that option and its value. Names are compared byte for
/// byte after the token's leading "-".
class OptionParser {
 public:
  /// A parser of the text; nullptr or an empty text gives no entries (every lookup fails).
  explicit OptionParser(const char* text = nullptr);
  explicit OptionParser(const FrameworkString& text) : OptionParser(text.Text()) {}

  /// Boolean option: true unless its value is exactly "0". Without a value (last token, or
  /// followed by another option) the result is 0 with "option requires an argument" and value
  /// false; a missing option gives 0 with "option not found".
  int32_t GetFlag(std::string_view name, bool& value, int32_t from = 0);

  /// Text option: `value` gets the token after the option, or is emptied on failure (messages
  /// as for GetFlag; a value beginning with "-" counts as missing).
  int32_t GetValue(std::string_view name, FrameworkString& value, int32_t from = 0);

  /// As GetValue, but `target` is left unchanged when the lookup fails.
  int32_t GetString(std::string_view name, FrameworkString& target, int32_t from = 0);

  /// The next token after entry `from` that does not begin with "-" (option values are not
  /// skipped). None: 0, `argument` emptied and "filename not found".
  int32_t GetArgument(FrameworkString& argument, int32_t from = 0);

  /// Iterates option pairs: from `position` (start with 0) the next entry beginning with "-"
  /// gives `name` (without the dash) and the entry after it `value`; position moves by two per
  /// step. False at the end. A stray non-option token shifts the pairing.
  bool NextOption(int32_t& position, FrameworkString& name, FrameworkString& value) const;

  /// GetFlag from 0 found the option and its value is true.
  bool IsSet(std::string_view name);

  /// The text the parser was built from; nullptr for an empty text.
  const char* RawText() const { return hasRawText_ ? rawText_.Text() : nullptr; }

  /// Every pair from entry 2 on as URL query text: "&name=value" per pair, the value
  /// percent-encoded; a last option without value repeats itself as its value.
  FrameworkString AsQuery() const;

  /// Entries: tokens + 1, or 0 for an empty text.
  int32_t Count() const { return count_; }
  /// Entry `index`, clamped; the empty string when there are no entries.
  const FrameworkString& Entry(int32_t index) const { return entries_[index]; }
  /// True once a lookup has consumed the entry.
  bool IsUsed(int32_t index) const;
  /// Why the last lookup failed; nullptr before any failure.
  const char* Message() const { return message_; }

 private:
  int32_t FindOption(std::string_view name, int32_t from) const;
  bool IsOption(int32_t index) const;
  void MarkUsed(int32_t index);

  int32_t count_ = 0;
  StringArray entries_;
  FrameworkString rawText_;
  bool hasRawText_ = false;
  std::vector<uint8_t> used_;
  const char* message_ = nullptr;
};

}  // namespace korvalume
