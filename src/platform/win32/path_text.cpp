// Windows paths are UTF-16: the standard library's wide form is the native one, so no code page
// takes part on the way.
#include "platform/path_text.h"

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

std::filesystem::path PathFromUtf8(std::string_view text) {
  const std::optional<std::wstring> wide = win32::Widen(std::string(text));
  return wide ? std::filesystem::path(*wide) : std::filesystem::path();
}

std::string Utf8FromPath(const std::filesystem::path& path) { return win32::Narrow(path.generic_wstring()); }

}  // namespace korvalume::platform
