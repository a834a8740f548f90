// Splitting command-line texts into tokens, shared by both backends: the framework's option
// parser and the start of child processes must read a command line the same way.
#include "platform/command_line.h"

#include <cstring>

namespace korvalume::platform {

namespace {

bool IsDelimiter(char c, const char* delimiters) {
  return c != '\0' && delimiters != nullptr && std::strchr(delimiters, c) != nullptr;
}

}  // namespace

char* NextToken(char* text, const char* delimiters, char** position) {
  char* p = text;
  if (p == nullptr && position != nullptr) p = *position;
  if (p == nullptr) return nullptr;
  while (IsDelimiter(*p, delimiters)) ++p;
  if (*p == '\0') {
    if (position != nullptr) *position = p;
    return nullptr;
  }
  char* start = p;
  const bool quoted = *start == '"';
  char* end = start + 1;
  while (*end != '\0') {
    if (IsDelimiter(*end, delimiters) && (!quoted || end[-1] == '"')) break;
    ++end;
  }
  if (quoted && end - start > 1) {
    end[-1] = '\0';
    if (position != nullptr) *position = end;
    return start + 1;
  }
  if (*end != '\0') {
    *end = '\0';
    ++end;
  }
  if (position != nullptr) *position = end;
  return start;
}

std::vector<std::string> SplitCommandLine(std::string_view text) {
  // A NUL would end the scan early; the text is cut there as the option parser's C text is.
  std::string scratch(text.substr(0, text.find('\0')));
  std::vector<std::string> tokens;
  char* position = nullptr;
  for (char* token = NextToken(scratch.data(), " \t\r\n", &position); token != nullptr;
       token = NextToken(nullptr, " \t\r\n", &position)) {
    tokens.emplace_back(token);
  }
  return tokens;
}

}  // namespace korvalume::platform
