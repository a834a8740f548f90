// POSIX paths are bytes, and ours are UTF-8 already: they pass unchanged.
#include "platform/path_text.h"

namespace korvalume::platform {

std::filesystem::path PathFromUtf8(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  return std::filesystem::path(std::string(text));
}

std::string Utf8FromPath(const std::filesystem::path& path) { return path.generic_string(); }

}  // namespace korvalume::platform
