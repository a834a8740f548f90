// Files and folders through the wide Win32 API; UTF-8 paths are converted at this boundary.
#include "platform/files.h"

#include <algorithm>

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

namespace {

using win32::Widen;

DWORD Attributes(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->empty()) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(wide->c_str());
}

// Everything before the last separator, "" when there is none.
std::string ParentOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

int64_t FileSize(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!wide || wide->empty() || !::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data))
    return -1;
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  if (path.empty() || mode == nullptr) return nullptr;
  std::optional<std::wstring> widePath = Widen(path);
  std::optional<std::wstring> wideMode = Widen(mode);
  if (!widePath || !wideMode) return nullptr;
  return ::_wfopen(widePath->c_str(), wideMode->c_str());
}

bool FileExists(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool FolderExists(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool LoadFile(const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->empty()) return false;
  win32::FileHandle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<uint64_t>(size.QuadPart) > out.max_size()) {
    return false;
  }
  // Read to the end rather than trusting the size: a file another process is still
  // writing must come back whole or not at all.
  out.resize(static_cast<size_t>(size.QuadPart));
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() + 4096);
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - filled, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file.get(), out.data() + filled, want, &got, nullptr)) {
      out.clear();
      return false;
    }
    if (got == 0) break;
    filled += got;
  }
  out.resize(filled);
  return true;
}

bool SaveFile(const std::string& path, const uint8_t* data, size_t size) {
  if (path.empty() || (data == nullptr && size > 0)) return false;
  std::string parent = ParentOf(path);
  if (!parent.empty() && !FolderExists(parent) && !CreateFolders(parent)) return false;
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->empty()) return false;
  win32::FileHandle file(
      ::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  while (size > 0) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), data, piece, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return file.Close() == 0;
}

bool CreateFolder(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->empty()) return false;
  ::CreateDirectoryW(wide->c_str(), nullptr);
  return FolderExists(path);
}

bool CreateFolders(const std::string& path) {
  if (path.empty()) return false;
  if (FolderExists(path)) return true;
  // Every prefix ending before a separator, shortest first; a drive ("C:") or the start
  // of a network name fails harmlessly and the next prefix goes on.
  for (size_t cut = path.find_first_of("/\\"); cut != std::string::npos;
       cut = path.find_first_of("/\\", cut + 1)) {
    if (cut == 0 || path[cut - 1] == ':' || path[cut - 1] == '/' || path[cut - 1] == '\\') continue;
    std::string prefix = path.substr(0, cut);
    if (!FolderExists(prefix)) CreateFolder(prefix);
  }
  return CreateFolder(path);
}

bool DeleteFile(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  return wide && !wide->empty() && ::DeleteFileW(wide->c_str()) != 0;
}

bool RenameFile(const std::string& from, const std::string& to) {
  std::optional<std::wstring> wideFrom = Widen(from);
  std::optional<std::wstring> wideTo = Widen(to);
  if (!wideFrom || !wideTo || wideFrom->empty() || wideTo->empty()) return false;
  return ::MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::optional<std::wstring> wideFrom = Widen(from);
  std::optional<std::wstring> wideTo = Widen(to);
  if (!wideFrom || !wideTo || wideFrom->empty() || wideTo->empty()) return false;
  return ::CopyFileW(wideFrom->c_str(), wideTo->c_str(), FALSE) != 0;
}

bool ListFolder(const std::string& path, std::vector<FolderEntry>& out) {
  out.clear();
  if (path.empty()) return false;
  std::string pattern = path;
  if (pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
  pattern += '*';
  std::optional<std::wstring> wide = Widen(pattern);
  if (!wide) return false;
  WIN32_FIND_DATAW data{};
  win32::FindHandle find(
      ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find) {
    // An existing but empty folder (a drive root has no "." entry) is not a failure.
    return ::GetLastError() == ERROR_FILE_NOT_FOUND && FolderExists(path);
  }
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    FolderEntry entry;
    entry.name = win32::Narrow(name);
    entry.isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.isHidden = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    entry.isSystem = (data.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) != 0;
    out.push_back(std::move(entry));
  } while (::FindNextFileW(find.get(), &data));
  if (::GetLastError() != ERROR_NO_MORE_FILES) {
    out.clear();
    return false;
  }
  return true;
}

std::string CurrentFolder() {
  DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return {};
  std::wstring buffer(needed, L'\0');
  DWORD n = ::GetCurrentDirectoryW(needed, buffer.data());
  if (n == 0 || n >= needed) return {};
  return win32::Narrow(buffer.data(), n);
}

char PathSeparator() { return '\\'; }

}  // namespace korvalume::platform
