// Bytes that bzip2 cannot shrink much, so a file of them is written, and unpacked, in many steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvalume::testing {

inline std::string Noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

}  // namespace korvalume::testing
