// RSA keys of the publish tool without a crypto library (the Windows build has none): key
// generation, the PKCS#8 PEM form OpenSSL also reads and writes, and the raw private-key
// operation that signs one block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalume::publish {

/// An RSA private key; every number big-endian without leading zero bytes.
struct RsaKey {
  std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;
};

/// A new key with a modulus of exactly `bits` bits (a multiple of 64, at most 1024) and
/// exponent 65537, from the system's random source; nothing when the source fails.
std::optional<RsaKey> GenerateRsaKey(int bits);

/// The key as unencrypted PKCS#8 PEM ("BEGIN PRIVATE KEY").
std::string RsaKeyPem(const RsaKey& key);

/// Reads a PKCS#8 or PKCS#1 PEM private RSA key; nothing with `error` when the text is none.
/// Only n, e and d are needed; the other numbers are kept when present.
std::optional<RsaKey> ReadRsaKeyPem(const std::vector<uint8_t>& pem, std::string& error);

/// Raises the little-endian number in `block` (at most 128 bytes, below n) to the private
/// exponent modulo n and writes the 128-byte result, least significant byte first.
void RsaPrivateBlock(const RsaKey& key, const uint8_t* block, size_t size, uint8_t out[128]);

}  // namespace korvalume::publish
