// What the fuzz targets share: one scratch folder per process that is the working folder, so
// the logs and any file an input manages to write stay inside it, and a check that a run left
// nothing beside the folder it may write to.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvalume::fuzz {

namespace fs = std::filesystem;

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void Fail(const std::string& why) {
  std::fprintf(stderr, "fuzz check failed: %s\n", why.c_str());
  std::abort();
}

/// The scratch folder (with a trailing "/"), created on first use and made the working folder.
/// It is removed when the process ends normally; a crashing run leaves it for inspection. The
/// fuzzer reads corpus files and writes crash files after the first input has run, so give it
/// absolute paths (scripts/fuzz.sh does).
inline const std::string& Scratch() {
  static const std::string folder = [] {
    std::string pattern = (fs::temp_directory_path() / "korvalume-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create a scratch folder");
    std::error_code ignored;
    fs::current_path(pattern, ignored);
    if (ignored) Fail("cannot enter the scratch folder");
    static const std::string removeAtExit = pattern;
    std::atexit([] {
      std::error_code error;
      fs::remove_all(removeAtExit, error);
    });
    return pattern + "/";
  }();
  return folder;
}

/// Empties a folder below the scratch folder (creating it when missing).
inline void EmptyFolder(const std::string& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  fs::create_directories(folder, error);
  if (error) Fail("cannot recreate " + folder);
}

/// Aborts when the scratch folder holds anything but the allowed entries: an input reached a
/// file it must not write.
template <typename... Names>
void ExpectOnlyEntries(const Names&... allowed) {
  for (const auto& entry : fs::directory_iterator(Scratch())) {
    const std::string name = entry.path().filename().string();
    if (((name != allowed) && ...)) Fail("unexpected entry " + name + " in the scratch folder");
  }
}

}  // namespace korvalume::fuzz
