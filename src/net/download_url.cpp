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

// Digits only, as an address the updater connects to needs: 1 to 65535.
std::optional<int32_t> StrictPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ServerAddress> ParseHostPort(std::string_view text, PortRule rule, int32_t defaultPort) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return ServerAddress{std::string(text), defaultPort};
  const std::string_view port = text.substr(colon + 1);
  std::optional<int32_t> number;
  switch (rule) {
    case PortRule::Setting:
      number = SignedPrefix(port);
      break;
    case PortRule::Url:
      number = DecimalPrefix(port);
      break;
    case PortRule::Strict:
      number = StrictPort(port);
      break;
  }
  if (!number) return std::nullopt;
  return ServerAddress{std::string(text.substr(0, colon)), *number};
}

ServerAddress SplitHostPort(std::string_view text, int32_t defaultPort) {
  return *ParseHostPort(text, PortRule::Url, defaultPort);
}

ServerAddress ParseServerSetting(std::string_view setting) {
  return *ParseHostPort(setting, PortRule::Setting, 80);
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
