// Digests through the system's CNG provider (BCrypt).
#include "platform/digest.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/windows_api.h"
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

namespace korvalume::platform {

namespace {

// Opening a provider is slow, and a provider serves any number of hashes and threads,
// so each kind is opened once for the life of the process.
BCRYPT_ALG_HANDLE Provider(DigestKind kind) {
  static BCRYPT_ALG_HANDLE sha256 = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 ? h : nullptr;
  }();
  static BCRYPT_ALG_HANDLE md5 = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0) == 0 ? h : nullptr;
  }();
  return kind == DigestKind::Sha256 ? sha256 : md5;
}

}  // namespace

struct Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool failed = false;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()), kind_(kind) {
  BCRYPT_ALG_HANDLE provider = Provider(kind);
  if (provider == nullptr || BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    state_->hash = nullptr;
  }
}

Digest::~Digest() = default;

void Digest::Update(const void* data, size_t size) {
  if (state_->hash == nullptr || state_->failed) return;
  // BCryptHashData takes a 32-bit length; larger buffers go in pieces.
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ULONG piece = static_cast<ULONG>(std::min<size_t>(size, 0x40000000u));
    if (BCryptHashData(state_->hash, const_cast<PUCHAR>(p), piece, 0) != 0) {
      state_->failed = true;
      return;
    }
    p += piece;
    size -= piece;
  }
}

size_t Digest::Finish(uint8_t* out) {
  const size_t expected = kind_ == DigestKind::Sha256 ? 32 : 16;
  bool ok = state_->hash != nullptr && !state_->failed &&
            BCryptFinishHash(state_->hash, out, static_cast<ULONG>(expected), 0) == 0;
  // A finished hash cannot take more data; a second Finish gives zeros like any failure.
  state_->failed = true;
  if (!ok) std::memset(out, 0, expected);
  return expected;
}

}  // namespace korvalume::platform
