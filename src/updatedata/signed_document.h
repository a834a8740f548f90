// The public key, the block decoding of signed documents and their payload container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updatedata/big_number.h"

namespace korvalume {

/// Bytes of one signed block, and the payload bytes each block but the last yields.
inline constexpr size_t kSignedBlockBytes = 128;
inline constexpr size_t kSignedChunkBytes = 127;

/// The RSA public key that version files are signed with.
struct PublicKey {
  BigNumber modulus{};         // n, least significant digit first
  uint32_t exponent = 0;       // e
  int32_t modulusDigits = 0;   // digits of n in use; 0 while no key is loaded
  int32_t exponentDigits = 0;  // digits of e in use; 0 while no key is loaded

  bool Loaded() const { return modulusDigits != 0 && exponentDigits != 0; }
};

/// Parses the base64 text of an SSH RSA public-key blob into key. Returns 0 on success,
/// else the malformed field: 1 key-type name, 2 exponent (also when it is zero or has
/// more than 4 significant bytes), 3 modulus (also when it is zero or has more than 128
/// significant bytes). Leading zero bytes of the exponent and the modulus are not
/// significant. On failure key is left unloaded (both digit counts 0).
int ParsePublicKey(std::string_view keyText, PublicKey& key);

/// The SSH RSA public-key blob of a key: the name "ssh-rsa", then e and n from big-endian
/// bytes, each written with a leading zero byte when its top bit is set, as ssh tools do.
std::vector<uint8_t> PublicKeyBlob(const std::vector<uint8_t>& exponent, const std::vector<uint8_t>& modulus);

/// Resets the process-wide key and loads it from the KORVALUME_PUBLIC_KEY setting.
/// Returns the result of ParsePublicKey; a failed load makes every Decode fail.
int LoadPublicKey();

/// The same with an explicit key text instead of the setting.
int LoadPublicKey(std::string_view keyText);

/// The process-wide key (unloaded until LoadPublicKey succeeds).
const PublicKey& CurrentPublicKey();

/// result = base^e mod n with the process-wide key. With no key loaded the result is 0.
void ModExp(BigNumber& result, const BigNumber& base);

/// Decodes a signed document with the process-wide key: 127 bytes per 128-byte block
/// plus one. Returns nothing and sets reason to "no data to decrypt" for empty input or
/// "bad key to decrypt data" when no key is loaded. A wrong key or altered bytes are not
/// detected here; they fail in UnpackPayload.
std::optional<std::vector<uint8_t>> Decode(const uint8_t* bytes, size_t length, std::u16string& reason);

/// Decodes with an explicit key; otherwise as Decode.
std::optional<std::vector<uint8_t>> DecodeWithKey(const PublicKey& key, const uint8_t* bytes, size_t length,
                                                  std::u16string& reason);

/// Unpacks the payload of decoded bytes: "1", the 32-bit little-endian text length L and
/// one bzip2 stream. Returns the text (at most L bytes; the string's own terminator ends
/// it), or nothing when the length is below 8, the format byte is not "1", the stream
/// does not begin with "BZh", or the stream does not decompress completely within L.
std::optional<std::string> UnpackPayload(const uint8_t* bytes, size_t length);

}  // namespace korvalume
