// Schoolbook multiplication, long division and Montgomery reduction on 32-bit digits with
// 64-bit intermediates; no allocation, every buffer sized for the largest operands.
#include "updatedata/big_number.h"

#include <algorithm>
#include <bit>

namespace korvalume {
namespace {

constexpr uint64_t kBase = uint64_t{1} << 32;
// A product of two full numbers, plus the digit that normalization shifts in.
constexpr int kMaxWide = 2 * kBigNumberDigits + 1;

// Number of digits below the highest non-zero one (0 for a zero number).
int SignificantDigits(const uint32_t* digits, int count) {
  while (count > 0 && digits[count - 1] == 0) --count;
  return count;
}

// remainder (n digits) = u (m digits) mod v (n digits, v[n - 1] != 0, m <= 2 * 32).
// Long division with normalized divisor: each quotient digit is estimated from the top
// two remainder digits and corrected at most twice before the multiply-and-subtract,
// and once more by adding back when the subtraction went negative.
void Remainder(const uint32_t* u, int m, const uint32_t* v, int n, uint32_t* remainder) {
  std::fill(remainder, remainder + n, 0u);
  m = SignificantDigits(u, m);
  if (m < n) {
    std::copy(u, u + m, remainder);
    return;
  }
  if (n == 1) {
    uint64_t rest = 0;
    for (int j = m - 1; j >= 0; --j) rest = ((rest << 32) | u[j]) % v[0];
    remainder[0] = static_cast<uint32_t>(rest);
    return;
  }

  const int shift = std::countl_zero(v[n - 1]);
  uint32_t vn[kBigNumberDigits] = {};
  uint32_t un[kMaxWide] = {};
  if (shift == 0) {
    std::copy(v, v + n, vn);
    std::copy(u, u + m, un);
    un[m] = 0;
  } else {
    for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << shift) | (v[i - 1] >> (32 - shift));
    vn[0] = v[0] << shift;
    un[m] = u[m - 1] >> (32 - shift);
    for (int i = m - 1; i > 0; --i) un[i] = (u[i] << shift) | (u[i - 1] >> (32 - shift));
    un[0] = u[0] << shift;
  }

  for (int j = m - n; j >= 0; --j) {
    const uint64_t top = (uint64_t{un[j + n]} << 32) | un[j + n - 1];
    uint64_t qhat = top / vn[n - 1];
    uint64_t rhat = top % vn[n - 1];
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }

    // The carry stays below 2^32: qhat * vn[i] + carry never exceeds 2^64 - 2^32.
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t product = qhat * vn[i] + carry;
      const auto low = static_cast<uint32_t>(product);
      const uint32_t digit = un[i + j];
      un[i + j] = digit - low;
      carry = (product >> 32) + (digit < low ? 1u : 0u);
    }
    const uint32_t topDigit = un[j + n];
    un[j + n] = topDigit - static_cast<uint32_t>(carry);

    if (carry > topDigit) {
      // The estimate was one too large: add the divisor back once.
      uint64_t carry = 0;
      for (int i = 0; i < n; ++i) {
        const uint64_t sum = uint64_t{un[i + j]} + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
      }
      un[j + n] = static_cast<uint32_t>(un[j + n] + carry);
    }
  }

  if (shift == 0) {
    std::copy(un, un + n, remainder);
  } else {
    for (int i = 0; i < n - 1; ++i) remainder[i] = (un[i] >> shift) | (un[i + 1] << (32 - shift));
    remainder[n - 1] = un[n - 1] >> shift;
  }
}

// The modulus as used: its low `digits` digits with the zero top digits dropped.
int ModulusDigits(const BigNumber& modulus, int digits) {
  return SignificantDigits(modulus.data(), std::clamp(digits, 1, kBigNumberDigits));
}

