// The publisher's RSA key: generation, PEM storage, public-key text and block signing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvalume::publish {

/// A private RSA key held by OpenSSL.
class SigningKey {
 public:
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  /// A new key with a 1024-bit modulus and exponent 65537; nullptr when OpenSSL fails
  /// (`error` says why).
  static std::unique_ptr<SigningKey> Generate(std::string& error);

  /// Reads a PEM private key; nullptr with `error` when it cannot be read or is no RSA key
  /// whose modulus fits the document blocks (1017 to 1024 bits).
  static std::unique_ptr<SigningKey> FromPem(const std::vector<uint8_t>& pem, std::string& error);

  /// The private key as unencrypted PEM; empty when OpenSSL fails.
  std::string PrivatePem() const;

  /// Base64 of the SSH RSA public-key blob (the updater's public-key setting).
  std::string PublicText() const;

  /// The signed document of a payload: 127-byte chunks, each raised to the private
  /// exponent and written as 128 bytes, least significant first. Empty when OpenSSL fails.
  std::vector<uint8_t> Sign(const std::vector<uint8_t>& payload) const;

  /// OpenSSL's key and its numbers; opaque outside the implementation.
  struct State;

 private:
  explicit SigningKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvalume::publish
