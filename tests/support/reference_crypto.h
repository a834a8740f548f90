// MD5 and Base64 from an implementation other than the one under test: OpenSSL on Linux, the
// system's CryptoAPI on Windows (the updater's own digests go through BCrypt there).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace korvalume::testing {

/// The MD5 of `bytes` in lower-case hex; empty when the reference could not compute it.
inline std::string ReferenceMd5Hex(const std::string& bytes) {
  unsigned char digest[16];
  bool ok = false;
#if defined(_WIN32)
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  DWORD size = sizeof digest;
  ok =
      CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
      CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) &&
      CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0) &&
      CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == sizeof digest;
  if (hash != 0) CryptDestroyHash(hash);
  if (provider != 0) CryptReleaseContext(provider, 0);
#else
  unsigned int size = 0;
  ok =
      EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) == 1 && size == sizeof digest;
#endif
  if (!ok) return {};
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

/// The bytes a standard Base64 text (with "=" padding) stands for; nothing when it is not one.
inline std::optional<std::vector<uint8_t>> ReferenceBase64Decode(const std::string& text) {
#if defined(_WIN32)
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                            nullptr, nullptr)) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(size);
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, bytes.data(),
                            &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
#else
  std::vector<uint8_t> bytes(text.size());
  const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  // The block decoder counts the padding as zero bytes.
  size_t size = static_cast<size_t>(decoded);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  bytes.resize(size);
  return bytes;
#endif
}

}  // namespace korvalume::testing