// The 2n-digit product of a and b (n digits each).
void Multiply(const uint32_t* a, const uint32_t* b, int n, uint32_t* product) {
  std::fill(product, product + 2 * n, 0u);
  for (int i = 0; i < n; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < n; ++j) {
      const uint64_t t = uint64_t{a[i]} * b[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    product[i + n] = static_cast<uint32_t>(carry);
  }
}

// The 2n-digit square of a: each cross product is formed once and doubled, which saves
// almost half the digit products of a general multiplication.
void Square(const uint32_t* a, int n, uint32_t* product) {
  std::fill(product, product + 2 * n, 0u);
  for (int i = 0; i < n; ++i) {
    uint64_t carry = 0;
    for (int j = i + 1; j < n; ++j) {
      const uint64_t t = uint64_t{a[i]} * a[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    product[i + n] = static_cast<uint32_t>(carry);
  }
  uint32_t shiftedOut = 0;
  for (int k = 0; k < 2 * n; ++k) {
    const uint32_t digit = product[k];
    product[k] = (digit << 1) | shiftedOut;
    shiftedOut = digit >> 31;
  }
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t square = uint64_t{a[i]} * a[i];
    const uint64_t low = uint64_t{product[2 * i]} + (square & 0xFFFFFFFFu) + carry;
    product[2 * i] = static_cast<uint32_t>(low);
    const uint64_t high = uint64_t{product[2 * i + 1]} + (square >> 32) + (low >> 32);
    product[2 * i + 1] = static_cast<uint32_t>(high);
    carry = high >> 32;
  }
}

// result = a * b mod modulus with a and b below the modulus (n significant digits).
void MulReduce(BigNumber& result, const BigNumber& a, const BigNumber& b, const BigNumber& modulus, int n) {
  uint32_t product[2 * kBigNumberDigits];
  if (&a == &b) {
    Square(a.data(), n, product);
  } else {
    Multiply(a.data(), b.data(), n, product);
  }
  BigNumber reduced{};
  Remainder(product, 2 * n, modulus.data(), n, reduced.data());
  result = reduced;
}

// -modulus^-1 mod 2^32 for an odd lowest digit, by Newton's iteration: an odd x is its own
// inverse modulo 8, and each step doubles the number of correct low bits.
uint32_t NegatedInverse(uint32_t lowest) {
  uint32_t inverse = lowest;
  for (int i = 0; i < 4; ++i) inverse *= 2u - lowest * inverse;
  return 0u - inverse;
}

// Multiplication in Montgomery form for an odd modulus: result = a * b / 2^(32 n) mod
// modulus, with a and b below the modulus. Each reduction step clears the lowest digit by
// adding a multiple of the modulus, which needs no quotient estimate and no division.
void MontgomeryMul(BigNumber& result, const BigNumber& a, const BigNumber& b, const BigNumber& modulus, int n,
                   uint32_t negatedInverse) {
  uint32_t t[2 * kBigNumberDigits + 1];
  if (&a == &b) {
    Square(a.data(), n, t);
  } else {
    Multiply(a.data(), b.data(), n, t);
  }
  t[2 * n] = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t factor = t[i] * negatedInverse;
    uint64_t carry = 0;
    for (int j = 0; j < n; ++j) {
      const uint64_t sum = uint64_t{factor} * modulus[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint32_t>(sum);
      carry = sum >> 32;
    }
    for (int k = i + n; carry != 0 && k <= 2 * n; ++k) {
      const uint64_t sum = uint64_t{t[k]} + carry;
      t[k] = static_cast<uint32_t>(sum);
      carry = sum >> 32;
    }
  }
  // What is left, t / 2^(32 n), lies below twice the modulus.
  const uint32_t* high = t + n;
  bool atLeastModulus = high[n] != 0;
  if (!atLeastModulus) {
    int i = n - 1;
    while (i >= 0 && high[i] == modulus[i]) --i;
    atLeastModulus = i < 0 || high[i] > modulus[i];
  }
  BigNumber out{};
  uint64_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t subtrahend = (atLeastModulus ? uint64_t{modulus[i]} : 0) + borrow;
    out[i] = static_cast<uint32_t>(uint64_t{high[i]} - subtrahend);
    borrow = uint64_t{high[i]} < subtrahend ? 1 : 0;
  }
  result = out;
}

}  // namespace

