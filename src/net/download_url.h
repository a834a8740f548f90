// Server addresses and scheme-less download URLs, each split in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalume {

/// A server as the connection needs it.
struct ServerAddress {
  std::string host;
  int32_t port = 80;

  bool operator==(const ServerAddress&) const = default;
};

/// How the port of a "host:port" is read.
enum class PortRule : uint8_t {
  Setting,  // the C library's way: leading blanks and a sign allowed, 0 without digits
  Url,      // the leading digits, 0 without any
  Strict,   // 1 to 65535 in at most five digits and nothing else, or no address at all
};

/// The one reader of "host" and "host:port": the host is what comes before the first ":", the
/// port what follows it, read by `rule` and clamped to the 32-bit range; `defaultPort` without a
/// ":". Nothing only under PortRule::Strict, for a port it refuses.
std::optional<ServerAddress> ParseHostPort(std::string_view text, PortRule rule, int32_t defaultPort);

/// "host" or "host:port": the port is the leading digits after the first ":" (0 without
/// any, clamped to the 32-bit range), `defaultPort` without a ":".
ServerAddress SplitHostPort(std::string_view text, int32_t defaultPort);

/// The update-server setting, "host" or "host:port": port 80 when absent, otherwise the
/// number the port text begins with (blanks and a sign allowed, 0 without digits). An empty
/// host is kept; the job refuses it.
ServerAddress ParseServerSetting(std::string_view setting);

/// A download address "host[:port]/path[?query]".
struct DownloadUrl {
  std::string text;  // as given, for the log and for retries
  ServerAddress server;
  std::string target;  // from the first "/" on
};

/// Splits a URL: what comes before the first "/" is split as SplitHostPort does with port
/// 80. Nothing for a URL without "/".
std::optional<DownloadUrl> ParseDownloadUrl(std::string_view text);

/// The URL of a path on the server; it always names the port.
std::string ServerUrl(const ServerAddress& server, std::string_view path);

}  // namespace korvalume
