// POSIX streams: paths are bytes and files are never locked against sharing.
#include "platform/file_stream.h"

namespace korvalume::platform {

std::FILE* OpenFileStream(const std::string& path, const char* mode) {
  if (path.empty() || mode == nullptr) return nullptr;
  return std::fopen(path.c_str(), mode);
}

}  // namespace korvalume::platform
