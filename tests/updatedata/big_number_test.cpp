// Modular exponentiation, checked against OpenSSL's BN_mod_exp. Windows has no OpenSSL: there
// the same operands are checked through the digest of all results, which the Linux run ties to
// OpenSSL's, result by result.
#include "updatedata/big_number.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "platform/digest.h"
#include "updatedata/test_signing.h"

namespace korvalume {
namespace {

#if !defined(_WIN32)
using testing::BnPtr;
#endif

std::vector<uint8_t> ToBytes(const BigNumber& number) {
  std::vector<uint8_t> bytes(kBigNumberBytes);
  BigNumberToLittleEndian(number, bytes.data());
  return bytes;
}

#if !defined(_WIN32)
BnPtr ToBn(const std::vector<uint8_t>& littleEndian) {
  return BnPtr(BN_lebin2bn(littleEndian.data(), static_cast<int>(littleEndian.size()), nullptr));
}
#endif

// Digits near the edges of the estimate-and-correct steps of the long division (all ones,
// top bit only, zero runs) find faults that uniform random digits almost never reach.
uint32_t StructuredDigit(std::mt19937& rng) {
  static constexpr uint32_t kEdges[] = {0,           1,           0x7FFFFFFFu, 0x80000000u,
                                        0xFFFFFFFFu, 0xFFFFFFFEu, 0x00010000u};
  // Seven of the ten picks select an edge digit. The other three draw again from the generator for
  // a uniform one.
  const uint32_t pick = rng() % 10;
  return pick < std::size(kEdges) ? kEdges[pick] : static_cast<uint32_t>(rng());
}

// A number of exactly `bits` bits (top bit set), little-endian bytes padded to 128.
std::vector<uint8_t> RandomNumber(std::mt19937& rng, int bits, bool structured) {
  BigNumber number{};
  // Rounds up to whole digits: 33 bits need 2 digits, which leaves topBits = 1 and topMask = 1, so
  // the top digit is exactly 1.
  const int digits = (bits + 31) / 32;
  for (int i = 0; i < digits; ++i)
    number[i] = structured ? StructuredDigit(rng) : static_cast<uint32_t>(rng());
  const int topBits = bits - 32 * (digits - 1);
  // A full top digit is a case of its own because shifting a 32-bit value by 32 is undefined.
  const uint32_t topMask = topBits == 32 ? 0xFFFFFFFFu : (1u << topBits) - 1;
  // Forcing the top bit keeps the number non-zero and its digit count exact. The reference check
  // derives the modulus length for ModPow from `bits` and depends on that.
  number[digits - 1] = (number[digits - 1] & topMask) | (1u << (topBits - 1));
  return ToBytes(number);
}

// Every result of one table, in order: equal digests mean equal results on both systems.
class ResultDigest {
 public:
  void Add(const std::vector<uint8_t>& result) { digest_.Update(result.data(), result.size()); }
  std::string Hex() {
    uint8_t bytes[32];
    const size_t size = digest_.Finish(bytes);
    std::string hex;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
      std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
      hex += pair;
    }
    return hex;
  }

