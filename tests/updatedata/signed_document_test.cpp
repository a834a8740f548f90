// Public-key loading, block decoding and payload unpacking of signed documents.
#include "updatedata/signed_document.h"
#include "framework/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "support/posix_environment.h"
#include "updatedata/packed_blob.h"
#include "updatedata/test_signing.h"

namespace korvalume {
namespace {

using testing::Base64;
using testing::SharedKey;
using testing::SshBlob;

using Bytes = std::vector<uint8_t>;

// Public keys are built field by field in the ssh layout, encoded as base64 and parsed; documents
// are packed with PackBlob, signed with a test key and taken back through Decode and
// UnpackPayload. Decode and ModExp read one process-wide key that LoadPublicKey sets or resets, so
// a test that depends on it loads its own key first and does not count on test order. Decode turns
// any blocks into bytes without judging them; a wrong key or altered document is noticed only by
// UnpackPayload.
Bytes Repeat(uint8_t value, size_t count) { return Bytes(count, value); }

// Puts a sign byte or an extra top byte in front of a field, which decides whether a 129-byte
// modulus is within the limit.
Bytes WithPrefix(std::initializer_list<uint8_t> prefix, const Bytes& rest) {
  Bytes out(prefix);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Lengths in an ssh key are big-endian, so 7 becomes 00 00 00 07. The length in a packed payload
// has the opposite order, see WithLength.
Bytes LengthField(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// Joins raw pieces into blobs that stop in the middle of a field or state a wrong length.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

const Bytes kE65537 = {0x01, 0x00, 0x01};
// Exactly 128 bytes with the top bit set. Read as a signed integer it would be negative, so ssh
// tools put a zero byte in front. It only has to parse and is not used for arithmetic.
const Bytes kModulus1024 = WithPrefix({0xC3}, Repeat(0x5A, 127));

// Each field failure has its own result, and signed-integer leading zeros must not count
// against the 4-byte and 128-byte limits (ssh tools write a 1024-bit modulus as 129 bytes).
TEST(PublicKeyTest, LoadReportsTheMalformedField) {
  const Bytes name = {'s', 's', 'h', '-', 'r', 's', 'a'};
  // The result names the first field that fails: 1 for the name, 2 for the exponent, 3 for the
  // modulus, 0 for success. Fields are read in that order, so a bad exponent is reported whatever
  // follows it.
  struct Case {
    const char* what;
    Bytes blob;
    int result;
    // Counts 32-bit digits: 128 bytes give 32, 64 bytes give 16. A failed parse must leave both
    // counts at 0.
    int32_t modulusDigits;
    int32_t exponentDigits;
  };
  // The "top bit" rows would turn negative in a signed length and could slip past a bounds check.
  // With the bit ignored, 0x80000003 would even look like a correct 3.
  const Case cases[] = {
      {"129-byte modulus with sign byte", SshBlob(kE65537, WithPrefix({0x00}, kModulus1024)), 0, 32, 1},
      {"128-byte modulus", SshBlob(kE65537, kModulus1024), 0, 32, 1},
      {"exponent with leading zeros", SshBlob({0x00, 0x00, 0x01, 0x00, 0x01}, kModulus1024), 0, 32, 1},
      {"512-bit modulus", SshBlob({0x03}, WithPrefix({0x80}, Repeat(0x11, 63))), 0, 16, 1},
      {"4-byte exponent", SshBlob({0xFF, 0xFF, 0xFF, 0xFF}, kModulus1024), 0, 32, 1},
      {"empty text", {}, 1, 0, 0},
      {"name cut short", Concat({LengthField(7), {'s', 's', 'h'}}), 1, 0, 0},
      {"name length top bit", Concat({LengthField(0x80000000u), name}), 1, 0, 0},
      {"no exponent", Concat({LengthField(7), name}), 2, 0, 0},
      {"exponent cut short", Concat({LengthField(7), name, LengthField(3), {0x01}}), 2, 0, 0},
      {"exponent length top bit", Concat({LengthField(7), name, LengthField(0x80000003u), kE65537}), 2, 0, 0},
      {"5-byte exponent", SshBlob({0x01, 0x00, 0x00, 0x00, 0x01}, kModulus1024), 2, 0, 0},
      {"zero exponent", SshBlob({0x00}, kModulus1024), 2, 0, 0},
      {"no modulus", Concat({LengthField(7), name, LengthField(3), kE65537}), 3, 0, 0},
      {"modulus cut short", Concat({LengthField(7), name, LengthField(3), kE65537, LengthField(128), {1, 2}}),
       3, 0, 0},
      {"129 significant modulus bytes", SshBlob(kE65537, WithPrefix({0x01}, kModulus1024)), 3, 0, 0},
      {"zero modulus", SshBlob(kE65537, Repeat(0, 129)), 3, 0, 0},
  };
  for (const Case& c : cases) {
    PublicKey key;
    EXPECT_EQ(ParsePublicKey(Base64(c.blob), key), c.result) << c.what;
    EXPECT_EQ(key.modulusDigits, c.modulusDigits) << c.what;
    EXPECT_EQ(key.exponentDigits, c.exponentDigits) << c.what;
  }
}

// Bytes within a digit are big-endian while the digits run from least to most significant, so the
// leading C3 5A 5A 5A ends up in digit 31.
TEST(PublicKeyTest, FieldsAreReadBigEndian) {
  PublicKey key;
  ASSERT_EQ(ParsePublicKey(Base64(SshBlob(kE65537, WithPrefix({0x00}, kModulus1024))), key), 0);
  EXPECT_EQ(key.exponent, 65537u);
  EXPECT_EQ(key.modulus[31], 0xC35A5A5Au);
  EXPECT_EQ(key.modulus[0], 0x5A5A5A5Au);
}

// A character outside the alphabet drops its whole group of four, so later fields shift.
TEST(PublicKeyTest, InvalidCharacterDropsItsGroup) {
  const std::string good = Base64(SshBlob(kE65537, WithPrefix({0x00}, kModulus1024)));
  PublicKey key;
  // Loads the key successfully first, so that the later Loaded() check proves the failed parse
  // reset it.
  ASSERT_EQ(ParsePublicKey(good, key), 0);

  // Character 100 opens the group that holds blob bytes 75 to 77. The modulus starts at byte 22,
  // after 4 + 7 + 4 + 3 + 4, so 126 of its announced 129 bytes remain.
  std::string bad = good;
  bad[100] = '*';  // inside the modulus: the field loses three bytes and runs past the end
  EXPECT_EQ(ParsePublicKey(bad, key), 3);
  EXPECT_FALSE(key.Loaded());

  // Padding in the middle of the text is treated like any other invalid character and costs the
  // same group.
  std::string misplacedPadding = good;
  misplacedPadding[100] = '=';
  EXPECT_EQ(ParsePublicKey(misplacedPadding, key), 3);
}

TEST(PublicKeyTest, FailedLoadResetsTheProcessKey) {
  // A valid key goes in first; otherwise the failed load would have nothing to reset.
  ASSERT_EQ(LoadPublicKey(SharedKey().publicText), 0);
  EXPECT_TRUE(CurrentPublicKey().Loaded());
  // "AAAA" decodes to three zero bytes, one too few for the name's length field.
  EXPECT_EQ(LoadPublicKey("AAAA"), 1);
  EXPECT_FALSE(CurrentPublicKey().Loaded());
  std::u16string reason;
  // Real data, so that Decode gets past its check for missing input and reaches the key check.
  const uint8_t byte = 1;
  EXPECT_FALSE(Decode(&byte, 1, reason));
  EXPECT_EQ(reason, u"bad key to decrypt data");
}

// The variable is read on each call without an argument, so the second load must see the changed
// value and drop the key.
TEST(PublicKeyTest, SettingComesFromTheEnvironment) {
  ASSERT_EQ(setenv("KORVALUME_PUBLIC_KEY", SharedKey().publicText.c_str(), 1), 0);
  EXPECT_EQ(LoadPublicKey(), 0);
  EXPECT_TRUE(CurrentPublicKey().Loaded());
  ASSERT_EQ(setenv("KORVALUME_PUBLIC_KEY", "", 1), 0);
  EXPECT_EQ(LoadPublicKey(), 1);
  EXPECT_FALSE(CurrentPublicKey().Loaded());
  // The environment belongs to the whole process; later tests must not inherit the setting.
  unsetenv("KORVALUME_PUBLIC_KEY");
}

// ModExp must use the process-wide key as loaded (exponent and modulus width), and nothing
// once a failed load has reset it.
TEST(PublicKeyTest, ModExpUsesTheLoadedKey) {
  ASSERT_EQ(LoadPublicKey(SharedKey().publicText), 0);
  std::mt19937 rng(5);
  Bytes base(kBigNumberBytes);
  for (int round = 0; round < 20; ++round) {
    for (uint8_t& b : base) b = static_cast<uint8_t>(rng());
    BigNumber result{};
    // Only the base is passed in. Exponent and modulus come from the process-wide key, and the
    // reference calculation takes them from the same test key.
    ModExp(result, BigNumberFromLittleEndian(base.data(), base.size()));
    Bytes out(kBigNumberBytes);
    BigNumberToLittleEndian(result, out.data());
    EXPECT_EQ(out, testing::ReferenceModExp(base, SharedKey().e.get(), SharedKey().n.get())) << round;
  }
  EXPECT_EQ(LoadPublicKey("AAAA"), 1);
  BigNumber result{};
  // A start value other than zero shows that ModExp clears the result without a key instead of
  // leaving it untouched.
  result[0] = 7;
  ModExp(result, BigNumberFromLittleEndian(base.data(), base.size()));
  EXPECT_EQ(result, BigNumber{});
}

TEST(DecodeTest, EmptyInputIsReportedBeforeTheKey) {
  // Drops the key so that both faults are present at once and the message shows which is checked
  // first.
  LoadPublicKey("");
  std::u16string reason;
  EXPECT_FALSE(Decode(nullptr, 10, reason));
  EXPECT_EQ(reason, u"no data to decrypt");
  const uint8_t byte = 0;
  // Emptied so that the second message cannot be left over from the first call.
  reason.clear();
  EXPECT_FALSE(Decode(&byte, 0, reason));
  EXPECT_EQ(reason, u"no data to decrypt");
}

// Every block but the last yields 127 bytes; getting the overlap wrong corrupts the
// payload at each block boundary.
TEST(DecodeTest, SignedDocumentsRoundTrip) {
  ASSERT_EQ(LoadPublicKey(SharedKey().publicText), 0);
  for (size_t textSize : {size_t{10}, size_t{3000}, size_t{40000}}) {
    std::string text;
    for (size_t i = 0; i < textSize; ++i) text += static_cast<char>('a' + (i * 7919 + i / 13) % 26);
    const Bytes payload = PackBlob(text);
    const Bytes document = testing::SignWith(SharedKey(), payload);
    const size_t blocks = document.size() / kSignedBlockBytes;

    std::u16string reason;
    const auto decoded = Decode(document.data(), document.size(), reason);
    ASSERT_TRUE(decoded) << textSize;
    // One byte follows the joined chunks: two blocks give 2 * 127 + 1 = 255 bytes.
    ASSERT_EQ(decoded->size(), blocks * kSignedChunkBytes + 1);
    // The last chunk is filled up behind the payload, so only the front can be compared.
    // UnpackPayload has to cope with those extra bytes.
    EXPECT_EQ(Bytes(decoded->begin(), decoded->begin() + static_cast<std::ptrdiff_t>(payload.size())),
              payload);
    const auto unpacked = UnpackPayload(decoded->data(), decoded->size());
    ASSERT_TRUE(unpacked) << textSize;
    EXPECT_EQ(*unpacked, text);
  }
}

TEST(DecodeTest, OneBlockHoldsPayloadAndPadding) {
  ASSERT_EQ(LoadPublicKey(SharedKey().publicText), 0);
  // 127 bytes fill a chunk completely, leaving no room for padding inside the block.
  Bytes chunk(127);
  // The values are all different, so a shift by even one byte shows.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 3 + 1);
  const Bytes document = testing::SignWith(SharedKey(), chunk);
  ASSERT_EQ(document.size(), 128u);
  std::u16string reason;
  const auto decoded = Decode(document.data(), document.size(), reason);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 128u);
  EXPECT_EQ(Bytes(decoded->begin(), decoded->begin() + 127), chunk);
  // The extra byte behind the chunks is zero.
  EXPECT_EQ((*decoded)[127], 0);
}

TEST(DecodeTest, WrongKeyOrAlteredByteFailsThePayloadCheck) {
  const std::string text = "MagicVersionFile\r\n";
  const Bytes document = testing::SignWith(SharedKey(), PackBlob(text));
  const auto otherKey = testing::MakeTestKey();

  struct Case {
    const char* what;
    std::string key;
    Bytes document;
  };
  ASSERT_EQ(document.size(), 128u);
  Bytes altered = document;
  altered[50] ^= 0x01;
  // A block is a little-endian number, so dropping trailing zero bytes leaves it as it was (the
  // signature's top byte is zero for about one key in 256); the cut drops a byte that counts.
  const auto lastNonZero = std::find_if(document.rbegin(), document.rend(), [](uint8_t b) { return b != 0; });
  Bytes cut(document.begin(), lastNonZero.base() - 1);
  const Case cases[] = {
      {"other key", otherKey->publicText, document},
      {"one byte changed", SharedKey().publicText, altered},
      {"cut before its last non-zero byte", SharedKey().publicText, cut},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(LoadPublicKey(c.key), 0) << c.what;
    std::u16string reason;
    const auto decoded = Decode(c.document.data(), c.document.size(), reason);
    ASSERT_TRUE(decoded) << c.what;  // decoding itself cannot tell
    EXPECT_FALSE(UnpackPayload(decoded->data(), decoded->size())) << c.what;
  }
}

// Takes the payload by value, so the caller's copy stays intact. The length sits behind the format
// byte, low byte first.
Bytes WithLength(Bytes payload, uint32_t length) {
  for (int i = 0; i < 4; ++i) payload[1 + i] = static_cast<uint8_t>(length >> (8 * i));
  return payload;
}

// The format byte, the stream signature and the declared length each gate the payload;
// the buffer must not be sized from a forged length.
TEST(UnpackPayloadTest, ChecksFormatSignatureAndLength) {
  const std::string text = "MagicVersionFile\r\nhash url\r\n12\r\n\r\n\r\n";
  const Bytes good = PackBlob(text);
  const auto length = static_cast<uint32_t>(text.size());
  // Byte 0 is the format, bytes 1 to 4 the length, 5 to 7 the stream signature. Each call alters a
  // fresh copy, so every row has a single fault.
  auto changed = [&](size_t at, uint8_t value) {
    Bytes out = good;
    out[at] = value;
    return out;
  };
  // Bytes behind the stream stand for the filling of a document's last block and must be ignored.
  Bytes trailing = good;
  trailing.insert(trailing.end(), {'x', 'y', 0, 0});
  // The declared length works as an upper limit: one too short or zero refuses the payload, a
  // larger one is accepted.
  struct Case {
    const char* what;
    Bytes payload;
    bool accepted;
  };
  const Case cases[] = {
      {"as packed", good, true},
      {"format byte 0", changed(0, '0'), false},
      {"B changed", changed(5, 'b'), false},
      {"Z changed", changed(6, 'X'), false},
      {"h changed", changed(7, 'H'), false},
      {"declared one too short", WithLength(good, length - 1), false},
      {"declared zero", WithLength(good, 0), false},
      {"declared longer", WithLength(good, length + 1000), true},
      {"declared 4 GiB", WithLength(good, 0xFFFFFFFFu), true},
      {"bytes after the stream", trailing, true},
      {"stream cut short", Bytes(good.begin(), good.end() - 3), false},
      {"only the header", Bytes(good.begin(), good.begin() + 8), false},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), false},
  };
  for (const Case& c : cases) {
    const auto unpacked = UnpackPayload(c.payload.data(), c.payload.size());
    EXPECT_EQ(unpacked.has_value(), c.accepted) << c.what;
    if (unpacked && c.accepted) {
      // The text ends where the stream ends, even with a declared length of 4 GiB.
      EXPECT_EQ(*unpacked, text) << c.what;
    }
  }
  // A null pointer is refused although the size claims 100 bytes.
  EXPECT_FALSE(UnpackPayload(nullptr, 100));
}

TEST(UnpackPayloadTest, LargeAndEmptyTexts) {
  std::string large;
  // More than bzip2's largest block of 900,000 bytes, so the stream spans several blocks.
  for (int i = 0; large.size() < 3'000'000; ++i) large += "file/number/" + std::to_string(i) + ".dat\r\n";
  const Bytes packed = PackBlob(large);
  const auto unpacked = UnpackPayload(packed.data(), packed.size());
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, large);
  // The limit must hold to the byte for large output too, not just for texts that fit a first
  // small buffer.
  const Bytes oneShort = WithLength(packed, static_cast<uint32_t>(large.size() - 1));
  EXPECT_FALSE(UnpackPayload(oneShort.data(), oneShort.size()));

  const Bytes empty = PackBlob("");
  const auto unpackedEmpty = UnpackPayload(empty.data(), empty.size());
  ASSERT_TRUE(unpackedEmpty);
  EXPECT_EQ(*unpackedEmpty, "");
  // The explicit count of 5 is needed because the string would otherwise end at the first NUL.
  EXPECT_EQ(Text(empty).substr(0, 5), std::string("1\0\0\0\0", 5));
}

}  // namespace
}  // namespace korvalume
