// Keyed XOR scrambling of game data, archives and the configuration file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalume {

/// The key stream of one scrambling key: a multiply-with-carry generator seeded from the
/// key with letters lowered and backslashes taken as "/". Each output covers four bytes.
class ScrambleStream {
 public:
  explicit ScrambleStream(std::string_view key);

  /// The next 32-bit output of the generator.
  uint32_t Next();

  /// XORs `size` bytes from `in` into `out` (which may be the same buffer) with the stream,
  /// one output per four bytes, lowest byte first. Calls continue the stream, so every call
  /// but the last must cover a multiple of four bytes to keep the groups aligned.
  void Apply(const uint8_t* in, uint8_t* out, size_t size);

 private:
  uint32_t x0_, x1_, x2_, x3_, carry_;
};

/// XORs the bytes in place with the key stream of `key`; applying it twice restores them.
/// Cannot fail.
void Scramble(std::string_view key, uint8_t* data, size_t size);
template <class Allocator>
void Scramble(std::string_view key, std::vector<uint8_t, Allocator>& data) {
  Scramble(key, data.data(), data.size());
}

/// True when files of this name are stored scrambled: the name has a "." and the text from
/// its last "." on is none of ".exe", ".dll", ".icns", ".plist", ".dylib", ".sh", and the name
/// does not end in ".so", also followed by numeric version parts (".so.1.2"); any letter case.
bool IsScrambledName(std::string_view name);

/// The file's bytes descrambled with its path as key; nothing when it cannot be loaded.
std::optional<std::vector<uint8_t>> ReadScrambledFile(const std::string& path);

/// Saves the bytes scrambled with the path as key (the caller's bytes stay as they are) by
/// temporary name and rename. False, with the log line "could not write config file:", when the
/// file cannot be created; false, with the old file kept, when it could not be written whole.
bool WriteScrambledFile(const std::vector<uint8_t>& data, const std::string& path);

}  // namespace korvalume
