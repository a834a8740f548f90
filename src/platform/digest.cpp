// One-call digests on top of the backend's incremental Digest.
#include "platform/digest.h"

namespace korvalume::platform {

std::array<uint8_t, 32> Sha256(const void* data, size_t size) {
  std::array<uint8_t, 32> out{};
  Digest d(DigestKind::Sha256);
  d.Update(data, size);
  d.Finish(out.data());
  return out;
}

std::array<uint8_t, 16> Md5(const void* data, size_t size) {
  std::array<uint8_t, 16> out{};
  Digest d(DigestKind::Md5);
  d.Update(data, size);
  d.Finish(out.data());
  return out;
}

}  // namespace korvalume::platform
