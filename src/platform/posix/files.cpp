// Files and folders on POSIX: paths are already UTF-8, so they pass to the system unchanged.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/file_faults.h"
#include "platform/file_reading.h"
#include "platform/handle.h"
#include "platform/posix/regular_file.h"

namespace korvalume::platform {

namespace {

bool StatPath(const std::string& path, struct stat& info) {
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One read call, repeated when a signal interrupts it; the byte count or -1.
ssize_t ReadSome(int fd, uint8_t* into, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Execute bits for whoever may read: the file becomes runnable without being opened to anyone new.
mode_t RunnableMode(mode_t mode) { return mode | ((mode & 0444) >> 2); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

struct FileSaver::State {
  FileDescriptor fd;
  std::string target;           // the name the content ends up under
  std::string temp;             // the name written until the commit; empty when writing in place
  std::string removeOnFailure;  // what a save given up must not leave behind
  bool failed = false;
  bool sealed = false;
  SaveError error = SaveError::None;
};

namespace {

// Unique within the process; the process id in the name keeps other processes apart.
std::atomic<unsigned> g_saveNumber{0};

SaveError ErrorOf(int error) {
  return error == ENOSPC || error == EDQUOT ? SaveError::NoSpace : SaveError::Failed;
}

void Fail(FileSaver::State& state, SaveError error) {
  state.failed = true;
  if (state.error == SaveError::None) state.error = error;
}

// Saving through a symbolic link replaces the file it points to and keeps the link.
std::string ResolvedTarget(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  // A link another user planted would choose where the bytes go: the save fails instead.
  if (link.st_uid != ::geteuid() && link.st_uid != 0) return std::string();
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : path;
}

void OpenReplacement(FileSaver::State& state) {
  state.target = ResolvedTarget(state.target);
  if (state.target.empty()) return;
  struct stat old {};
  const bool exists = ::stat(state.target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    // A device or pipe has no content to replace; a folder fails here.
    state.fd.reset(::open(state.target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    return;
  }
  // A name left by a killed save of an earlier process with the same id is passed over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp =
        state.target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_saveNumber++);
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
      if (errno == EEXIST) continue;
      return;
    }
    // Best effort: a file system without permission bits gives the new file what it gave the old.
    if (exists) ::fchmod(fd.get(), old.st_mode & 0777);
    state.fd = std::move(fd);
    state.temp = temp;
    state.removeOnFailure = std::move(temp);
    return;
  }
}

void OpenStaged(FileSaver::State& state, const std::string& tempSuffix) {
  state.target = ResolvedTarget(state.target);
  if (state.target.empty()) {
    state.error = SaveError::Failed;
    return;
  }
  struct stat old {};
  const bool exists = ::stat(state.target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    state.error = SaveError::Failed;
    return;
  }
  std::string temp = state.target + tempSuffix;
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) {
    state.error = ErrorOf(errno);
    return;
  }
  if (exists) ::fchmod(fd.get(), old.st_mode & 0777);
  state.fd = std::move(fd);
  state.temp = temp;
  state.removeOnFailure = std::move(temp);
}

void OpenPrivate(FileSaver::State& state) {
  FileDescriptor fd(::open(state.target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return;
  // The umask can only have taken bits away, but the owner must be able to write the file later.
  if (::fchmod(fd.get(), 0600) != 0) {
    fd.reset();
    ::unlink(state.target.c_str());
    return;
  }
  state.fd = std::move(fd);
  state.removeOnFailure = state.target;
}

void GiveUp(FileSaver::State& state) {
  state.fd.reset();
  if (!state.removeOnFailure.empty()) ::unlink(state.removeOnFailure.c_str());
  state.removeOnFailure.clear();
}

// The rename is only durable once the folder's entry is on the disk; a file system that cannot
// sync a folder keeps the new file all the same, so a failure here fails nothing.
void SyncFolder(const std::string& folder) {
  FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

FileSaver::FileSaver(const std::string& path, SaveMode mode) : state_(std::make_unique<State>()) {
  if (path.empty()) return;
  state_->target = path;
  if (mode == SaveMode::CreatePrivate) {
    OpenPrivate(*state_);
  } else {
    OpenReplacement(*state_);
  }
  if (!state_->fd) state_->error = SaveError::Failed;
}

FileSaver::FileSaver(const std::string& path, const std::string& tempSuffix)
    : state_(std::make_unique<State>()) {
  state_->error = SaveError::Failed;
  if (path.empty() || tempSuffix.empty()) return;
  state_->error = SaveError::None;
  state_->target = path;
  OpenStaged(*state_, tempSuffix);
}

FileSaver::~FileSaver() { GiveUp(*state_); }

FileSaver::operator bool() const { return static_cast<bool>(state_->fd); }

SaveError FileSaver::Error() const { return state_->error; }

bool FileSaver::Write(const void* data, size_t size) {
  State& state = *state_;
  if (!state.fd || state.failed) return false;
  if (size == 0) return true;
  if (const SaveError injected = CheckFileStep(FileStep::Write); injected != SaveError::None) {
    Fail(state, injected);
  } else if (data == nullptr) {
    Fail(state, SaveError::Failed);
  } else if (!WriteAll(state.fd.get(), static_cast<const uint8_t*>(data), size)) {
    Fail(state, ErrorOf(errno));
  }
  return !state.failed;
}

bool FileSaver::MakeExecutable() {
  State& state = *state_;
  // Only a file this save made: a device written in place keeps its mode.
  if (!state.fd || state.temp.empty()) return false;
  struct stat info {};
  if (::fstat(state.fd.get(), &info) != 0) return false;
  const mode_t mode = info.st_mode & 07777;
  const mode_t wanted = RunnableMode(mode);
  return wanted == mode || ::fchmod(state.fd.get(), wanted) == 0;
}

bool FileSaver::Seal() {
  State& state = *state_;
  if (state.sealed) return true;
  if (!state.fd) return false;
  // Only a file of our own is synced: a terminal or pipe written in place refuses it.
  bool ok = !state.failed;
  if (ok && !state.removeOnFailure.empty()) {
    if (const SaveError injected = CheckFileStep(FileStep::Flush); injected != SaveError::None) {
      Fail(state, injected);
      ok = false;
    } else if (::fsync(state.fd.get()) != 0) {
      Fail(state, ErrorOf(errno));
      ok = false;
    }
  }
  if (const int closed = state.fd.Close(); closed != 0 && ok) {
    Fail(state, ErrorOf(closed));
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
    } else if (::rename(state.temp.c_str(), state.target.c_str()) != 0) {
      Fail(state, ErrorOf(errno));
      ok = false;
    }
  }
  state.sealed = false;
  if (!ok) {
    GiveUp(state);
    return false;
  }
  const bool ownFile = !state.removeOnFailure.empty();
  state.removeOnFailure.clear();
  if (ownFile) SyncFolder(ParentOf(state.target));
  return true;
}

int64_t FileSize(const std::string& path) {
  struct stat info {};
  if (!StatPath(path, info)) return -1;
  return static_cast<int64_t>(info.st_size);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  if (path.empty() || mode == nullptr) return nullptr;
  return std::fopen(path.c_str(), mode);
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return StatPath(path, info) && S_ISREG(info.st_mode);
}

bool FolderExists(const std::string& path) {
  struct stat info {};
  return StatPath(path, info) && S_ISDIR(info.st_mode);
}

bool CanOpenForWriting(const std::string& path) { return ProbeForWriting(path) == WriteProbe::Writable; }

WriteProbe ProbeForWriting(const std::string& path) {
  if (WriteProbeRefused()) {
    errno = EPERM;
    return WriteProbe::Refused;
  }
  // Non-blocking, so that a pipe without a reader answers at once instead of hanging.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd) return WriteProbe::Writable;
  return errno == ETXTBSY || errno == EBUSY ? WriteProbe::InUse : WriteProbe::Refused;
}

bool MakeExecutable(const std::string& path) {
  struct stat info {};
  if (!StatPath(path, info) || !S_ISREG(info.st_mode)) return false;
  const mode_t mode = info.st_mode & 07777;
  const mode_t wanted = RunnableMode(mode);
  return wanted == mode || ::chmod(path.c_str(), wanted) == 0;
}

LoadResult ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t limit) {
  FileDescriptor fd;
  struct stat info {};
  switch (OpenRegularFile(path, fd, info)) {
    case RegularOpen::Opened:
      break;
    case RegularOpen::NotOpened:
      return LoadResult::NotOpened;
    case RegularOpen::NotRegular:
      return LoadResult::NotRead;
  }
  return AppendToEnd(
      [&fd](uint8_t* into, size_t capacity) -> int64_t { return ReadSome(fd.get(), into, capacity); },
      static_cast<uint64_t>(info.st_size), out, limit);
}

RegularOpen OpenRegularFile(const std::string& path, FileDescriptor& fd, struct stat& info) {
  if (path.empty()) return RegularOpen::NotOpened;
  fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return RegularOpen::NotOpened;
  // A folder would pass for a failed read and a device or pipe could be read for ever.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    fd.reset();
    return RegularOpen::NotRegular;
  }
  // Reads of a regular file wait for the disk either way; clearing the flag keeps them plain.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fd.reset();
    return RegularOpen::NotOpened;
  }
  return RegularOpen::Opened;
}

std::string StagingPath(const std::string& path, const std::string& tempSuffix) {
  const std::string target = ResolvedTarget(path);
  return (target.empty() ? path : target) + tempSuffix;
}

int64_t FreeSpace(const std::string& folder) {
  struct statvfs info {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return -1;
  const uint64_t bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  return bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

bool DeleteFolder(const std::string& path) { return !path.empty() && ::rmdir(path.c_str()) == 0; }

bool CreateFolder(const std::string& path) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  return FolderExists(path);
}

bool CreateFolders(const std::string& path) {
  if (path.empty()) return false;
  if (FolderExists(path)) return true;
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // Failures on the way are left to the final check: an existing prefix is fine.
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
  return CreateFolder(path);
}

bool DeleteFile(const std::string& path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || CheckFileStep(FileStep::Rename) != SaveError::None) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Opening the target truncates it, which would empty a source that is the same file
  // under another name.
  struct stat target {};
  if (StatPath(to, target) && target.st_dev == info.st_dev && target.st_ino == info.st_ino) return false;
  // The copy keeps the permission bits, so a copied program stays runnable.
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 0777));
  if (!out) return false;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ReadSome(in.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) return false;
    if (!WriteAll(out.get(), chunk, static_cast<size_t>(n))) return false;
  }
  return out.Close() == 0;
}

bool ListFolder(const std::string& path, std::vector<FolderEntry>& out) {
  out.clear();
  if (path.empty()) return false;
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return false;
  const std::string prefix = path.back() == '/' ? path : path + "/";
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry item;
    item.name = name;
    item.isHidden = name[0] == '.';
    struct stat info {};
    if (::lstat((prefix + name).c_str(), &info) == 0) item.isLink = S_ISLNK(info.st_mode);
    if (StatPath(prefix + name, info)) {
      item.isFolder = S_ISDIR(info.st_mode);
      // Reading a pipe without a writer would wait for ever.
      item.isSystem = !S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode);
      item.isSpecial = item.isSystem;
    }
    out.push_back(std::move(item));
  }
  return true;
}

std::string ResolvedPath(const std::string& path) {
  if (path.empty()) return std::string();
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : std::string();
}

std::string CurrentFolder() {
  std::vector<char> buffer(256);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

char PathSeparator() { return '/'; }

}  // namespace korvalume::platform
