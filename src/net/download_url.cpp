// Reading the server setting and splitting download URLs.
#include "net/download_url.h"

#include <algorithm>

namespace korvalume {

namespace {

// Leading decimal digits; 0 when there are none, clamped to the 32-bit range.
int32_t DecimalPrefix(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

// The setting's port has always been read the C library's way: leading blanks and a sign
// are accepted, so "+8080" is a working port and "-1" one that fails to connect. Clamped to
// the 32-bit range instead of overflowing.
int32_t SignedPrefix(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t value = DecimalPrefix(text.substr(at));
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

ServerAddress SplitHostPort(std::string_view text, int32_t defaultPort) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), defaultPort};
  return {std::string(text.substr(0, colon)), DecimalPrefix(text.substr(colon + 1))};
}

ServerAddress ParseServerSetting(std::string_view setting) {
  const size_t colon = setting.find(':');
  if (colon == std::string_view::npos) return {std::string(setting), 80};
  return {std::string(setting.substr(0, colon)), SignedPrefix(setting.substr(colon + 1))};
}

std::optional<DownloadUrl> ParseDownloadUrl(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return DownloadUrl{std::string(text), SplitHostPort(text.substr(0, slash), 80),
                     std::string(text.substr(slash))};
}

std::string ServerUrl(const ServerAddress& server, std::string_view path) {
  return server.host + ":" + std::to_string(server.port) + std::string(path);
}

}  // namespace korvalume
