// Windows streams: wide paths, opened with no sharing denied so logs stay readable while written.
#include "platform/file_stream.h"

#include <share.h>

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

std::FILE* OpenFileStream(const std::string& path, const char* mode) {
  if (path.empty() || mode == nullptr) return nullptr;
  std::optional<std::wstring> widePath = win32::Widen(path);
  std::optional<std::wstring> wideMode = win32::Widen(mode);
  if (!widePath || !wideMode) return nullptr;
  return ::_wfsopen(widePath->c_str(), wideMode->c_str(), _SH_DENYNO);
}

}  // namespace korvalume::platform
