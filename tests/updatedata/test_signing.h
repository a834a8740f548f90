// Test keys and reference signing with OpenSSL, to check the updater's own decoding. Windows
// has no OpenSSL: there the publish tool's own RSA makes the keys and signs, which the Linux
// tests check against OpenSSL in turn.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/text.h"
#include "updatedata/signed_document.h"

#if defined(_WIN32)
#include "builtin_rsa.h"
#else
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#endif

namespace korvalume::testing {

inline std::string Base64(const std::vector<uint8_t>& bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}

inline void PutField(std::vector<uint8_t>& blob, const std::vector<uint8_t>& field) {
  const auto size = static_cast<uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<uint8_t>(size >> shift));
  blob.insert(blob.end(), field.begin(), field.end());
}

/// An SSH RSA blob with the fields exactly as given (no sign byte added), for malformed keys.
inline std::vector<uint8_t> SshBlob(const std::vector<uint8_t>& e, const std::vector<uint8_t>& n) {
  std::vector<uint8_t> blob;
  PutField(blob, {'s', 's', 'h', '-', 'r', 's', 'a'});
  PutField(blob, e);
  PutField(blob, n);
  return blob;
}

#if defined(_WIN32)
/// A big number of a test key, big-endian; get() lets the tests hand it on as they would
/// OpenSSL's numbers.
struct KeyNumber {
  std::vector<uint8_t> bytes;
  const KeyNumber* get() const { return this; }
};

struct TestKey {
  KeyNumber n, e, d;
  std::string publicText;  // base64 of the SSH blob, modulus written as ssh tools do
};

/// A fresh RSA key of the publish tool's own generator.
inline std::unique_ptr<TestKey> MakeTestKey(int bits = 1024) {
  auto key = std::make_unique<TestKey>();
  std::optional<publish::RsaKey> made = publish::GenerateRsaKey(bits);
  EXPECT_TRUE(made.has_value());
  if (!made) return key;
  key->n.bytes = made->n;
  key->e.bytes = made->e;
  key->d.bytes = made->d;
  const std::vector<uint8_t> blob = PublicKeyBlob(made->e, made->n);
  key->publicText = Base64Encode(blob.data(), blob.size());
  return key;
}

/// base^exponent mod modulus as 128 little-endian bytes, by the publish tool's private step.
inline std::vector<uint8_t> ReferenceModExp(const std::vector<uint8_t>& baseLittleEndian,
                                            const KeyNumber* exponent, const KeyNumber* modulus) {
  publish::RsaKey key;
  key.n = modulus->bytes;
  key.d = exponent->bytes;
  std::vector<uint8_t> out(128);
  publish::RsaPrivateBlock(key, baseLittleEndian.data(), baseLittleEndian.size(), out.data());
  return out;
}

#else
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

inline std::vector<uint8_t> BnBytes(const BIGNUM* bn) {
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  return bytes;
}

struct TestKey {
  BnPtr n, e, d;
  std::string publicText;  // base64 of the SSH blob, modulus written as ssh tools do
};

/// A fresh RSA key; the modulus is written with the leading zero byte of its signed form.
inline std::unique_ptr<TestKey> MakeTestKey(int bits = 1024) {
  auto key = std::make_unique<TestKey>();
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  EXPECT_NE(pkey, nullptr);
  if (pkey == nullptr) return key;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
  EVP_PKEY_free(pkey);
  key->n.reset(n);
  key->e.reset(e);
  key->d.reset(d);
  const std::vector<uint8_t> blob = PublicKeyBlob(BnBytes(e), BnBytes(n));
  key->publicText = Base64Encode(blob.data(), blob.size());
  return key;
}

/// base^exponent mod modulus as 128 little-endian bytes (the reference for our ModExp).
inline std::vector<uint8_t> ReferenceModExp(const std::vector<uint8_t>& baseLittleEndian,
                                            const BIGNUM* exponent, const BIGNUM* modulus) {
  BnPtr base(BN_lebin2bn(baseLittleEndian.data(), static_cast<int>(baseLittleEndian.size()), nullptr));
  BnPtr result(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(result.get(), base.get(), exponent, modulus, ctx);
  BN_CTX_free(ctx);
  std::vector<uint8_t> out(128);
  BN_bn2lebinpad(result.get(), out.data(), static_cast<int>(out.size()));
  return out;
}

#endif

/// One 1024-bit key shared by the tests of a binary (key generation is slow).
inline const TestKey& SharedKey() {
  static std::unique_ptr<TestKey> key = MakeTestKey();
  return *key;
}

/// A signed document of the payload: 127-byte chunks raised to the private exponent.
inline std::vector<uint8_t> SignWith(const TestKey& key, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> document;
  for (size_t at = 0; at < payload.size(); at += 127) {
    std::vector<uint8_t> chunk(
        payload.begin() + static_cast<std::ptrdiff_t>(at),
        payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), at + 127)));
    const std::vector<uint8_t> block = ReferenceModExp(chunk, key.d.get(), key.n.get());
    document.insert(document.end(), block.begin(), block.end());
  }
  return document;
}

}  // namespace korvalume::testing
