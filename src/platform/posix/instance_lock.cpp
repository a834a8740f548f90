// Instance lock on POSIX: an exclusive, non-blocking flock on a per-name lock file.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/digest.h"

namespace korvalume::platform {

namespace {

// File names are limited to 255 bytes; long names keep a readable head and a digest tail.
constexpr size_t kMaxEncodedName = 160;

bool IsPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

std::string EncodeName(const std::string& name) {
  std::string encoded;
  for (unsigned char c : name) {
    if (IsPlain(c)) {
      encoded += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  if (encoded.size() > kMaxEncodedName) {
    auto digest = Md5(name.data(), name.size());
    std::string tail;
    for (uint8_t b : digest) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      tail += hex;
    }
    encoded = encoded.substr(0, kMaxEncodedName - tail.size() - 1) + "~" + tail;
  }
  return encoded;
}

// Without a runtime folder the locks live in a folder of the user's own under the temporary
// folder: in a shared /tmp anyone could otherwise plant a file or link at a lock's path and so
// block or redirect every updater. A folder that is not a real folder of this user, or that
// others may write, is not used; the lock then cannot be made at all, which never stops a start.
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
  return folder.empty() ? std::string() : folder + "/" + EncodeName(name) + ".lock";
}

InstanceLock::Attempt InstanceLock::Acquire(const std::string& name) {
  Release();
  std::string path = LockFilePath(name);
  if (path.empty()) return Attempt::Unavailable;
  // O_NOFOLLOW: in a shared /tmp another user must not be able to point our lock elsewhere.
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Attempt::Unavailable;
  int result = 0;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return held ? Attempt::HeldElsewhere : Attempt::Unavailable;
  }
  native_ = fd;
  return Attempt::Taken;
}

void InstanceLock::Release() {
  if (native_ == kNone) return;
  int fd = static_cast<int>(std::exchange(native_, kNone));
  flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace korvalume::platform
