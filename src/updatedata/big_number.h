// Fixed-size unsigned big numbers of 32-bit digits and the modular arithmetic the
// signed documents need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvalume {

/// Digits of a big number: 32 of 32 bits hold a 1024-bit value.
inline constexpr int kBigNumberDigits = 32;
/// Bytes of a big number written out.
inline constexpr int kBigNumberBytes = kBigNumberDigits * 4;

/// A number of kBigNumberDigits digits, least significant digit first.
using BigNumber = std::array<uint32_t, kBigNumberDigits>;

/// Reads up to kBigNumberBytes bytes, least significant byte first; missing bytes are
/// zero and bytes beyond the capacity are ignored.
BigNumber BigNumberFromLittleEndian(const uint8_t* bytes, size_t length);

/// Reads big-endian bytes: the last byte is the lowest byte of digit 0. Conversion stops
/// when the bytes or the digits run out; unused high digits are zero.
BigNumber BigNumberFromBigEndian(const uint8_t* bytes, size_t length);

/// Writes all kBigNumberBytes bytes, least significant byte first.
void BigNumberToLittleEndian(const BigNumber& number, uint8_t* out);

/// result = (a * b) mod modulus, taking the low `digits` digits (1..32) of a, b and the
/// modulus. A modulus of zero gives zero. result may alias a or b.
void ModMul(BigNumber& result, const BigNumber& a, const BigNumber& b, const BigNumber& modulus, int digits);

/// 64-bit limbs of a big number, for the arithmetic that works on them.
inline constexpr int kBigNumberLimbs = kBigNumberDigits / 2;

/// A modulus made ready for many exponentiations: the constants that every power with it
/// needs are computed once here instead of in every ModPow.
struct PreparedModulus {
  BigNumber modulus{};  // the low digits in use, the rest zero
  int digits = 0;       // significant digits of the modulus; 0 for a zero modulus
  // For an odd modulus: its k = (digits + 1) / 2 limbs, -modulus^-1 mod 2^64 and
  // 2^(128 k) mod modulus; k is 0 for an even modulus, which takes long division instead.
  int limbCount = 0;
  std::array<uint64_t, kBigNumberLimbs> limbs{};
  uint64_t negatedInverse = 0;
  std::array<uint64_t, kBigNumberLimbs> rSquared{};
};

/// Prepares the low `modulusDigits` digits (clamped to 1..32) of a modulus.
PreparedModulus PrepareModulus(const BigNumber& modulus, int modulusDigits);

/// result = base^exponent mod modulus, by left-to-right exponentiation with 2-bit
/// windows. The whole base is reduced first, so a base at or above the modulus still gives
/// the true residue. Only the low `modulusDigits` digits (clamped to 1..32) of the modulus
/// count; a modulus of zero gives zero.
void ModPow(BigNumber& result, const BigNumber& base, uint32_t exponent, const BigNumber& modulus,
            int modulusDigits);

/// The same with a prepared modulus; the result is identical.
void ModPow(BigNumber& result, const BigNumber& base, uint32_t exponent, const PreparedModulus& prepared);

}  // namespace korvalume
