// Reduction of a proxy URL to the server text; plain text work, the same on every system.
#include "platform/proxy_source.h"

namespace korvalume::platform {

std::string ProxyServerFromUrl(const std::string& value) {
  std::string rest = value;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
  // The address ends at the first "/"; this also drops the trailing "/" most variables carry.
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.erase(slash);
  // We never authenticate, so credentials are dropped rather than mistaken for a host.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  return rest;
}

}  // namespace korvalume::platform
