// Proxy setting from the http_proxy / HTTP_PROXY environment variables.
#include "platform/proxy_source.h"

#include "platform/environment.h"

namespace korvalume::platform {

ProxySource ReadProxySource() {
  ProxySource source;
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    auto value = GetEnvironment(name);
    if (!value || value->empty()) continue;
    source.enabled = true;
    source.hasServer = true;
    source.server = ProxyServerFromUrl(*value);
    break;
  }
  return source;
}

}  // namespace korvalume::platform