 private:
  platform::Digest digest_{platform::DigestKind::Sha256};
};

void ExpectAgreesWithReference(const std::vector<uint8_t>& base, uint32_t exponent,
                               const std::vector<uint8_t>& modulus, int bits, ResultDigest& results) {
  BigNumber result{};
  ModPow(result, BigNumberFromLittleEndian(base.data(), base.size()), exponent,
         BigNumberFromLittleEndian(modulus.data(), modulus.size()), (bits + 31) / 32);
  results.Add(ToBytes(result));
#if !defined(_WIN32)
  BnPtr e(BN_new());
  BN_set_word(e.get(), exponent);
  BnPtr n = ToBn(modulus);
  ASSERT_EQ(ToBytes(result), testing::ReferenceModExp(base, e.get(), n.get()))
      << "bits " << bits << " exponent " << exponent;
#endif
}

// The SHA-256 of all results of each table below, as OpenSSL computes them. A changed table
// changes its digest: the Linux run prints the new one after every result agreed with OpenSSL.
constexpr const char* kRandomOperandsDigest =
    "5a8ec6edc222e441b8a10d6be31889e254dc11240e36f5e5723f1f251a5e555e";
constexpr const char* kEdgeModuliDigest = "4a7e7a5c003d2f544da8a13ebf77b47f66e083418abbc9b7d9266a8efd330903";

TEST(BigNumberTest, ModPowAgreesWithReferenceOnRandomOperands) {
  std::mt19937 rng(20240611);
  ResultDigest results;
  // Every count of 64-bit limbs from 1 to 16 appears, since odd moduli take code sized for each.
  const int kBits[] = {8,   31,  32,  33,  64,  65,  100, 160, 255,  300,  380, 420,
                       512, 560, 620, 700, 740, 777, 840, 900, 1000, 1023, 1024};
  for (int bits : kBits) {
    for (int round = 0; round < 24; ++round) {
      const bool structured = round % 2 == 1;
      const std::vector<uint8_t> modulus = RandomNumber(rng, bits, structured);
      // Bases of the full width exceed the smaller moduli and must still reduce correctly.
      const std::vector<uint8_t> base = RandomNumber(rng, round % 3 == 0 ? 1024 : bits, structured);
      const uint32_t exponents[] = {1,
                                    2,
                                    3,
                                    65537,
                                    0xFFFFFFFFu,
                                    static_cast<uint32_t>(rng() & 0xFFu),
                                    static_cast<uint32_t>(rng() & 0xFFFFu) | 0x100u,
                                    static_cast<uint32_t>(rng() & 0xFFFFFFu) | 0x10000u,
                                    static_cast<uint32_t>(rng()) | 0x1000000u};
      ExpectAgreesWithReference(base, exponents[round % std::size(exponents)], modulus, bits, results);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(results.Hex(), kRandomOperandsDigest);
}

// Moduli where the division takes its special paths: one digit, a top digit that needs no
// normalizing shift, and the smallest moduli.
TEST(BigNumberTest, ModPowAgreesWithReferenceOnEdgeModuli) {
  std::mt19937 rng(7);
  ResultDigest results;
  struct Case {
    const char* name;
    BigNumber modulus;
    int digits;
  };
  BigNumber allOnes{};
  allOnes.fill(0xFFFFFFFFu);
  BigNumber topBitOnly{};
  topBitOnly[31] = 0x80000000u;
  BigNumber topBitPlusOne = topBitOnly;
  topBitPlusOne[0] = 1;
  BigNumber oneDigit{};
  oneDigit[0] = 0xFFFFFFFBu;
  BigNumber two{};
  two[0] = 2;
  BigNumber three{};
  three[0] = 3;
  const Case cases[] = {{"all ones", allOnes, 32},
                        {"top bit only", topBitOnly, 32},
                        {"top bit and one", topBitPlusOne, 32},
                        {"one digit", oneDigit, 1},
                        {"two", two, 1},
                        {"three", three, 1}};
  for (const Case& c : cases) {
    for (int round = 0; round < 10; ++round) {
      const std::vector<uint8_t> base = RandomNumber(rng, 1024, round % 2 == 0);
      ExpectAgreesWithReference(base, round % 2 == 0 ? 65537 : static_cast<uint32_t>(rng()) | 1u,
                                ToBytes(c.modulus), 32 * c.digits, results);
      if (HasFatalFailure()) FAIL() << c.name;
    }
  }
  EXPECT_EQ(results.Hex(), kEdgeModuliDigest);
}

TEST(BigNumberTest, DegenerateModuliAndExponentGiveTrueResidues) {
  BigNumber base{};
  base[0] = 12345;
  BigNumber modulus{};
  BigNumber result{};
  // A non-zero start value shows whether ModPow really clears the result or just returns early.
  result[0] = 99;

  ModPow(result, base, 65537, modulus, 32);  // zero modulus must not divide by zero
  EXPECT_EQ(result, BigNumber{});

  // Every number leaves remainder 0 when divided by 1.
  modulus[0] = 1;
  result[0] = 99;
  ModPow(result, base, 3, modulus, 1);
  EXPECT_EQ(result, BigNumber{});

  // With exponent 0 the answer is 1. The result still holds 0 from the step before, so the 1 has
  // to be written.
  modulus[0] = 1000;
  ModPow(result, base, 0, modulus, 1);
  BigNumber one{};
  one[0] = 1;
  EXPECT_EQ(result, one);
}

TEST(BigNumberTest, ByteConversionsKeepDigitOrder) {
  // The last four bytes form digit 0 and the leftover leading byte becomes digit 1. The length
  // need not be a multiple of four.
  const uint8_t bigEndian[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  const BigNumber fromBig = BigNumberFromBigEndian(bigEndian, sizeof bigEndian);
  EXPECT_EQ(fromBig[0], 0x02030405u);
  EXPECT_EQ(fromBig[1], 0x01u);
  EXPECT_EQ(fromBig[2], 0u);

  const uint8_t littleEndian[] = {0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(BigNumberFromLittleEndian(littleEndian, sizeof littleEndian), fromBig);

  uint8_t out[kBigNumberBytes];
  BigNumberToLittleEndian(fromBig, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(littleEndian, littleEndian + 5));
  // The buffer starts uninitialized, so this zero must come from the conversion padding beyond the
  // value.
  EXPECT_EQ(out[5], 0);
}

}  // namespace
}  // namespace korvalume
