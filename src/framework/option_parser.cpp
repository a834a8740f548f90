// Tokenizing of option texts and the lookups of OptionParser.
#include "framework/option_parser.h"

#include <cstring>
#include <string>

#include "framework/text.h"

namespace korvalume {

namespace {

// Cuts an option text into tokens once, in the constructor, and answers later lookups from that
// fixed list. FindOption does the name search for GetFlag and GetValue, on which IsSet and
// GetString build. A successful lookup marks the entries it consumed in used_. A failed one sets
// message_, which a later success does not clear. NextOption and AsQuery walk the entries in pairs
// and change neither.
constexpr const char* kNotFound = "option not found";
constexpr const char* kNeedsArgument = "option requires an argument";
constexpr const char* kNoFilename = "filename not found";

}  // namespace

OptionParser::OptionParser(const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  rawText_.Assign(text);
  hasRawText_ = true;

  // NextToken writes NULs into the copy it scans; the first of them ends entry 0.
  std::string scratch(text);
  char* position = nullptr;
  std::vector<const char*> tokens;
  for (char* token = NextToken(scratch.data(), " \t\r\n", &position); token != nullptr;
       token = NextToken(nullptr, " \t\r\n", &position)) {
    tokens.push_back(token);
  }
  // The text "prog -a 1" gives the entries "prog", "prog", "-a", "1" and count_ 4.
  count_ = static_cast<int32_t>(tokens.size()) + 1;
  entries_.Append(FrameworkString(scratch.c_str()));
  // The tokens are pointers into scratch, so scratch must stay unchanged until this loop is done.
  for (const char* token : tokens) entries_.Append(FrameworkString(token));
  used_.assign(static_cast<size_t>(count_) + 1, 0);
}

// The range check comes first because Entry access clamps: an index past the end would otherwise
// be judged by another entry.
bool OptionParser::IsOption(int32_t index) const {
  return index >= 0 && index < count_ && entries_[index].At(0) == '-';
}

bool OptionParser::IsUsed(int32_t index) const {
  return index >= 0 && static_cast<size_t>(index) < used_.size() && used_[static_cast<size_t>(index)] != 0;
}

void OptionParser::MarkUsed(int32_t index) {
  if (index >= 0 && static_cast<size_t>(index) < used_.size()) used_[static_cast<size_t>(index)] = 1;
}

int32_t OptionParser::FindOption(std::string_view name, int32_t from) const {
  // A `from` at or past the last entry has nothing after it (and from + 2 could overflow).
  if (from >= count_ - 1) return 0;
  // With "prog -a 1 -a 2" the first search finds entry 2; continuing from 2 starts at 4, past the
  // value, and finds the second "-a".
  const int32_t start = from < 1 ? 1 : from + 2;
  for (int32_t i = start; i < count_; ++i) {
    if (IsOption(i) && entries_[i].View().substr(1) == name) return i;
  }
  return 0;
}

int32_t OptionParser::GetFlag(std::string_view name, bool& value, int32_t from) {
  value = false;
  int32_t i = FindOption(name, from);
  if (i == 0) {
    message_ = kNotFound;
    return 0;
  }
  // A value is recognised only by its first character, so in "-x -1" the "-1" counts as the next
  // option and the lookup fails.
  if (i + 1 >= count_ || IsOption(i + 1)) {
    message_ = kNeedsArgument;
    return 0;
  }
  MarkUsed(i);
  MarkUsed(i + 1);
  value = entries_[i + 1].View() != "0";
  return i;
}

int32_t OptionParser::GetValue(std::string_view name, FrameworkString& value, int32_t from) {
  value = FrameworkString();
  int32_t i = FindOption(name, from);
  if (i == 0) {
    message_ = kNotFound;
    return 0;
  }
  // A trailing option stands in for its own value and so always fails here.
  int32_t v = i + 1 < count_ ? i + 1 : i;
  if (IsOption(v)) {
    message_ = kNeedsArgument;
    return 0;
  }
  value = entries_[v];
  MarkUsed(i);
  MarkUsed(i + 1);
  return i;
}

// GetValue empties its output before searching, so the result goes through a local and reaches
// target only on success.
int32_t OptionParser::GetString(std::string_view name, FrameworkString& target, int32_t from) {
  FrameworkString value;
  int32_t i = GetValue(name, value, from);
  if (i > 0) target = std::move(value);
  return i;
}

int32_t OptionParser::GetArgument(FrameworkString& argument, int32_t from) {
  argument = FrameworkString();
  // A `from` at or past the end becomes count_, which leaves the loop empty and keeps from + 1
  // from overflowing.
  for (int32_t i = from < 1 ? 1 : (from >= count_ ? count_ : from + 1); i < count_; ++i) {
    if (IsOption(i)) continue;
    argument = entries_[i];
    MarkUsed(i);
    return i;
  }
  message_ = kNoFilename;
  return 0;
}

bool OptionParser::NextOption(int32_t& position, FrameworkString& name, FrameworkString& value) const {
  if (position < 0) position = 0;
  // Needs a following entry, so a last option without value is not reported. Unlike in GetValue, a
  // value here may begin with "-".
  while (position + 1 < count_) {
    if (IsOption(position)) {
      name = entries_[position].Tail(1);
      value = entries_[position + 1];
      position += 2;
      return true;
    }
    position += 2;
  }
  return false;
}

// Goes through GetFlag, so it also marks entries as used and sets the message when the option is
// missing.
bool OptionParser::IsSet(std::string_view name) {
  bool value = false;
  return GetFlag(name, value, 0) > 0 && value;
}

FrameworkString OptionParser::AsQuery() const {
  std::string query;
  // Starting at 2 skips both copies of the program path.
  for (int32_t i = 2; i < count_; i += 2) {
    const FrameworkString& option = entries_[i];
    const FrameworkString& value = entries_[i + 1 < count_ ? i + 1 : count_ - 1];
    query += '&';
    query += option.At(0) == '-' ? option.View().substr(1) : option.View();
    query += '=';
    query += UrlEncode(value).View();
  }
  return FrameworkString(query);
}

}  // namespace korvalume
