// The publisher's RSA key on the tool's own arithmetic, for builds without OpenSSL (Windows).
// Keys and documents are the same as those of the OpenSSL build, so either reads the other's.
#include <algorithm>
#include <bit>

#include "builtin_rsa.h"
#include "framework/text.h"
#include "signing_key.h"
#include "updatedata/signed_document.h"

namespace korvalume::publish {
namespace {

// Keeps an RSA key as plain big-endian numbers and turns payloads into signed blocks with it. A
// SigningKey comes from Generate or FromPem, and FromPem tests the sizes of the numbers before it
// builds one, so that Sign can rely on them without checks of its own.
constexpr int kModulusBits = 1024;
constexpr size_t kChunk = 127;
constexpr size_t kBlock = 128;

int BitsOf(const std::vector<uint8_t>& bigEndian) {
  if (bigEndian.empty()) return 0;
  // The first byte must not be zero for an exact count: 01 00 gives 8 + 1 = 9 bits.
  return static_cast<int>(8 * (bigEndian.size() - 1)) + (32 - std::countl_zero(uint32_t{bigEndian.front()}));
}

}  // namespace

struct SigningKey::State {
  RsaKey key;
};

SigningKey::SigningKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
// Defaulted here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
SigningKey::~SigningKey() = default;

std::unique_ptr<SigningKey> SigningKey::Generate(std::string& error) {
  std::optional<RsaKey> key = GenerateRsaKey(kModulusBits);
  if (!key) {
    error = "RSA key generation failed: the system's random source cannot be read";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->key = std::move(*key);
  return std::unique_ptr<SigningKey>(new SigningKey(std::move(state)));
}

std::unique_ptr<SigningKey> SigningKey::FromPem(const std::vector<uint8_t>& pem, std::string& error) {
  std::optional<RsaKey> key = ReadRsaKeyPem(pem, error);
  if (!key) return nullptr;
  // Every 127-byte chunk must lie below n, and n must fit the 128-byte blocks.
  const int bits = BitsOf(key->n);
  // 127 bytes hold values below 2^1016, and a modulus of 1017 bits is at least 2^1016, so even a
  // chunk of all FF bytes stays below it.
  if (bits <= 8 * static_cast<int>(kChunk) || bits > kModulusBits) {
    error = "the key's modulus has " + std::to_string(bits) + " bits; signed documents need 1017 to 1024";
    return nullptr;
  }
  if (key->e.size() > 4) {
    error = "the key's public exponent is longer than 4 bytes";
    return nullptr;
  }
  if (key->d.empty() || key->d.size() > kBlock) {
    error = "the key has no private RSA parameters";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->key = std::move(*key);
  return std::unique_ptr<SigningKey>(new SigningKey(std::move(state)));
}

std::string SigningKey::PrivatePem() const { return RsaKeyPem(state_->key); }

std::string SigningKey::PublicText() const {
  const std::vector<uint8_t> blob = PublicKeyBlob(state_->key.e, state_->key.n);
  return Base64Encode(blob.data(), blob.size());
}

std::vector<uint8_t> SigningKey::Sign(const std::vector<uint8_t>& payload) const {
  std::vector<uint8_t> document;
  // Rounds up to whole blocks: 128 payload bytes give (128 + 126) / 127 = 2 blocks, 256 bytes. An
  // empty payload gives an empty document.
  document.reserve((payload.size() + kChunk - 1) / kChunk * kBlock);
  for (size_t at = 0; at < payload.size(); at += kChunk) {
    uint8_t block[kBlock];
    // The last chunk may be shorter than 127 bytes, yet its block is appended whole, so the call
    // has to fill all 128 bytes.
    RsaPrivateBlock(state_->key, payload.data() + at, std::min(kChunk, payload.size() - at), block);
    document.insert(document.end(), block, block + kBlock);
  }
  return document;
}

}  // namespace korvalume::publish
