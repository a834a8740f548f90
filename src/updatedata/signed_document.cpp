// Public-key loading, block decoding and payload unpacking of signed documents.
#include "updatedata/signed_document.h"

#include <bzlib.h>

#include <algorithm>
#include <memory>

#include "framework/settings.h"
#include "updatedata/packed_blob.h"

namespace korvalume {
namespace {

constexpr size_t kMaxModulusBytes = kBigNumberBytes;
constexpr size_t kMaxExponentBytes = 4;

PublicKey& ProcessKey() {
  static PublicKey key;
  return key;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes whole groups of four; a malformed group is dropped without stopping, so one bad
// character shifts every later field instead of ending the key early.
std::vector<uint8_t> DecodeBase64Groups(std::string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at + 4 <= text.size(); at += 4) {
    const std::string_view group = text.substr(at, 4);
    int padding = 0;
    if (group[3] == '=') padding = group[2] == '=' ? 2 : 1;
    if (group[0] == '=' || group[1] == '=' || (group[2] == '=' && group[3] != '=')) continue;
    uint32_t value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      const int digit = i >= 4 - padding ? 0 : Base64Value(group[i]);
      if (digit < 0) valid = false;
      value = (value << 6) | static_cast<uint32_t>(std::max(digit, 0));
    }
    if (!valid) continue;
    bytes.push_back(static_cast<uint8_t>(value >> 16));
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(value >> 8));
    if (padding < 1) bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

// Reads one length-prefixed field of the blob; false when the length has its top bit set
// or the field runs past the end.
bool ReadField(const std::vector<uint8_t>& blob, size_t& offset, const uint8_t*& field, size_t& fieldLength) {
  if (blob.size() - offset < 4) return false;
  const uint32_t length = (uint32_t{blob[offset]} << 24) | (uint32_t{blob[offset + 1]} << 16) |
                          (uint32_t{blob[offset + 2]} << 8) | uint32_t{blob[offset + 3]};
  offset += 4;
  if ((length & 0x80000000u) != 0 || blob.size() - offset < length) return false;
  field = blob.data() + offset;
  fieldLength = length;
  offset += length;
  return true;
}

// Signed integers in the blob may carry leading zero bytes (a sign byte before a set top
// bit); they add no value and must not count against the size limits.
void StripLeadingZeros(const uint8_t*& field, size_t& length) {
  while (length > 0 && *field == 0) {
    ++field;
    --length;
  }
}

int32_t DigitsForBytes(size_t bytes) { return static_cast<int32_t>((bytes * 8 + 31) / 32); }

void PutField(std::vector<uint8_t>& blob, const uint8_t* field, size_t length, bool signedForm) {
  const bool sign = signedForm && length > 0 && (field[0] & 0x80) != 0;
  const auto size = static_cast<uint32_t>(length + (sign ? 1 : 0));
  for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<uint8_t>(size >> shift));
  if (sign) blob.push_back(0);
  blob.insert(blob.end(), field, field + length);
}

}  // namespace

std::vector<uint8_t> PublicKeyBlob(const std::vector<uint8_t>& exponent,
                                   const std::vector<uint8_t>& modulus) {
  static constexpr uint8_t kName[] = {'s', 's', 'h', '-', 'r', 's', 'a'};
  std::vector<uint8_t> blob;
  PutField(blob, kName, sizeof kName, false);
  PutField(blob, exponent.data(), exponent.size(), true);
  PutField(blob, modulus.data(), modulus.size(), true);
  return blob;
}

int ParsePublicKey(std::string_view keyText, PublicKey& key) {
  key = PublicKey{};
  const std::vector<uint8_t> blob = DecodeBase64Groups(keyText);
  size_t offset = 0;
  const uint8_t* field = nullptr;
  size_t length = 0;
  if (!ReadField(blob, offset, field, length)) return 1;

  const uint8_t* exponent = nullptr;
  size_t exponentLength = 0;
  if (!ReadField(blob, offset, exponent, exponentLength)) return 2;
  StripLeadingZeros(exponent, exponentLength);
  if (exponentLength == 0 || exponentLength > kMaxExponentBytes) return 2;

  const uint8_t* modulus = nullptr;
  size_t modulusLength = 0;
  if (!ReadField(blob, offset, modulus, modulusLength)) return 3;
  StripLeadingZeros(modulus, modulusLength);
  if (modulusLength == 0 || modulusLength > kMaxModulusBytes) return 3;

  key.exponent = BigNumberFromBigEndian(exponent, exponentLength)[0];
  key.modulus = BigNumberFromBigEndian(modulus, modulusLength);
  key.modulusDigits = DigitsForBytes(modulusLength);
  key.exponentDigits = DigitsForBytes(exponentLength);
  return 0;
}

int LoadPublicKey() { return LoadPublicKey(SettingValue(Setting::PublicKey)); }

int LoadPublicKey(std::string_view keyText) { return ParsePublicKey(keyText, ProcessKey()); }

const PublicKey& CurrentPublicKey() { return ProcessKey(); }

void ModExp(BigNumber& result, const BigNumber& base) {
  const PublicKey& key = ProcessKey();
  if (!key.Loaded()) {
    result.fill(0);
    return;
  }
  ModPow(result, base, key.exponent, key.modulus, key.modulusDigits);
}

std::optional<std::vector<uint8_t>> DecodeWithKey(const PublicKey& key, const uint8_t* bytes, size_t length,
                                                  std::u16string& reason) {
  if (bytes == nullptr || length == 0) {
    reason = u"no data to decrypt";
    return std::nullopt;
  }
  if (!key.Loaded()) {
    reason = u"bad key to decrypt data";
    return std::nullopt;
  }
  const size_t blocks = (length + kSignedBlockBytes - 1) / kSignedBlockBytes;
  std::vector<uint8_t> out(blocks * kSignedChunkBytes + 1);
  const PreparedModulus modulus = PrepareModulus(key.modulus, key.modulusDigits);
  for (size_t k = 0; k < blocks; ++k) {
    const size_t offset = k * kSignedBlockBytes;
    const BigNumber c =
        BigNumberFromLittleEndian(bytes + offset, std::min(kSignedBlockBytes, length - offset));
    BigNumber m{};
    ModPow(m, c, key.exponent, modulus);
    // Each block's 128 bytes overwrite the top (padding) byte of the block before.
    BigNumberToLittleEndian(m, out.data() + k * kSignedChunkBytes);
  }
  return out;
}

std::optional<std::vector<uint8_t>> Decode(const uint8_t* bytes, size_t length, std::u16string& reason) {
  return DecodeWithKey(ProcessKey(), bytes, length, reason);
}

std::optional<std::string> UnpackPayload(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length < 8 || bytes[0] != '1' || bytes[5] != 'B' || bytes[6] != 'Z' ||
      bytes[7] != 'h') {
    return std::nullopt;
  }
  const size_t declared = uint32_t{bytes[1]} | (uint32_t{bytes[2]} << 8) | (uint32_t{bytes[3]} << 16) |
                          (uint32_t{bytes[4]} << 24);
  // The result must fit in the declared length, as with a one-call decompression into a
  // buffer of that size, without reserving that size up front for a forged length.
  std::unique_ptr<uint8_t[]> content;
  size_t produced = 0;
  if (DecompressUpTo(bytes + 5, length - 5, declared, content, produced) != BZ_OK) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(content.get()), produced);
}

}  // namespace korvalume
