// File identities from the file information of a handle opened without any access.
#include "platform/file_identity.h"

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

namespace {

// FILETIME counts 100 ns steps since 1601, which in nanoseconds pass 64 bits; counted from 1970
// they fit until 2262, as POSIX times do.
int64_t Nanoseconds(const FILETIME& time) {
  constexpr int64_t kStepsBefore1970 = 116444736000000000;
  const uint64_t steps = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return (static_cast<int64_t>(steps) - kStepsBefore1970) * 100;
}

}  // namespace

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  const std::optional<std::wstring> wide = win32::Widen(path);
  if (!wide || wide->empty()) return std::nullopt;
  // No access asked for: the attributes are read without opening the content, and a file
  // another process holds without sharing still answers.
  HANDLE file = ::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool told = ::GetFileInformationByHandle(file, &info) != 0;
  const bool regular = told && ::GetFileType(file) == FILE_TYPE_DISK &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  ::CloseHandle(file);
  if (!regular) return std::nullopt;
  FileIdentity identity;
  identity.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity.modifiedNs = Nanoseconds(info.ftLastWriteTime);
  identity.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.volume = info.dwVolumeSerialNumber;
  return identity;
}

int64_t FileClockNowNs() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return Nanoseconds(now);
}

}  // namespace korvalume::platform
