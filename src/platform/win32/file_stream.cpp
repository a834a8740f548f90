// Windows streams: wide paths, opened with no sharing denied so logs stay readable while written.
#include "platform/file_stream.h"

#include <io.h>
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

std::FILE* OpenReadStream(const std::string& path) {
  std::FILE* stream = OpenFileStream(path, "rb");
  if (stream == nullptr) return nullptr;
  // A folder does not open at all here; a device or pipe could be read for ever.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

}  // namespace korvalume::platform
