// Instance lock on POSIX: an exclusive, non-blocking flock on a per-name lock file, or on the
// caller's fallback file when no lock folder of this user's own can be had.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace korvalume::platform {

namespace {

// Without a runtime folder the locks live in a folder of the user's own under the temporary
// folder: in a shared /tmp anyone could otherwise plant a file or link at a lock's path and so
// block or redirect every updater. A folder that is not a real folder of this user, or that
// others may write, is not used: the named lock then cannot be made, and the caller's fallback
// file (in the game folder) is locked instead, so a planted folder never stops a start.
std::string PrivateLockFolder() {
  const char* temp = std::getenv("TMPDIR");
  const std::string base = temp != nullptr && temp[0] == '/' ? temp : "/tmp";
  const std::string folder = base + "/korvalume-" + std::to_string(geteuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return {};
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return {};
  return folder;
}

std::string LockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) {
    return runtime;
  }
  return PrivateLockFolder();
}

}  // namespace

std::string InstanceLock::LockFilePath(const std::string& name) {
  const std::string folder = LockFolder();
  return folder.empty() ? std::string() : folder + "/" + FileNameFor(name);
}

namespace {

// An exclusive, non-blocking flock on an open lock file; the descriptor is closed unless taken.
InstanceLock::Attempt LockDescriptor(int fd) {
  int result = 0;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return InstanceLock::Attempt::Taken;
  const bool held = errno == EWOULDBLOCK;
  close(fd);
  return held ? InstanceLock::Attempt::HeldElsewhere : InstanceLock::Attempt::Unavailable;
}

int OpenLockFile(const std::string& path) {
  // O_NOFOLLOW: nobody may point our lock elsewhere; O_NONBLOCK: a FIFO planted in its place
  // must not hang the open.
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

InstanceLock::Attempt InstanceLock::AcquireNamed(const std::string& name) {
  const std::string path = LockFilePath(name);
  if (path.empty()) return Attempt::Unavailable;
  const int fd = OpenLockFile(path);
  if (fd < 0) return Attempt::Unavailable;
  const Attempt attempt = LockDescriptor(fd);
  if (attempt == Attempt::Taken) native_ = fd;
  return attempt;
}

InstanceLock::Attempt InstanceLock::AcquireFile(const std::string& path) {
  const int fd = OpenLockFile(path);
  if (fd < 0) return Attempt::Unavailable;
  // The file may lie in a folder others can write: one they planted (a device, a FIFO, a file
  // of theirs) would let them hold our lock, and one of ours that others may open as well.
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      ((info.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
    close(fd);
    return Attempt::Unavailable;
  }
  const Attempt attempt = LockDescriptor(fd);
  if (attempt == Attempt::Taken) native_ = fd;
  return attempt;
}

void InstanceLock::Release() {
  place_ = Place::None;
  if (native_ == kNone) return;
  int fd = static_cast<int>(std::exchange(native_, kNone));
  flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace korvalume::platform
