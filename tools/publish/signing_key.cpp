// RSA key handling for the publish tool with OpenSSL; the updater itself only decodes.
#include "signing_key.h"
#include "framework/text.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>

#include "updatedata/signed_document.h"

namespace korvalume::publish {
namespace {

// A full 127-byte chunk is a number below 2^1016, so it stays below a modulus of 1017 bits or
// more. A result below a 1024-bit modulus needs at most 128 bytes, which is why each block comes
// out one byte longer than its chunk.
constexpr int kModulusBits = 1024;
constexpr size_t kChunk = 127;
constexpr int kBlock = 128;

struct BnFree {
  // Wipes the number before freeing it, since Bn also holds the private exponent.
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// Takes the oldest queued error, then empties the queue so that a later failure cannot report a
// stale cause. With nothing queued, the text is just `what`.
std::string OpenSslError(const char* what) {
  std::string text = what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// Starting from null makes OpenSSL allocate a number that the caller then owns. A failed lookup
// leaves it null, which StateOf tests instead of a return code here.
Bn Param(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  return Bn(bn);
}

// The length is minimal, with no leading zero byte: 65537 becomes 01 00 01.
std::vector<uint8_t> BigEndian(const BIGNUM* bn) {
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  return bytes;
}

}  // namespace

// PrivatePem writes from `key`, while PublicText and Sign work on the separate copies of its
// numbers.
struct SigningKey::State {
  Pkey key;
  Bn n;
  Bn e;
  Bn d;
};

SigningKey::SigningKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr can delete State only where the
// type is complete. A moved-from key has a null state_, so only assign to it or destroy it.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

namespace {

// Generate and FromPem both pass through here, so Sign can rely on these checks. It owns `key`
// from the call on, and a rejected key is freed on return.
std::unique_ptr<SigningKey::State> StateOf(Pkey key, std::string& error) {
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    error = "not an RSA key";
    return nullptr;
  }
  auto state = std::make_unique<SigningKey::State>();
  state->n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  state->e = Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  state->d = Param(key.get(), OSSL_PKEY_PARAM_RSA_D);
  if (!state->n || !state->e || !state->d) {
    error = OpenSslError("the key has no private RSA parameters");
    return nullptr;
  }
  // Every 127-byte chunk must lie below n, and n must fit the 128-byte blocks.
  const int bits = BN_num_bits(state->n.get());
  // 8 * 127 is 1016, so a 1016-bit modulus is refused: a chunk of all 0xFF bytes would exceed it
  // and be reduced to a different number.
  if (bits <= 8 * static_cast<int>(kChunk) || bits > kModulusBits) {
    error = "the key's modulus has " + std::to_string(bits) + " bits; signed documents need 1017 to 1024";
    return nullptr;
  }
  if (BN_num_bytes(state->e.get()) > 4) {
    error = "the key's public exponent is longer than 4 bytes";
    return nullptr;
  }
  // Makes BN_mod_exp in Sign take its constant-time path, so its timing does not reveal the bits
  // of d.
  BN_set_flags(state->d.get(), BN_FLG_CONSTTIME);
  state->key = std::move(key);
  return state;
}

}  // namespace

std::unique_ptr<SigningKey> SigningKey::Generate(std::string& error) {
  Pkey key(EVP_RSA_gen(kModulusBits));
  if (!key) {
    error = OpenSslError("RSA key generation failed");
    return nullptr;
  }
  auto state = StateOf(std::move(key), error);
  if (!state) return nullptr;
  return std::unique_ptr<SigningKey>(new SigningKey(std::move(state)));
}

std::unique_ptr<SigningKey> SigningKey::FromPem(const std::vector<uint8_t>& pem, std::string& error) {
  // The length is an int here, and a negative one would make OpenSSL read up to a NUL.
  if (pem.size() > static_cast<size_t>(INT_MAX)) {
    error = "not a readable PEM private key (too large)";
    return nullptr;
  }
  // The BIO reads straight from `pem` without copying, so the vector must outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    error = OpenSslError("out of memory");
    return nullptr;
  }
  // No passphrase callback: an encrypted key fails instead of prompting.
  Pkey key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) {
    error = OpenSslError("not a readable PEM private key");
    return nullptr;
  }
  auto state = StateOf(std::move(key), error);
  if (!state) return nullptr;
  return std::unique_ptr<SigningKey>(new SigningKey(std::move(state)));
}

std::string SigningKey::PrivatePem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), state_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string SigningKey::PublicText() const {
  const std::vector<uint8_t> blob = PublicKeyBlob(BigEndian(state_->e.get()), BigEndian(state_->n.get()));
  return Base64Encode(blob.data(), blob.size());
}

// A 300-byte payload splits into chunks of 127, 127 and 46 bytes and gives 3 * 128 = 384 bytes. An
// empty payload gives an empty document, the same result as a failure.
std::vector<uint8_t> SigningKey::Sign(const std::vector<uint8_t>& payload) const {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn m(BN_new());
  Bn c(BN_new());
  if (!ctx || !m || !c) return {};
  std::vector<uint8_t> document;
  document.reserve((payload.size() + kChunk - 1) / kChunk * kBlock);
  for (size_t at = 0; at < payload.size(); at += kChunk) {
    const size_t size = std::min(kChunk, payload.size() - at);
    if (BN_lebin2bn(payload.data() + at, static_cast<int>(size), m.get()) == nullptr ||
        BN_mod_exp(c.get(), m.get(), state_->d.get(), state_->n.get(), ctx.get()) != 1) {
      // Drops the blocks already made, so a caller never gets a partial document.
      return {};
    }
    uint8_t block[kBlock];
    // Pads a short result with zeros at its most significant end, keeping each block at exactly
    // 128 bytes.
    if (BN_bn2lebinpad(c.get(), block, kBlock) != kBlock) return {};
    document.insert(document.end(), block, block + kBlock);
  }
  return document;
}

}  // namespace korvalume::publish
