// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvalume::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder itself.
  const std::filesystem::path& Root() const { return path_; }
  /// The folder joined with a relative name, as a UTF-8 string.
  std::string Path(const std::string& relative = "") const;
  /// Writes a file below the folder (creating folders); fails the test on error.
  void Write(const std::string& relative, const std::string& content) const;
  void Write(const std::string& relative, const std::vector<uint8_t>& content) const;
  /// The whole content of a file below the folder; empty when missing.
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

/// The whole content of a file; empty when missing.
std::string ReadAll(const std::filesystem::path& path);
/// Writes a file, creating its folders; a write that fails shows in what the test reads back.
void WriteAll(const std::filesystem::path& path, const std::string& text);

/// Points the instance locks of this test process (XDG_RUNTIME_DIR) at a temporary folder of its
/// own, removed at exit, so lock files neither collect in /tmp nor meet other test runs' locks.
/// Windows locks are named mutexes, so there it does nothing.
void UsePrivateLockFolder();

}  // namespace korvalume::testing
