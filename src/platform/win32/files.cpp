// Files and folders through the wide Win32 API; UTF-8 paths are converted at this boundary.
#include "platform/files.h"

#include <algorithm>
#include <atomic>

#include "platform/file_faults.h"
#include "platform/file_reading.h"
#include "platform/win32/windows_api.h"

namespace korvalume::platform {

namespace {

using win32::Widen;

// An unconvertible path, an empty path and a failed query all give INVALID_FILE_ATTRIBUTES, so
// callers have one value to test.
DWORD Attributes(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->empty()) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(wide->c_str());
}

}  // namespace

int64_t FileSize(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!wide || wide->empty() || !::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data))
    return -1;
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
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
  // INVALID_FILE_ATTRIBUTES has every bit set, the folder bit included; without the first test a
  // missing path would count as a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CanOpenForWriting(const std::string& path) { return ProbeForWriting(path) == WriteProbe::Writable; }

WriteProbe ProbeForWriting(const std::string& path) {
  if (WriteProbeRefused()) {
    ::SetLastError(ERROR_WRITE_PROTECT);
    return WriteProbe::Refused;
  }
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->empty()) return WriteProbe::Refused;
  // A running program's image refuses any opening for writing, whatever is shared: a sharing
  // violation. A read-only file or one without the right gives access denied, which no wait
  // changes.
  win32::FileHandle file(::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) return WriteProbe::Writable;
  const DWORD error = ::GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? WriteProbe::InUse
                                                                           : WriteProbe::Refused;
}

// Changes nothing: the result only tells whether the path names something that exists and is not a
// folder.
bool MakeExecutable(const std::string& path) { return FileExists(path); }

LoadResult ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t limit) {
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->empty()) return LoadResult::NotOpened;
  // Sharing everything lets the read succeed while another process has the file open for writing,
  // and lets others rename or delete it meanwhile.
  win32::FileHandle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return LoadResult::NotOpened;
  LARGE_INTEGER size{};
  // A device or pipe could be read for ever.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileSizeEx(file.get(), &size) ||
      size.QuadPart < 0) {
    return LoadResult::NotRead;
  }
  const auto read = [&file](uint8_t* into, size_t capacity) -> int64_t {
    DWORD got = 0;
    // ReadFile takes a 32-bit length. Without the cap a capacity of exactly 4 GiB would be cut to
    // 0 and look like the end of the file.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(capacity, 1u << 30));
    return ::ReadFile(file.get(), into, want, &got, nullptr) ? got : -1;
  };
  return AppendToEnd(read, static_cast<uint64_t>(size.QuadPart), out, limit);
}

struct FileSaver::State {
  win32::FileHandle file;
  std::wstring target;           // the name the content ends up under
  std::wstring temp;             // the name written until the commit
  std::wstring removeOnFailure;  // what a save given up must not leave behind
  bool failed = false;
  bool sealed = false;
  SaveError error = SaveError::None;
};

namespace {

// Unique within the process; the process id in the name keeps other processes apart.
std::atomic<unsigned> g_saveNumber{0};

SaveError ErrorOf(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? SaveError::NoSpace : SaveError::Failed;
}

void Fail(FileSaver::State& state, SaveError error) {
  state.failed = true;
  if (state.error == SaveError::None) state.error = error;
}

// The handle goes first, since the file was opened without sharing and could not be deleted while
// open. Clearing the name makes a second call harmless, as when the destructor follows a failed
// Commit.
void GiveUp(FileSaver::State& state) {
  state.file.reset();
  if (!state.removeOnFailure.empty()) ::DeleteFileW(state.removeOnFailure.c_str());
  state.removeOnFailure.clear();
}

void OpenForSave(FileSaver::State& state, const std::string& path, SaveMode mode) {
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->empty()) return;
  state.target = *wide;
  if (mode == SaveMode::CreatePrivate) {
    // Windows files take the rights their folder passes on; what is left for the save is to
    // refuse an existing name.
    state.file.reset(
        ::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (state.file) state.removeOnFailure = state.target;
    return;
  }
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  // A name left by a killed save of an earlier process with the same id is passed over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring temp = state.target + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(g_saveNumber++);
    state.file.reset(
        ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (state.file) {
      state.temp = temp;
      state.removeOnFailure = std::move(temp);
      return;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return;
  }
}

}  // namespace

FileSaver::FileSaver(const std::string& path, SaveMode mode) : state_(std::make_unique<State>()) {
  OpenForSave(*state_, path, mode);
  if (!state_->file) state_->error = SaveError::Failed;
}

FileSaver::FileSaver(const std::string& path, const std::string& tempSuffix)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.error = SaveError::Failed;
  std::optional<std::wstring> wide = Widen(path);
  std::optional<std::wstring> suffix = Widen(tempSuffix);
  if (!wide || wide->empty() || !suffix || suffix->empty()) return;
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  state.target = *wide;
  std::wstring temp = state.target + *suffix;
  state.file.reset(
      ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!state.file) {
    state.error = ErrorOf(::GetLastError());
    return;
  }
  state.error = SaveError::None;
  state.temp = temp;
  state.removeOnFailure = std::move(temp);
}

// Without a successful Commit this deletes what was written; after one there is no name left to
// delete.
FileSaver::~FileSaver() { GiveUp(*state_); }

