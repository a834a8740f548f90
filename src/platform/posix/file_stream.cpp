// POSIX streams: paths are bytes and files are never locked against sharing.
#include "platform/file_stream.h"

#include <stdio.h>

#include "platform/posix/regular_file.h"

namespace korvalume::platform {

std::FILE* OpenFileStream(const std::string& path, const char* mode) {
  if (path.empty() || mode == nullptr) return nullptr;
  return std::fopen(path.c_str(), mode);
}

std::FILE* OpenReadStream(const std::string& path) {
  FileDescriptor fd;
  struct stat info {};
  if (OpenRegularFile(path, fd, info) != RegularOpen::Opened) return nullptr;
  std::FILE* stream = ::fdopen(fd.get(), "rb");
  // The stream owns the descriptor from here on and closes it with itself.
  if (stream != nullptr) fd.take();
  return stream;
}

}  // namespace korvalume::platform
