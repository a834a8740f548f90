// System: the framework's whole-file load and save and its file opening on normalised paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace korvalume {

/// Closes a file opened by System::OpenFile.
struct FileCloser {
  void operator()(std::FILE* file) const;
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

class System {
 public:
  /// Size of the file at the normalised path; -1 when it does not exist or does not fit in
  /// 32 bits.
  static int32_t FileSize(const std::string& path);
  /// Opens the normalised path with the fopen mode ("rb", "wb" ...); null on failure.
  static FilePointer OpenFile(const std::string& path, const char* mode);
  /// Reads the whole file into `out`. Missing file: false, *size -1 (logged at level 3).
  /// Open or read failure: false, *size 0, `out` empty. Success: true, *size the length.
  static bool Load(const std::string& path, std::vector<uint8_t>& out, int32_t* size = nullptr);
  /// Saves the whole file by temporary name and rename (platform::SaveFile), first creating the
  /// missing folders of its path (components containing ":" are drive letters and skipped).
  /// False, with any old file as it was, for no bytes, length <= 0, or any failure to save.
  static bool Save(const std::string& path, const void* bytes, int32_t length);
  static bool Save(const std::string& path, const std::vector<uint8_t>& bytes);
};

}  // namespace korvalume
