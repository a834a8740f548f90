// Proxy setting of the current user from the registry's Internet Settings.
#include "platform/proxy_source.h"

#include "platform/win32/registry.h"

namespace korvalume::platform {

namespace {

constexpr DWORD kMaxValue = 4096;

}  // namespace

ProxySource ReadProxySource() {
  ProxySource source;
  win32::RegistryKey key(HKEY_CURRENT_USER,
                         L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", KEY_READ);
  // Usually a DWORD, but only its first byte has ever been looked at.
  std::optional<std::vector<uint8_t>> enable = key.Bytes(L"ProxyEnable", kMaxValue);
  if (!enable || enable->empty() || (*enable)[0] == 0) return source;
  source.enabled = true;
  if (std::optional<std::wstring> server = key.Text(L"ProxyServer", kMaxValue)) {
    source.hasServer = true;
    source.server = win32::Narrow(*server);
  }
  return source;
}

}  // namespace korvalume::platform
