// The user's proxy as Windows keeps it: the current user's Internet Settings in the registry.
// On POSIX the setting comes from the environment, which the download tests cover.
#if defined(_WIN32)
#include "platform/proxy_source.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace korvalume::platform {
namespace {

// Puts pairs of ProxyEnable and ProxyServer values into the current user's registry and checks
// what ReadProxySource makes of each pair. The fixture opens the key and captures both values on
// construction, the test overwrites them through the same key handle, and the destructor writes
// the captured ones back. Ok() has to be checked before either setter is called, since they use
// the handle without testing it.
constexpr const wchar_t* kSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Sets the two values for one test and puts back what the user had, so a run on a real
// machine leaves its proxy as it found it.
class UserProxySetting {
 public:
  UserProxySetting() {
    ok_ = RegCreateKeyExW(HKEY_CURRENT_USER, kSettings, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                          nullptr) == ERROR_SUCCESS;
    if (ok_) {
      enable_ = Save(L"ProxyEnable");
      server_ = Save(L"ProxyServer");
    }
  }
  ~UserProxySetting() {
    // Without an open key nothing was captured or changed, and there is no handle to close.
    if (!ok_) return;
    Restore(L"ProxyEnable", enable_);
    Restore(L"ProxyServer", server_);
    RegCloseKey(key_);
  }
  UserProxySetting(const UserProxySetting&) = delete;
  UserProxySetting& operator=(const UserProxySetting&) = delete;

  bool Ok() const { return ok_; }

  // An empty optional deletes the value, so a setting that was never made can be told apart from
  // an explicit 0.
  void Enable(std::optional<DWORD> value) {
    if (!value) {
      RegDeleteValueW(key_, L"ProxyEnable");
      return;
    }
    RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value), sizeof(DWORD));
  }
  void Server(const std::optional<std::wstring>& value) {
    if (!value) {
      RegDeleteValueW(key_, L"ProxyServer");
      return;
    }
    // The registry wants the size in bytes with the terminating null included: "proxy.lan:3128"
    // has 14 characters, so 15 * 2 = 30 bytes.
    RegSetValueExW(key_, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                   static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
  }

 private:
  struct Value {
    DWORD type = 0;
    std::vector<BYTE> bytes;
  };
  // Asks for the size first, then reads the bytes. A value that does not exist gives nullopt,
  // which Restore turns into a deletion.
  std::optional<Value> Save(const wchar_t* name) const {
    Value value;
    DWORD size = 0;
    if (RegQueryValueExW(key_, name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS)
      return std::nullopt;
    value.bytes.resize(size);
    if (RegQueryValueExW(key_, name, nullptr, &value.type, value.bytes.data(), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.bytes.resize(size);
    return value;
  }
  void Restore(const wchar_t* name, const std::optional<Value>& value) const {
    if (!value) {
      RegDeleteValueW(key_, name);
      return;
    }
    // The saved type goes back with the raw bytes, so the value need not be a DWORD or plain
    // string to survive the test.
    RegSetValueExW(key_, name, 0, value->type, value->bytes.data(), static_cast<DWORD>(value->bytes.size()));
  }

  HKEY key_ = nullptr;
  bool ok_ = false;
  std::optional<Value> enable_;
  std::optional<Value> server_;
};

TEST(ProxySourceTest, TheRegistryValuesOfTheCurrentUser) {
  UserProxySetting setting;
  ASSERT_TRUE(setting.Ok());
  // A server counts only while the proxy is enabled: with enable 0 the stored "proxy.lan:3128"
  // must come back as no server and an empty string.
  const struct {
    const char* what;
    std::optional<DWORD> enable;
    std::optional<std::wstring> server;
    ProxySource expected;
  } cases[] = {
      {"enabled with a server", 1, L"proxy.lan:3128", {true, true, "proxy.lan:3128"}},
      {"per-protocol list",
       1,
       L"http=proxy.lan:8000;https=other:1",
       {true, true, "http=proxy.lan:8000;https=other:1"}},
      {"enabled without a server", 1, std::nullopt, {true, false, ""}},
      {"switched off, server kept", 0, L"proxy.lan:3128", {false, false, ""}},
      {"never set", std::nullopt, std::nullopt, {false, false, ""}},
  };
  // Both values are set in every round, so nothing carries over: the third case deletes the server
  // that the second one wrote.
  for (const auto& c : cases) {
    setting.Enable(c.enable);
    setting.Server(c.server);
    const ProxySource read = ReadProxySource();
    EXPECT_EQ(read.enabled, c.expected.enabled) << c.what;
    EXPECT_EQ(read.hasServer, c.expected.hasServer) << c.what;
    EXPECT_EQ(read.server, c.expected.server) << c.what;
  }
}

}  // namespace
}  // namespace korvalume::platform
#endif
