// Digests through OpenSSL's EVP interface (uses SHA extensions where the CPU has them).
#include "platform/digest.h"

#include <openssl/evp.h>

namespace korvalume::platform {

struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so a failed allocation needs no check here.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()), kind_(kind) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx != nullptr) {
    // Every kind other than Sha256 gets MD5; Finish splits the same way for its length.
    EVP_DigestInit_ex(state_->ctx, kind == DigestKind::Sha256 ? EVP_sha256() : EVP_md5(), nullptr);
  }
}

Digest::~Digest() = default;

void Digest::Update(const void* data, size_t size) {
  if (state_->ctx != nullptr && size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

// `out` needs room for 32 bytes with Sha256, else 16. Without a context, or when finalizing fails,
// that many zero bytes are written and the same length is returned.
size_t Digest::Finish(uint8_t* out) {
  const size_t expected = kind_ == DigestKind::Sha256 ? 32 : 16;
  unsigned int length = 0;
  if (state_->ctx == nullptr || EVP_DigestFinal_ex(state_->ctx, out, &length) != 1) {
    for (size_t i = 0; i < expected; ++i) out[i] = 0;
    return expected;
  }
  return length;
}

}  // namespace korvalume::platform
