// Message digests (SHA-256, MD5); the backend picks the system's fastest provider.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvalume::platform {

enum class DigestKind { Sha256, Md5 };

/// An incremental digest. Update() any number of times, then Finish() once.
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(const void* data, size_t size);
  /// Writes the digest (32 bytes for SHA-256, 16 for MD5) and returns its length.
  size_t Finish(uint8_t* out);

 private:
  struct State;
  std::unique_ptr<State> state_;
  DigestKind kind_;
};

std::array<uint8_t, 32> Sha256(const void* data, size_t size);
std::array<uint8_t, 16> Md5(const void* data, size_t size);

}  // namespace korvalume::platform