BigNumber BigNumberFromLittleEndian(const uint8_t* bytes, size_t length) {
  BigNumber number{};
  const size_t count = std::min<size_t>(length, kBigNumberBytes);
  for (size_t i = 0; i < count; ++i) number[i / 4] |= uint32_t{bytes[i]} << (8 * (i % 4));
  return number;
}

BigNumber BigNumberFromBigEndian(const uint8_t* bytes, size_t length) {
  BigNumber number{};
  const size_t count = std::min<size_t>(length, kBigNumberBytes);
  for (size_t i = 0; i < count; ++i) number[i / 4] |= uint32_t{bytes[length - 1 - i]} << (8 * (i % 4));
  return number;
}

void BigNumberToLittleEndian(const BigNumber& number, uint8_t* out) {
  for (int i = 0; i < kBigNumberBytes; ++i) out[i] = static_cast<uint8_t>(number[i / 4] >> (8 * (i % 4)));
}

void ModMul(BigNumber& result, const BigNumber& a, const BigNumber& b, const BigNumber& modulus, int digits) {
  digits = std::clamp(digits, 1, kBigNumberDigits);
  const int n = ModulusDigits(modulus, digits);
  if (n == 0) {
    result.fill(0);
    return;
  }
  BigNumber ra{};
  BigNumber rb{};
  Remainder(a.data(), digits, modulus.data(), n, ra.data());
  Remainder(b.data(), digits, modulus.data(), n, rb.data());
  MulReduce(result, ra, rb, modulus, n);
}

void ModPow(BigNumber& result, const BigNumber& base, uint32_t exponent, const BigNumber& modulus,
            int modulusDigits) {
  const int n = ModulusDigits(modulus, modulusDigits);
  if (n == 0) {
    result.fill(0);
    return;
  }

  const auto window = [exponent](int pair) { return (exponent >> (2 * pair)) & 3u; };
  int pair = 15;
  while (pair >= 0 && window(pair) == 0) --pair;
  bool needSquare = false;
  bool needCube = false;
  for (int p = pair; p >= 0; --p) {
    needSquare = needSquare || window(p) >= 2;
    needCube = needCube || window(p) == 3;
  }

  BigNumber powers[4]{};
  Remainder(base.data(), kBigNumberDigits, modulus.data(), n, powers[1].data());

  BigNumber t{};
  if (pair < 0) {
    BigNumber one{};
    one[0] = 1;
    Remainder(one.data(), 1, modulus.data(), n, t.data());  // 1 mod n, which is 0 for n = 1
    result = t;
    return;
  }

  // RSA moduli are odd, and for them the powers are taken in Montgomery form: the base is
  // scaled by 2^(32 n) once, every product is reduced without division, and the result is
  // scaled back at the end. Other moduli take the long division on every product.
  const bool montgomery = (modulus[0] & 1u) != 0;
  const uint32_t negatedInverse = montgomery ? NegatedInverse(modulus[0]) : 0;
  const auto mul = [&](BigNumber& out, const BigNumber& a, const BigNumber& b) {
    if (montgomery) {
      MontgomeryMul(out, a, b, modulus, n, negatedInverse);
    } else {
      MulReduce(out, a, b, modulus, n);
    }
  };
  if (montgomery) {
    uint32_t scaled[2 * kBigNumberDigits] = {};
    std::copy(powers[1].begin(), powers[1].begin() + n, scaled + n);
    Remainder(scaled, 2 * n, modulus.data(), n, powers[1].data());
  }
  if (needSquare) mul(powers[2], powers[1], powers[1]);
  if (needCube) mul(powers[3], powers[2], powers[1]);

  // Squaring the starting 1 changes nothing, so the top window starts t directly.
  t = powers[window(pair)];
  for (--pair; pair >= 0; --pair) {
    mul(t, t, t);
    mul(t, t, t);
    if (window(pair) != 0) mul(t, t, powers[window(pair)]);
  }
  if (montgomery) {
    BigNumber one{};
    one[0] = 1;
    MontgomeryMul(t, t, one, modulus, n, negatedInverse);
  }
  result = t;
}

}  // namespace korvalume
