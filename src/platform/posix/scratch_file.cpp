// The scratch file on POSIX: a private file written with write(2) and read through mmap(2).
#include "platform/scratch_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace korvalume::platform {

namespace {

std::atomic<unsigned> g_scratchNumber{0};

SaveError ErrorOf(int error) {
  return error == ENOSPC || error == EDQUOT ? SaveError::NoSpace : SaveError::Failed;
}

}  // namespace

struct ScratchFile::State {
  int fd = -1;
  std::string path;
  SaveError error = SaveError::None;
  void* map = nullptr;
  size_t mapped = 0;
};

ScratchFile::ScratchFile(const std::string& path) : state_(std::make_unique<State>()) {
  // A name a killed process of the same id left is passed over.
  for (int attempt = 0; attempt < 100 && !path.empty(); ++attempt) {
    std::string name = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_scratchNumber++);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    state_->fd = fd;
    state_->path = std::move(name);
    return;
  }
  state_->error = SaveError::Failed;
}

ScratchFile::~ScratchFile() {
  if (state_->map != nullptr) ::munmap(state_->map, state_->mapped);
  if (state_->fd >= 0) {
    ::close(state_->fd);
    ::unlink(state_->path.c_str());
  }
}

ScratchFile::operator bool() const { return state_->fd >= 0; }

SaveError ScratchFile::Error() const { return state_->error; }

bool ScratchFile::Write(const uint8_t* data, size_t size) {
  if (state_->fd < 0 || state_->error != SaveError::None || state_->map != nullptr) return false;
  while (size > 0) {
    const ssize_t n = ::write(state_->fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      state_->error = n < 0 ? ErrorOf(errno) : SaveError::Failed;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

const uint8_t* ScratchFile::Map() {
  if (state_->map != nullptr) return static_cast<const uint8_t*>(state_->map);
  if (state_->fd < 0 || state_->error != SaveError::None || size_ == 0) return nullptr;
  struct stat info {};
  // What is mapped is the file as it is, and it must be what was written.
  if (::fstat(state_->fd, &info) != 0 || static_cast<uint64_t>(info.st_size) != size_) return nullptr;
  void* map = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_SHARED, state_->fd, 0);
  if (map == MAP_FAILED) return nullptr;
  ::madvise(map, static_cast<size_t>(size_), MADV_SEQUENTIAL);
  state_->map = map;
  state_->mapped = static_cast<size_t>(size_);
  return static_cast<const uint8_t*>(map);
}

void ScratchFile::Release(uint64_t offset, uint64_t size) {
  if (state_->map == nullptr || offset >= state_->mapped) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const uint64_t mask = static_cast<uint64_t>(page) - 1;
  const uint64_t end = std::min<uint64_t>(offset + size, state_->mapped);
  const uint64_t begin = (offset + mask) & ~mask;
  const uint64_t stop = end == state_->mapped ? end : end & ~mask;
  if (stop <= begin) return;
  // A shared mapping of a file only drops the process's view of the pages; the file keeps them.
  ::madvise(static_cast<uint8_t*>(state_->map) + begin, static_cast<size_t>(stop - begin), MADV_DONTNEED);
}

}  // namespace korvalume::platform
