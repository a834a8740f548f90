// Schoolbook multiplication and long division on 32-bit digits, and Montgomery
// multiplication on 64-bit limbs for odd moduli; no allocation, every buffer sized for the
// largest operands.
#include "updatedata/big_number.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace korvalume {
namespace {

constexpr uint64_t kBase = uint64_t{1} << 32;
__extension__ using Wide = unsigned __int128;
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

void ToLimbs(const BigNumber& number, uint64_t* limbs) {
  for (int i = 0; i < kBigNumberLimbs; ++i)
    limbs[i] = uint64_t{number[2 * i]} | (uint64_t{number[2 * i + 1]} << 32);
}

// -modulus^-1 mod 2^64 for an odd lowest limb, by Newton's iteration: an odd x is its own
// inverse modulo 8, and each step doubles the number of correct low bits.
uint64_t NegatedInverse(uint64_t lowest) {
  uint64_t inverse = lowest;
  for (int i = 0; i < 5; ++i) inverse *= 2u - lowest * inverse;
  return 0u - inverse;
}

// The final step of both: t (below twice the modulus, `top` its carry limb) less the
// modulus when it reaches it.
template <int K>
void SubtractOnce(uint64_t* result, const uint64_t* t, uint64_t top, const uint64_t* modulus) {
  uint64_t difference[K];
  uint64_t borrow = 0;
  for (int j = 0; j < K; ++j) {
    const Wide d = Wide{t[j]} - modulus[j] - borrow;
    difference[j] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1u;
  }
  const bool keep = top == 0 && borrow != 0;
  for (int j = 0; j < K; ++j) result[j] = keep ? t[j] : difference[j];
}

// Montgomery multiplication on 64-bit limbs for an odd modulus: result = a * b / 2^(64 k)
// mod modulus, with a below 2^(64 k) and b below the modulus. Products and reduction are
// interleaved limb by limb, so the running sum never exceeds k + 2 limbs, and no quotient
// is ever estimated. Inlined into a loop over a fixed k, the compiler keeps the running sum
// in registers; that is where a public-key operation spends nearly all of its time.
template <int K>
void MontgomeryMul(uint64_t* result, const uint64_t* a, const uint64_t* b, const uint64_t* modulus,
                   uint64_t negatedInverse) {
  uint64_t t[K + 2] = {};
  for (int i = 0; i < K; ++i) {
    Wide carry = 0;
    for (int j = 0; j < K; ++j) {
      carry += Wide{a[j]} * b[i] + t[j];
      t[j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    carry += t[K];
    t[K] = static_cast<uint64_t>(carry);
    t[K + 1] = static_cast<uint64_t>(carry >> 64);

    const uint64_t factor = t[0] * negatedInverse;
    carry = (Wide{factor} * modulus[0] + t[0]) >> 64;
    for (int j = 1; j < K; ++j) {
      carry += Wide{factor} * modulus[j] + t[j];
      t[j - 1] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    carry += t[K];
    t[K - 1] = static_cast<uint64_t>(carry);
    t[K] = t[K + 1] + static_cast<uint64_t>(carry >> 64);
  }
  // What is left lies below twice the modulus.
  SubtractOnce<K>(result, t, t[K], modulus);
}

// A 192-bit column sum: products of 64-bit limbs are added into it one by one, and the
// lowest limb is taken off when a column is finished.
struct Column {
  Wide low = 0;
  uint64_t high = 0;

  void Add(Wide value) {
    low += value;
    high += low < value ? 1u : 0u;
  }
  uint64_t Take() {
    const auto limb = static_cast<uint64_t>(low);
    low = (low >> 64) | (Wide{high} << 64);
    high = 0;
    return limb;
  }
};

// result = t / 2^(64 k) mod modulus for t (2 k limbs) below 2^(64 k) times the modulus. The
// sum is formed column by column: limb i of the reduction factor is fixed once column i is
// summed, and it clears that column. The running sum stays in registers instead of going
// through memory after every product.
template <int K>
void Reduce(uint64_t* result, const uint64_t* t, const uint64_t* modulus, uint64_t negatedInverse) {
  uint64_t factors[K];
  uint64_t out[K];
  Column column;
  for (int i = 0; i < K; ++i) {
    column.Add(t[i]);
    for (int j = 0; j < i; ++j) column.Add(Wide{factors[j]} * modulus[i - j]);
    factors[i] = static_cast<uint64_t>(column.low) * negatedInverse;
    column.Add(Wide{factors[i]} * modulus[0]);
    column.Take();
  }
  for (int i = K; i < 2 * K; ++i) {
    column.Add(t[i]);
    for (int j = i - K + 1; j < K; ++j) column.Add(Wide{factors[j]} * modulus[i - j]);
    out[i - K] = column.Take();
  }
  SubtractOnce<K>(result, out, column.Take(), modulus);
}

// result = a * a / 2^(64 k) mod modulus with a below the modulus. Square and reduction are
// summed in the same columns, each cross product of the square formed once and added twice:
// nearly every product of a public-key operation is a square, and this way it takes about
// three quarters of the multiplications of a general product and no sum goes through memory.
template <int K>
void MontgomerySquare(uint64_t* result, const uint64_t* a, const uint64_t* modulus, uint64_t negatedInverse) {
  uint64_t factors[K];
  uint64_t out[K];
  Column column;
  for (int i = 0; i < 2 * K; ++i) {
    for (int j = std::max(0, i - K + 1); j < i - j; ++j) {
      const Wide cross = Wide{a[j]} * a[i - j];
      column.Add(cross);
      column.Add(cross);
    }
    if (i % 2 == 0 && i / 2 < K) column.Add(Wide{a[i / 2]} * a[i / 2]);
    if (i < K) {
      for (int j = 0; j < i; ++j) column.Add(Wide{factors[j]} * modulus[i - j]);
      factors[i] = static_cast<uint64_t>(column.low) * negatedInverse;
      column.Add(Wide{factors[i]} * modulus[0]);
      column.Take();
    } else {
      for (int j = i - K + 1; j < K; ++j) column.Add(Wide{factors[j]} * modulus[i - j]);
      out[i - K] = column.Take();
    }
  }
  SubtractOnce<K>(result, out, column.Take(), modulus);
}

// base^exponent in Montgomery form, left to right with 2-bit windows; `base` is below
// 2^(64 k) and the result below the modulus, both as plain numbers.
template <int K>
void MontgomeryPow(uint64_t* result, const uint64_t* base, uint32_t exponent,
                   const PreparedModulus& prepared) {
  const uint64_t* modulus = prepared.limbs.data();
  const uint64_t inverse = prepared.negatedInverse;
  const auto window = [exponent](int pair) { return (exponent >> (2 * pair)) & 3u; };
  int pair = 15;
  while (window(pair) == 0) --pair;

  uint64_t powers[4][K];
  MontgomeryMul<K>(powers[1], base, prepared.rSquared.data(), modulus, inverse);
  bool needSquare = false;
  bool needCube = false;
  for (int p = pair; p >= 0; --p) {
    needSquare = needSquare || window(p) >= 2;
    needCube = needCube || window(p) == 3;
  }
  if (needSquare) MontgomerySquare<K>(powers[2], powers[1], modulus, inverse);
  if (needCube) MontgomeryMul<K>(powers[3], powers[2], powers[1], modulus, inverse);

  // Squaring the starting 1 changes nothing, so the top window starts t directly.
  uint64_t t[K];
  std::copy_n(powers[window(pair)], K, t);
  for (--pair; pair >= 0; --pair) {
    MontgomerySquare<K>(t, t, modulus, inverse);
    MontgomerySquare<K>(t, t, modulus, inverse);
    if (window(pair) != 0) MontgomeryMul<K>(t, t, powers[window(pair)], modulus, inverse);
  }
  uint64_t wide[2 * K] = {};
  std::copy_n(t, K, wide);
  Reduce<K>(result, wide, modulus, inverse);
}

using PowFunction = void (*)(uint64_t*, const uint64_t*, uint32_t, const PreparedModulus&);

template <int... Ks>
constexpr std::array<PowFunction, sizeof...(Ks)> MakePowTable(std::integer_sequence<int, Ks...>) {
  return {&MontgomeryPow<Ks + 1>...};
}

// One exponentiation per limb count, so every loop bound is a constant.
constexpr std::array<PowFunction, kBigNumberLimbs> kPowByLimbs =
    MakePowTable(std::make_integer_sequence<int, kBigNumberLimbs>{});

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

PreparedModulus PrepareModulus(const BigNumber& modulus, int modulusDigits) {
  PreparedModulus prepared;
  const int n = ModulusDigits(modulus, modulusDigits);
  prepared.digits = n;
  std::copy_n(modulus.begin(), n, prepared.modulus.begin());
  if (n == 0 || (modulus[0] & 1u) == 0) return prepared;

  const int k = (n + 1) / 2;
  prepared.limbCount = k;
  ToLimbs(prepared.modulus, prepared.limbs.data());
  prepared.negatedInverse = NegatedInverse(prepared.limbs[0]);
  // R = 2^(64 k); R^2 mod n is (R mod n)^2 mod n, which keeps the dividend within 2 n digits.
  uint32_t r[kBigNumberDigits + 1] = {};
  r[2 * k] = 1;
  BigNumber rModulus{};
  Remainder(r, 2 * k + 1, prepared.modulus.data(), n, rModulus.data());
  uint32_t square[2 * kBigNumberDigits];
  Square(rModulus.data(), n, square);
  BigNumber rSquared{};
  Remainder(square, 2 * n, prepared.modulus.data(), n, rSquared.data());
  ToLimbs(rSquared, prepared.rSquared.data());
  return prepared;
}

void ModPow(BigNumber& result, const BigNumber& base, uint32_t exponent, const BigNumber& modulus,
            int modulusDigits) {
  ModPow(result, base, exponent, PrepareModulus(modulus, modulusDigits));
}

void ModPow(BigNumber& result, const BigNumber& base, uint32_t exponent, const PreparedModulus& prepared) {
  const int n = prepared.digits;
  const BigNumber& modulus = prepared.modulus;
  if (n == 0) {
    result.fill(0);
    return;
  }
  if (exponent == 0) {
    BigNumber one{};
    one[0] = 1;
    BigNumber t{};
    Remainder(one.data(), 1, modulus.data(), n, t.data());  // 1 mod n, which is 0 for n = 1
    result = t;
    return;
  }

  if (prepared.limbCount != 0) {
    // The Montgomery form takes any base below 2^(64 k); only a wider one is divided first.
    const int k = prepared.limbCount;
    BigNumber reduced = base;
    if (SignificantDigits(base.data(), kBigNumberDigits) > 2 * k) {
      reduced.fill(0);
      Remainder(base.data(), kBigNumberDigits, modulus.data(), n, reduced.data());
    }
    uint64_t limbs[kBigNumberLimbs];
    ToLimbs(reduced, limbs);
    uint64_t power[kBigNumberLimbs] = {};
    kPowByLimbs[static_cast<size_t>(k - 1)](power, limbs, exponent, prepared);
    result.fill(0);
    for (int i = 0; i < k; ++i) {
      result[2 * i] = static_cast<uint32_t>(power[i]);
      result[2 * i + 1] = static_cast<uint32_t>(power[i] >> 32);
    }
    return;
  }

  // Even moduli take the long division on every product.
  const auto window = [exponent](int pair) { return (exponent >> (2 * pair)) & 3u; };
  int pair = 15;
  while (window(pair) == 0) --pair;
  bool needSquare = false;
  bool needCube = false;
  for (int p = pair; p >= 0; --p) {
    needSquare = needSquare || window(p) >= 2;
    needCube = needCube || window(p) == 3;
  }
  BigNumber powers[4]{};
  Remainder(base.data(), kBigNumberDigits, modulus.data(), n, powers[1].data());
  if (needSquare) MulReduce(powers[2], powers[1], powers[1], modulus, n);
  if (needCube) MulReduce(powers[3], powers[2], powers[1], modulus, n);

  BigNumber t = powers[window(pair)];
  for (--pair; pair >= 0; --pair) {
    MulReduce(t, t, t, modulus, n);
    MulReduce(t, t, t, modulus, n);
    if (window(pair) != 0) MulReduce(t, t, powers[window(pair)], modulus, n);
  }
  result = t;
}

}  // namespace korvalume
