// Contained files on POSIX: each folder opened relative to the one before with O_NOFOLLOW.
#include "platform/contained_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handle.h"

namespace korvalume::platform {

struct ContainedFile::Handles {
  std::vector<FileDescriptor> folders;  // the root, then each folder on the way
  std::vector<std::string> names;       // the folders' and the file's names below the root
  FileDescriptor file;
  ContainedState state = ContainedState::Refused;
  bool removed = false;
};

namespace {

ContainedState StateOfFailedOpen(int parent, const std::string& name, int error) {
  if (error == ENOENT) return ContainedState::Missing;
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
    return ContainedState::Link;
  return ContainedState::Refused;
}

}  // namespace

ContainedFile::ContainedFile(const std::string& root, std::string_view relative)
    : handles_(std::make_unique<Handles>()) {
  Handles& h = *handles_;
  for (size_t start = 0;;) {
    const size_t slash = relative.find('/', start);
    const std::string_view part =
        relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return;
    h.names.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  FileDescriptor top(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return;
  h.folders.push_back(std::move(top));
  for (size_t i = 0; i + 1 < h.names.size(); ++i) {
    const int parent = h.folders.back().get();
    FileDescriptor folder(
        ::openat(parent, h.names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      h.state = StateOfFailedOpen(parent, h.names[i], errno);
      return;
    }
    h.folders.push_back(std::move(folder));
  }
  const int parent = h.folders.back().get();
  // Non-blocking, so that a pipe without a writer answers at once.
  FileDescriptor file(
      ::openat(parent, h.names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    h.state = StateOfFailedOpen(parent, h.names.back(), errno);
    return;
  }
  struct stat info {};
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
      ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return;
  }
  h.file = std::move(file);
  h.state = ContainedState::Opened;
}

ContainedFile::~ContainedFile() = default;

ContainedState ContainedFile::State() const { return handles_->state; }

bool ContainedFile::Read(const std::function<void(const uint8_t* data, size_t size)>& sink) {
  if (!handles_->file) return false;
  std::vector<uint8_t> piece(size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(handles_->file.get(), piece.data(), piece.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sink(piece.data(), static_cast<size_t>(n));
  }
}

bool ContainedFile::Remove() {
  Handles& h = *handles_;
  if (!h.file || h.removed) return false;
  const int parent = h.folders.back().get();
  // Only the file that was read goes: a name that now stands for another file stays.
  struct stat opened {
  }, named{};
  if (::fstat(h.file.get(), &opened) != 0 ||
      ::fstatat(parent, h.names.back().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return false;
  }
  if (::unlinkat(parent, h.names.back().c_str(), 0) != 0) return false;
  h.removed = true;
  return true;
}

std::vector<std::string> ContainedFile::RemoveEmptyFolders() {
  Handles& h = *handles_;
  std::vector<std::string> removed;
  if (!h.removed) return removed;
  // folders[i] is the folder names[i - 1]; folders[0], the root, stays.
  for (size_t i = h.folders.size() - 1; i > 0; --i) {
    if (::unlinkat(h.folders[i - 1].get(), h.names[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
    std::string name;
    for (size_t k = 0; k < i; ++k) name += (k > 0 ? "/" : "") + h.names[k];
    removed.push_back(std::move(name));
  }
  return removed;
}

}  // namespace korvalume::platform

namespace korvalume::platform {

bool CheckPathOwnership(const std::string& root, std::string_view relative, std::string& strangerLink) {
  strangerLink.clear();
  // An absolute name below the working folder's stand-in walks from the top.
  const std::string top = root.empty() && relative.starts_with('/') ? "/" : root;
  FileDescriptor folder(::open(top.empty() ? "." : top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return true;
  const uid_t self = ::geteuid();
  std::string walked = top;
  for (size_t start = 0; start <= relative.size();) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string part(relative.substr(start, slash - start));
    const bool last = slash >= relative.size();
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return true;
    walked += walked.empty() || walked.back() == '/' ? part : "/" + part;
    struct stat info {};
    if (::fstatat(folder.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
    const bool link = S_ISLNK(info.st_mode);
    if (link && info.st_uid != self && info.st_uid != 0) {
      strangerLink = walked;
      return false;
    }
    if (last) break;
    // The next part is looked up in the folder this one opened, not by its path again, so a
    // link swapped in behind the walk is not followed unseen.
    FileDescriptor next(
        ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
    if (!next) return true;
    folder = std::move(next);
  }
  return true;
}

}  // namespace korvalume::platform