FileSaver::operator bool() const { return static_cast<bool>(state_->file); }

SaveError FileSaver::Error() const { return state_->error; }

bool FileSaver::Write(const void* data, size_t size) {
  State& state = *state_;
  if (!state.file || state.failed) return false;
  if (size > 0 && data == nullptr) Fail(state, SaveError::Failed);
  if (const SaveError injected = size > 0 ? CheckFileStep(FileStep::Write) : SaveError::None;
      injected != SaveError::None) {
    Fail(state, injected);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (!state.failed && size > 0) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(state.file.get(), bytes, piece, &written, nullptr) || written == 0) {
      Fail(state, ErrorOf(::GetLastError()));
      break;
    }
    bytes += written;
    size -= written;
  }
  return !state.failed;
}

bool FileSaver::MakeExecutable() { return static_cast<bool>(state_->file); }

bool FileSaver::Seal() {
  State& state = *state_;
  if (state.sealed) return true;
  if (!state.file) return false;
  bool ok = !state.failed;
  if (ok) {
    if (const SaveError injected = CheckFileStep(FileStep::Flush); injected != SaveError::None) {
      Fail(state, injected);
      ok = false;
    } else if (::FlushFileBuffers(state.file.get()) == 0) {
      Fail(state, ErrorOf(::GetLastError()));
      ok = false;
    }
  }
  if (const int closed = state.file.Close(); closed != 0 && ok) {
    Fail(state, ErrorOf(static_cast<DWORD>(closed)));
    ok = false;
  }
  if (!ok) {
    GiveUp(state);
    return false;
  }
  state.sealed = true;
  return true;
}

bool FileSaver::Commit() {
  State& state = *state_;
  if (!state.sealed && !Seal()) return false;
  bool ok = true;
  if (!state.temp.empty()) {
    if (const SaveError injected = CheckFileStep(FileStep::Rename); injected != SaveError::None) {
      Fail(state, injected);
      ok = false;
    } else if (::MoveFileExW(state.temp.c_str(), state.target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
      Fail(state, ErrorOf(::GetLastError()));
      ok = false;
    }
  }
  state.sealed = false;
  if (!ok) {
    GiveUp(state);
    return false;
  }
  state.removeOnFailure.clear();
  return true;
}

std::string StagingPath(const std::string& path, const std::string& tempSuffix) { return path + tempSuffix; }

int64_t FreeSpace(const std::string& folder) {
  std::optional<std::wstring> wide = Widen(folder.empty() ? std::string(".") : folder);
  ULARGE_INTEGER available{};
  if (!wide || !::GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr)) return -1;
  return available.QuadPart > static_cast<ULONGLONG>(INT64_MAX) ? INT64_MAX
                                                                : static_cast<int64_t>(available.QuadPart);
}

bool DeleteFolder(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  return wide && !wide->empty() && ::RemoveDirectoryW(wide->c_str()) != 0;
}

bool CreateFolder(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->empty()) return false;
  ::CreateDirectoryW(wide->c_str(), nullptr);
  // The folder's existence decides, not the creation call: one that was already there counts as
  // success, a file of that name does not.
  return FolderExists(path);
}

// For "C:\a\b" the cut after "C:" is skipped, "C:\a" is created if missing, and the last line
// creates the whole path. Only that last step decides the result.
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
  if (CheckFileStep(FileStep::Rename) != SaveError::None) return false;
  return ::MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::optional<std::wstring> wideFrom = Widen(from);
  std::optional<std::wstring> wideTo = Widen(to);
  if (!wideFrom || !wideTo || wideFrom->empty() || wideTo->empty()) return false;
  // FALSE lets the copy overwrite an existing target.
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
    entry.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.push_back(std::move(entry));
  } while (::FindNextFileW(find.get(), &data));
  if (::GetLastError() != ERROR_NO_MORE_FILES) {
    out.clear();
    return false;
  }
  return true;
}

std::string ResolvedPath(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->empty()) return {};
  // Opening follows every link; backup semantics let a folder be opened too.
  win32::FileHandle file(::CreateFileW(wide->c_str(), 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return {};
  const DWORD needed = ::GetFinalPathNameByHandleW(file.get(), nullptr, 0, FILE_NAME_NORMALIZED);
  if (needed == 0) return {};
  std::wstring buffer(needed, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), needed, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= needed) return {};
  buffer.resize(n);
  // The answer carries the long-path prefix, which no other path of the program has.
  if (buffer.starts_with(L"\\\\?\\UNC\\")) {
    buffer = L"\\\\" + buffer.substr(8);
  } else if (buffer.starts_with(L"\\\\?\\")) {
    buffer = buffer.substr(4);
  }
  return win32::Narrow(buffer);
}

std::string CurrentFolder() {
  DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return {};
  std::wstring buffer(needed, L'\0');
  DWORD n = ::GetCurrentDirectoryW(needed, buffer.data());
  // The first call counts the closing NUL, the second does not: "C:\a" needs 5 and returns 4. A
  // result of at least the buffer size means the folder changed to a longer one in between.
  if (n == 0 || n >= needed) return {};
  return win32::Narrow(buffer.data(), n);
}

char PathSeparator() { return '\\'; }

}  // namespace korvalume::platform
