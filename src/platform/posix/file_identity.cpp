// File identities from stat.
#include "platform/file_identity.h"

#include <sys/stat.h>
#include <time.h>

namespace korvalume::platform {

namespace {

int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_nsec);
}

}  // namespace

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileIdentity identity;
  identity.size = static_cast<uint64_t>(info.st_size);
  identity.modifiedNs = Nanoseconds(info.st_mtim);
  identity.changedNs = Nanoseconds(info.st_ctim);
  identity.index = static_cast<uint64_t>(info.st_ino);
  identity.volume = static_cast<uint64_t>(info.st_dev);
  return identity;
}

int64_t FileClockNowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

}  // namespace korvalume::platform
