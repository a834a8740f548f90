// Files and folders on POSIX: paths are already UTF-8, so they pass to the system unchanged.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace korvalume::platform {

namespace {

// Closes the descriptor on every path out; Close() reports the result when it matters.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  bool Close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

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

bool ReadAll(int fd, std::vector<uint8_t>& out) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.insert(out.end(), chunk, chunk + n);
  }
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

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

bool LoadFile(const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  if (path.empty()) return false;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  out.reserve(static_cast<size_t>(info.st_size));
  if (!ReadAll(fd.get(), out)) {
    out.clear();
    return false;
  }
  return true;
}

bool SaveFile(const std::string& path, const uint8_t* data, size_t size) {
  if (path.empty() || (data == nullptr && size > 0)) return false;
  const std::string parent = ParentOf(path);
  if (!parent.empty() && !CreateFolders(parent)) return false;
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  const bool written = WriteAll(fd.get(), data, size);
  return fd.Close() && written;
}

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
  return !from.empty() && !to.empty() && ::rename(from.c_str(), to.c_str()) == 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Opening the target truncates it, which would empty a source that is the same file
  // under another name.
  struct stat target {};
  if (StatPath(to, target) && target.st_dev == info.st_dev && target.st_ino == info.st_ino) return false;
  // The copy keeps the permission bits, so a copied program stays runnable.
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 0777));
  if (!out) return false;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteAll(out.get(), chunk, static_cast<size_t>(n))) return false;
  }
  return out.Close();
}

bool ListFolder(const std::string& path, std::vector<FolderEntry>& out) {
  out.clear();
  if (path.empty()) return false;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  const std::string prefix = path.back() == '/' ? path : path + "/";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry item;
    item.name = name;
    item.isHidden = name[0] == '.';
    struct stat info {};
    if (StatPath(prefix + name, info)) {
      item.isFolder = S_ISDIR(info.st_mode);
      // Reading a pipe without a writer would wait for ever.
      item.isSystem = !S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode);
    }
    out.push_back(std::move(item));
  }
  ::closedir(dir);
  return true;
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
