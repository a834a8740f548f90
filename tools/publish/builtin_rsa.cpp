// RSA on the updater's own fixed-size big numbers. Only the publisher runs this, on its own
// machine, so plain square-and-multiply is enough: no blinding, no constant-time care.
#include "builtin_rsa.h"

#include <algorithm>
#include <array>
#include <bit>
#include <random>

#include "framework/text.h"
#include "updatedata/big_number.h"

namespace korvalume::publish {
namespace {

constexpr uint32_t kExponent = 65537;
// Miller-Rabin rounds per prime; a composite passes one round with a chance below 1/4.
constexpr int kRounds = 24;

BigNumber FromBytes(const std::vector<uint8_t>& bigEndian) {
  return BigNumberFromBigEndian(bigEndian.data(), bigEndian.size());
}

std::vector<uint8_t> ToBytes(const BigNumber& number) {
  uint8_t little[kBigNumberBytes];
  BigNumberToLittleEndian(number, little);
  std::vector<uint8_t> out(std::rbegin(little), std::rend(little));
  const auto first = std::find_if(out.begin(), out.end(), [](uint8_t b) { return b != 0; });
  out.erase(out.begin(), first);
  return out;
}

int Digits(const BigNumber& number) {
  int count = kBigNumberDigits;
  while (count > 0 && number[static_cast<size_t>(count - 1)] == 0) --count;
  return count;
}

uint32_t ModSmall(const BigNumber& number, uint32_t divisor) {
  uint64_t rest = 0;
  for (int i = kBigNumberDigits - 1; i >= 0; --i)
    rest = ((rest << 32) | number[static_cast<size_t>(i)]) % divisor;
  return static_cast<uint32_t>(rest);
}

uint32_t PowSmall(uint64_t base, uint32_t exponent, uint32_t modulus) {
  uint64_t result = 1;
  base %= modulus;
  for (; exponent != 0; exponent >>= 1) {
    if ((exponent & 1) != 0) result = result * base % modulus;
    base = base * base % modulus;
  }
  return static_cast<uint32_t>(result);
}

// base^exponent mod modulus for a base below the modulus, by square-and-multiply.
BigNumber PowMod(const BigNumber& base, const BigNumber& exponent, const BigNumber& modulus) {
  const int digits = Digits(modulus);
  BigNumber result{};
  result[0] = 1;
  int top = kBigNumberDigits * 32 - 1;
  while (top >= 0 && ((exponent[static_cast<size_t>(top / 32)] >> (top % 32)) & 1u) == 0) --top;
  for (int bit = top; bit >= 0; --bit) {
    ModMul(result, result, result, modulus, digits);
    if (((exponent[static_cast<size_t>(bit / 32)] >> (bit % 32)) & 1u) != 0) {
      ModMul(result, result, base, modulus, digits);
    }
  }
  return result;
}

// The product of two numbers of at most 16 digits each.
BigNumber Multiply(const BigNumber& a, const BigNumber& b) {
  BigNumber product{};
  constexpr int kHalf = kBigNumberDigits / 2;
  for (int i = 0; i < kHalf; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < kHalf; ++j) {
      const auto at = static_cast<size_t>(i + j);
      const uint64_t t =
          uint64_t{a[static_cast<size_t>(i)]} * b[static_cast<size_t>(j)] + product[at] + carry;
      product[at] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    product[static_cast<size_t>(i + kHalf)] = static_cast<uint32_t>(carry);
  }
  return product;
}

// e^-1 mod m for the prime exponent e: with k = -m^-1 mod e, k * m + 1 is a multiple of e
// and its e-th part is the inverse. Nothing when e divides m.
std::optional<BigNumber> InverseOfExponent(const BigNumber& m) {
  const uint32_t rest = ModSmall(m, kExponent);
  if (rest == 0) return std::nullopt;
  const uint64_t k = kExponent - PowSmall(rest, kExponent - 2, kExponent);
  // k * m + 1 needs one digit more than m; the quotient fits again.
  std::array<uint32_t, kBigNumberDigits + 1> wide{};
  uint64_t carry = 1;
  for (size_t i = 0; i < m.size(); ++i) {
    const uint64_t t = k * m[i] + carry;
    wide[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  wide[m.size()] = static_cast<uint32_t>(carry);
  BigNumber quotient{};
  uint64_t remainder = 0;
  for (size_t i = wide.size(); i-- > 0;) {
    const uint64_t t = (remainder << 32) | wide[i];
    if (i < quotient.size()) quotient[i] = static_cast<uint32_t>(t / kExponent);
    remainder = t % kExponent;
  }
  return quotient;
}

class Random {
 public:
  // The standard library's device is the system's cryptographic source on both systems the
  // tool is built for (getrandom on Linux, the RtlGenRandom behind rand_s on Windows).
  uint32_t Next() { return device_(); }

 private:
  std::random_device device_;
};

constexpr std::array<uint16_t, 24> kSmallPrimes = {3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
                                                   43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};

bool ProbablyPrime(const BigNumber& n, int digits, Random& random) {
  for (uint16_t small : kSmallPrimes) {
    if (ModSmall(n, small) == 0) return false;
  }
  BigNumber minusOne = n;
  minusOne[0] -= 1;  // n is odd
  int shift = 0;
  while (((minusOne[static_cast<size_t>(shift / 32)] >> (shift % 32)) & 1u) == 0) ++shift;
  BigNumber odd{};
  for (int bit = shift; bit < digits * 32; ++bit) {
    if (((minusOne[static_cast<size_t>(bit / 32)] >> (bit % 32)) & 1u) != 0) {
      odd[static_cast<size_t>((bit - shift) / 32)] |= 1u << ((bit - shift) % 32);
    }
  }
  BigNumber one{};
  one[0] = 1;
  for (int round = 0; round < kRounds; ++round) {
    // A base below n: n has its top two bits set, the base not.
    BigNumber base{};
    for (int i = 0; i < digits; ++i) base[static_cast<size_t>(i)] = random.Next();
    base[static_cast<size_t>(digits - 1)] &= 0x3FFFFFFFu;
    if (Digits(base) == 0 || base == one) base[0] = 2;
    BigNumber x = PowMod(base, odd, n);
    if (x == one || x == minusOne) continue;
    bool witness = true;
    for (int i = 1; i < shift && witness; ++i) {
      ModMul(x, x, x, n, digits);
      if (x == minusOne) witness = false;
      if (x == one) break;
    }
    if (witness) return false;
  }
  return true;
}

// A prime of digits * 32 bits whose top two bits are set (so two of them give a product of
// exactly twice the bits) and for which p - 1 and the exponent share no factor.
BigNumber RandomPrime(int digits, Random& random) {
  for (;;) {
    BigNumber candidate{};
    for (int i = 0; i < digits; ++i) candidate[static_cast<size_t>(i)] = random.Next();
    candidate[static_cast<size_t>(digits - 1)] |= 0xC0000000u;
    candidate[0] |= 1u;
    if (ModSmall(candidate, kExponent) == 1) continue;
    if (ProbablyPrime(candidate, digits, random)) return candidate;
  }
}

// DER: a tag, its length and the contents.
void AppendTlv(std::string& out, uint8_t tag, const std::string& contents) {
  out += static_cast<char>(tag);
  const size_t size = contents.size();
  if (size < 0x80) {
    out += static_cast<char>(size);
  } else if (size <= 0xFF) {
    out += '\x81';
    out += static_cast<char>(size);
  } else {
    out += '\x82';
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  }
  out += contents;
}

void AppendInteger(std::string& out, const std::vector<uint8_t>& bigEndian) {
  std::string contents;
  // A set top bit would make the number negative; zero is one zero byte.
  if (bigEndian.empty() || (bigEndian.front() & 0x80) != 0) contents += '\0';
  contents.append(bigEndian.begin(), bigEndian.end());
  AppendTlv(out, 0x02, contents);
}

const std::string kRsaAlgorithm("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 15);

class DerReader {
 public:
  DerReader(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}

  // The next element, which must carry `tag`; its contents become `inner`.
  bool Next(uint8_t tag, DerReader& inner) {
    if (end_ - at_ < 2 || *at_ != tag) return false;
    size_t size = at_[1];
    at_ += 2;
    if (size >= 0x80) {
      const size_t count = size & 0x7F;
      if (count == 0 || count > 3 || static_cast<size_t>(end_ - at_) < count) return false;
      size = 0;
      for (size_t i = 0; i < count; ++i) size = (size << 8) | *at_++;
    }
    if (static_cast<size_t>(end_ - at_) < size) return false;
    inner = DerReader(at_, at_ + size);
    at_ += size;
    return true;
  }

  // A non-negative integer as big-endian bytes without leading zeros.
  bool Integer(std::vector<uint8_t>& value) {
    DerReader contents(nullptr, nullptr);
    if (!Next(0x02, contents) || contents.at_ == contents.end_ || (*contents.at_ & 0x80) != 0) return false;
    const uint8_t* first = contents.at_;
    while (first != contents.end_ && *first == 0) ++first;
    value.assign(first, contents.end_);
    return true;
  }

  bool Rest(const std::string& expected) const {
    return static_cast<size_t>(end_ - at_) >= expected.size() &&
           std::equal(expected.begin(), expected.end(), at_,
                      [](char wanted, uint8_t byte) { return static_cast<uint8_t>(wanted) == byte; });
  }

  const uint8_t* at_;
  const uint8_t* end_;
};

bool ReadRsaPrivateKey(DerReader outer, RsaKey& key) {
  DerReader fields(nullptr, nullptr);
  std::vector<uint8_t> version;
  return outer.Next(0x30, fields) && fields.Integer(version) && version.empty() && fields.Integer(key.n) &&
         fields.Integer(key.e) && fields.Integer(key.d) && fields.Integer(key.p) && fields.Integer(key.q) &&
         fields.Integer(key.dp) && fields.Integer(key.dq) && fields.Integer(key.qinv);
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int held = 0;
  bool padded = false;
  for (char c : text) {
    uint32_t value;
    if (c >= 'A' && c <= 'Z') {
      value = static_cast<uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      value = static_cast<uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      value = static_cast<uint32_t>(c - '0' + 52);
    } else if (c == '+' || c == '/') {
      value = c == '+' ? 62u : 63u;
    } else if (c == '=') {
      padded = true;
      continue;
    } else if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      continue;
    } else {
      return std::nullopt;
    }
    if (padded) return std::nullopt;
    bits = (bits << 6) | value;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  return out;
}

}  // namespace

std::optional<RsaKey> GenerateRsaKey(int bits) {
  if (bits <= 0 || bits % 64 != 0 || bits > kBigNumberDigits * 32) return std::nullopt;
  try {
    Random random;
    const int half = bits / 64;
    BigNumber p = RandomPrime(half, random);
    BigNumber q = RandomPrime(half, random);
    while (q == p) q = RandomPrime(half, random);
    // The larger prime first, as other tools store them, so q^-1 mod p needs no reduction.
    if (std::lexicographical_compare(p.rbegin(), p.rend(), q.rbegin(), q.rend())) std::swap(p, q);
    BigNumber pMinusOne = p;
    pMinusOne[0] -= 1;
    BigNumber qMinusOne = q;
    qMinusOne[0] -= 1;
    const std::optional<BigNumber> d = InverseOfExponent(Multiply(pMinusOne, qMinusOne));
    const std::optional<BigNumber> dp = InverseOfExponent(pMinusOne);
    const std::optional<BigNumber> dq = InverseOfExponent(qMinusOne);
    if (!d || !dp || !dq) return std::nullopt;
    BigNumber pMinusTwo = p;
    pMinusTwo[0] -= 2;
    RsaKey key;
    key.n = ToBytes(Multiply(p, q));
    key.e = {0x01, 0x00, 0x01};
    key.d = ToBytes(*d);
    key.p = ToBytes(p);
    key.q = ToBytes(q);
    key.dp = ToBytes(*dp);
    key.dq = ToBytes(*dq);
    key.qinv = ToBytes(PowMod(q, pMinusTwo, p));
    return key;
  } catch (...) {
    // The random device could not be opened or read.
    return std::nullopt;
  }
}

std::string RsaKeyPem(const RsaKey& key) {
  std::string numbers;
  AppendInteger(numbers, {});
  for (const auto* number : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv}) {
    AppendInteger(numbers, *number);
  }
  std::string rsaKey;
  AppendTlv(rsaKey, 0x30, numbers);
  std::string info;
  AppendInteger(info, {});
  info += kRsaAlgorithm;
  AppendTlv(info, 0x04, rsaKey);
  std::string der;
  AppendTlv(der, 0x30, info);
  const std::string base64 = Base64Encode(reinterpret_cast<const uint8_t*>(der.data()), der.size());
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
  pem += "-----END PRIVATE KEY-----\n";
  return pem;
}

std::optional<RsaKey> ReadRsaKeyPem(const std::vector<uint8_t>& pem, std::string& error) {
  error = "not a readable PEM private key";
  const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  struct Kind {
    std::string_view begin, end;
    bool wrapped;
  };
  for (const Kind kind : {Kind{"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", true},
                          Kind{"-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", false}}) {
    const size_t begin = text.find(kind.begin);
    if (begin == std::string_view::npos) continue;
    const size_t body = begin + kind.begin.size();
    const size_t end = text.find(kind.end, body);
    if (end == std::string_view::npos) return std::nullopt;
    // An encrypted key carries header lines, which are no Base64 and fail here.
    const std::optional<std::vector<uint8_t>> der = Base64Decode(text.substr(body, end - body));
    if (!der) return std::nullopt;
    DerReader reader(der->data(), der->data() + der->size());
    RsaKey key;
    if (kind.wrapped) {
      DerReader info(nullptr, nullptr);
      DerReader algorithm(nullptr, nullptr);
      DerReader wrapped(nullptr, nullptr);
      std::vector<uint8_t> version;
      if (!reader.Next(0x30, info) || !info.Integer(version) || !version.empty()) return std::nullopt;
      if (!info.Rest(kRsaAlgorithm)) {
        error = "not an RSA key";
        return std::nullopt;
      }
      if (!info.Next(0x30, algorithm) || !info.Next(0x04, wrapped) || !ReadRsaPrivateKey(wrapped, key)) {
        return std::nullopt;
      }
    } else if (!ReadRsaPrivateKey(reader, key)) {
      return std::nullopt;
    }
    error.clear();
    return key;
  }
  return std::nullopt;
}

void RsaPrivateBlock(const RsaKey& key, const uint8_t* block, size_t size, uint8_t out[128]) {
  const BigNumber message = BigNumberFromLittleEndian(block, size);
  BigNumberToLittleEndian(PowMod(message, FromBytes(key.d), FromBytes(key.n)), out);
}

}  // namespace korvalume::publish
