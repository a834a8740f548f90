// Where the user's HTTP proxy setting comes from (environment on POSIX, registry on Windows).
#pragma once

#include <string>

namespace korvalume::platform {

/// The user's proxy setting as the system keeps it, before any parsing.
struct ProxySource {
  /// A proxy is switched on.
  bool enabled = false;
  /// `server` could be read; a proxy can be enabled without one.
  bool hasServer = false;
  /// The server text: "host", "host:port" or a per-protocol list "http=host:port;https=...".
  std::string server;
};

/// Reads the setting; never fails (nothing readable means no proxy).
/// POSIX: the first non-empty of the environment variables http_proxy and HTTP_PROXY; its
/// scheme ("http://"), any user name and password before "@" and everything from the first
/// "/" after the address are removed, so credentials never travel further.
ProxySource ReadProxySource();

/// The POSIX reduction of one proxy variable's value to a server text, as ReadProxySource
/// applies it; exposed for the tests.
std::string ProxyServerFromUrl(const std::string& value);

}  // namespace korvalume::platform
