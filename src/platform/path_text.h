// UTF-8 paths to and from std::filesystem, the same on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvalume::platform {

/// The path a UTF-8 text names. On Windows a path built from a narrow string is read in the
/// ANSI code page, so a name beyond ASCII would become another name there; this goes through
/// the wide form instead. Text that is not UTF-8 (Windows only) or holds a NUL, which the system
/// would cut the name at, gives an empty path, which names no file.
std::filesystem::path PathFromUtf8(std::string_view text);

/// The path as UTF-8 text with "/" between its parts (Windows: a unit the system gave that is
/// no character, a lone surrogate, becomes U+FFFD). The other direction of PathFromUtf8.
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace korvalume::platform
