// Signing for the benches: a fresh RSA-1024 key, its public text as the updater loads it, and
// documents signed block by block with OpenSSL's raw private operation.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/text.h"
#include "updatedata/signed_document.h"

namespace bench {

inline std::vector<uint8_t> KeyBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  BN_free(bn);
  return bytes;
}

/// The base64 public-key text of the key.
inline std::string PublicText(EVP_PKEY* key) {
  const std::vector<uint8_t> blob =
      korvalume::PublicKeyBlob(KeyBytes(key, OSSL_PKEY_PARAM_RSA_E), KeyBytes(key, OSSL_PKEY_PARAM_RSA_N));
  return korvalume::Base64Encode(blob.data(), blob.size());
}

/// The signed document of a payload: each 127-byte chunk raised to the private exponent.
inline std::vector<uint8_t> Sign(EVP_PKEY* key, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> document;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  for (size_t at = 0; at < payload.size(); at += 127) {
    uint8_t in[128] = {};
    const size_t size = std::min<size_t>(127, payload.size() - at);
    for (size_t i = 0; i < size; ++i) in[127 - i] = payload[at + i];  // big-endian for OpenSSL
    uint8_t out[128] = {};
    size_t outSize = sizeof out;
    EVP_PKEY_decrypt(ctx, out, &outSize, in, sizeof in);
    for (size_t i = 0; i < 128; ++i) document.push_back(i < outSize ? out[outSize - 1 - i] : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  return document;
}

}  // namespace bench
