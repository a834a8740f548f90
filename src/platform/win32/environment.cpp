// Environment variables from the process's environment block, in UTF-16.
#include "platform/environment.h"

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

std::optional<std::string> GetEnvironment(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  std::optional<std::wstring> wideName = win32::Widen(name);
  if (!wideName) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    // A set but empty variable also returns 0; only the error code tells it from a missing one.
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wideName->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // The variable can change between the calls, so ask again until it fits.
    if (n < value.size()) return win32::Narrow(value.data(), n);
    value.resize(n + 1);
  }
}

}  // namespace korvalume::platform
