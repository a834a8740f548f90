// Keyed XOR scrambling: a multiply-with-carry key stream seeded from the file name.
#include "updatedata/scramble.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/ascii.h"
#include "framework/log.h"
#include "framework/system.h"
#include "platform/files.h"
#include "updatedata/big_number.h"

namespace korvalume {

namespace {

uint32_t KeySeed(std::string_view key) {
  uint32_t h = 5381;
  for (char raw : key) {
    char c = raw == '\\' ? '/' : raw;
    c = LowerAscii(c);
    // Bytes above 127 count as negative, as a signed char would.
    h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
  }
  return h;
}

// The multipliers of x0 (the newest word) to x3 (the oldest).
constexpr uint32_t kA1 = 5115, kA2 = 1776, kA3 = 1492, kA4 = 2111111111;

// The generator's words and carry, x0 the newest.
struct State {
  uint32_t x0, x1, x2, x3, carry;
};

// One step of the generator: the 64-bit sum's low half is the output and the next x0, its
// high half the next carry.
inline uint32_t Draw(State& s) {
  // Only the x0 term waits for the previous draw; the rest is summed beside it.
  const uint64_t older = uint64_t{kA4} * s.x3 + uint64_t{kA3} * s.x2 + uint64_t{kA2} * s.x1 + s.carry;
  const uint64_t sum = older + uint64_t{kA1} * s.x0;
  s.x3 = s.x2;
  s.x2 = s.x1;
  s.x1 = s.x0;
  s.x0 = static_cast<uint32_t>(sum);
  s.carry = static_cast<uint32_t>(sum >> 32);
  return s.x0;
}

// The state lives in a local: the output bytes may alias anything, so stores through them
// would otherwise force the generator words through memory on every draw.
void ApplyInOrder(State& state, const uint8_t* in, uint8_t* out, size_t size) {
  State s = state;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    const uint32_t w = Draw(s);
    const uint8_t b0 = static_cast<uint8_t>(in[i] ^ w);
    const uint8_t b1 = static_cast<uint8_t>(in[i + 1] ^ (w >> 8));
    const uint8_t b2 = static_cast<uint8_t>(in[i + 2] ^ (w >> 16));
    const uint8_t b3 = static_cast<uint8_t>(in[i + 3] ^ (w >> 24));
    out[i] = b0;
    out[i + 1] = b1;
    out[i + 2] = b2;
    out[i + 3] = b3;
  }
  if (i < size) {
    uint32_t w = Draw(s);
    for (; i < size; ++i, w >>= 8) out[i] = static_cast<uint8_t>(in[i] ^ w);
  }
  state = s;
}

#if defined(__SSE2__)

// Each draw waits for the one before it, so one generator runs at the latency of a multiply
// and an add per four bytes. A lag-r multiply-with-carry generator with base b is the
// multiplicative congruential generator Z -> Z / b modulo m = a4 b^4 + a3 b^3 + a2 b^2 +
// a1 b - 1, where Z = carry + x0 (a1 + a2 b + a3 b^2 + a4 b^3) + x1 (a2 + a3 b + a4 b^2) +
// x2 (a3 + a4 b) + x3 a4 and each output is Z mod b. Multiplying by a power of 1/b mod m
// (which is a1 + a2 b + a3 b^2 + a4 b^3) jumps ahead, so the buffer is cut into segments
// whose generators run side by side in vector lanes.

constexpr int kModulusDigits = 5;
constexpr BigNumber kModulus = {0xFFFFFFFFu, kA1 - 1, kA2, kA3, kA4};
constexpr BigNumber kStepBack = {kA1, kA2, kA3, kA4};  // 1/b mod m

// Two 64-bit lanes per register; four registers keep four independent chains in flight,
// which hides the multiply latency without running out of registers.
constexpr int kVectors = 4;
constexpr int kLanes = 2 * kVectors;
// Words per lane, whose multipliers are worked out once: long enough that the per-segment jumps
// cost little, and eight lanes of it make 256 KiB, so the 1 MiB pieces of a packet need no
// other length.
constexpr uint32_t kLongLane = 8192;
// Multipliers for another lane length cost about as much as scrambling 6 KiB in order, which
// shorter lanes would not win back.
constexpr uint32_t kShortestLane = 512;

// Z of the state. Once the seeding draws are discarded it is below m, except on the fixed
// point Z = m (every output all ones), which the jumps cannot reach and the in-order loop
// serves.
BigNumber Position(const State& s) {
  const uint32_t a[4] = {kA1, kA2, kA3, kA4};
  const uint32_t x[4] = {s.x0, s.x1, s.x2, s.x3};
  BigNumber z{};
  z[0] = s.carry;
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    int d = 0;
    for (; d + i < 4; ++d) {
      const uint64_t t = uint64_t{x[i]} * a[i + d] + z[d] + carry;
      z[d] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    for (; carry != 0 && d < kModulusDigits + 1; ++d) {
      const uint64_t t = uint64_t{z[d]} + carry;
      z[d] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
  }
  return z;
}

bool BelowModulus(const BigNumber& z) {
  for (int d = kBigNumberDigits - 1; d >= 0; --d) {
    if (z[d] != kModulus[d]) return z[d] < kModulus[d];
  }
  return false;
}

// The state four draws after position z: those draws are z's next outputs, and the carry is
// what remains of the following position once the words' terms are taken off. That rest is
// below 2^32, so the low 64 bits suffice.
State StateAfterFour(BigNumber z) {
  uint32_t x[4];
  for (uint32_t& output : x) {
    output = z[0];
    // (z + m * output) / b, exact since m = -1 mod b
    uint64_t carry = 0;
    for (int d = 0; d <= kModulusDigits; ++d) {
      const uint64_t t = uint64_t{kModulus[d]} * output + z[d] + carry;
      z[d] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    for (int d = 0; d < kModulusDigits; ++d) z[d] = z[d + 1];
    z[kModulusDigits] = 0;
  }
  constexpr uint64_t b = uint64_t{1} << 32;
  const uint64_t low = z[0] | uint64_t{z[1]} << 32;
  const uint64_t words =
      x[3] * (kA1 + kA2 * b) + x[2] * (kA2 + kA3 * b) + x[1] * (kA3 + kA4 * b) + x[0] * uint64_t{kA4};
  return State{x[3], x[2], x[1], x[0], static_cast<uint32_t>(low - words)};
}

// Multipliers for lanes of `words` words: to four draws before the second lane's start, and
// from one lane's start to the next one's.
struct Jumps {
  BigNumber first, between;
};

Jumps JumpsFor(uint32_t words) {
  Jumps j;
  ModPow(j.first, kStepBack, words - 4, kModulus, kModulusDigits);
  ModPow(j.between, kStepBack, words, kModulus, kModulusDigits);
  return j;
}

// Lane l covers words [l * words, (l + 1) * words) of the buffer and starts in lanes[l];
// `words` is a multiple of four. On return lanes[kLanes - 1] is the state after the buffer.
void RunLanes(State (&lanes)[kLanes], const uint8_t* in, uint8_t* out, uint32_t words) {
  const size_t laneBytes = size_t{words} * 4;
  const __m128i a1 = _mm_set1_epi64x(kA1), a2 = _mm_set1_epi64x(kA2);
  const __m128i a3 = _mm_set1_epi64x(kA3), a4 = _mm_set1_epi64x(kA4);
  // Only the low half of each 64-bit x is a word; the multiplies ignore the high half, so the
  // sums serve as the next words unmasked.
  __m128i x0[kVectors], x1[kVectors], x2[kVectors], x3[kVectors], c[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    const State& e = lanes[2 * v];
    const State& o = lanes[2 * v + 1];
    x0[v] = _mm_set_epi64x(o.x0, e.x0);
    x1[v] = _mm_set_epi64x(o.x1, e.x1);
    x2[v] = _mm_set_epi64x(o.x2, e.x2);
    x3[v] = _mm_set_epi64x(o.x3, e.x3);
    c[v] = _mm_set_epi64x(o.carry, e.carry);
  }
  for (size_t i = 0; i < laneBytes; i += 16) {
    for (int v = 0; v < kVectors; ++v) {
      __m128i t[4];
      for (__m128i& sum : t) {
        const __m128i older = _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(x3[v], a4), _mm_mul_epu32(x2[v], a3)),
                                            _mm_add_epi64(_mm_mul_epu32(x1[v], a2), c[v]));
        sum = _mm_add_epi64(older, _mm_mul_epu32(x0[v], a1));
        c[v] = _mm_srli_epi64(sum, 32);
        x3[v] = x2[v];
        x2[v] = x1[v];
        x1[v] = x0[v];
        x0[v] = sum;
      }
      // Four draws of two lanes become sixteen bytes of each lane, lowest byte first.
      const __m128i even = _mm_unpacklo_epi64(_mm_unpacklo_epi32(t[0], t[1]), _mm_unpacklo_epi32(t[2], t[3]));
      const __m128i odd = _mm_unpacklo_epi64(_mm_unpackhi_epi32(t[0], t[1]), _mm_unpackhi_epi32(t[2], t[3]));
      const size_t e = 2 * v * laneBytes + i;
      const size_t o = e + laneBytes;
      const __m128i inE = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + e));
      const __m128i inO = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + o));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + e), _mm_xor_si128(inE, even));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_xor_si128(inO, odd));
    }
  }
  alignas(16) uint64_t w[5][2];
  const int v = kVectors - 1;
  _mm_store_si128(reinterpret_cast<__m128i*>(w[0]), x0[v]);
  _mm_store_si128(reinterpret_cast<__m128i*>(w[1]), x1[v]);
  _mm_store_si128(reinterpret_cast<__m128i*>(w[2]), x2[v]);
  _mm_store_si128(reinterpret_cast<__m128i*>(w[3]), x3[v]);
  _mm_store_si128(reinterpret_cast<__m128i*>(w[4]), c[v]);
  lanes[kLanes - 1] =
      State{static_cast<uint32_t>(w[0][1]), static_cast<uint32_t>(w[1][1]), static_cast<uint32_t>(w[2][1]),
            static_cast<uint32_t>(w[3][1]), static_cast<uint32_t>(w[4][1])};
}

// Applies the stream to a leading part of the buffer in lanes; returns its length, a multiple
// of four.
size_t ApplyInLanes(State& state, const uint8_t* in, uint8_t* out, size_t size) {
  static const Jumps longJumps = JumpsFor(kLongLane);
  size_t done = 0;
  for (;;) {
    const size_t laneWords = std::min<size_t>(kLongLane, (size - done) / (kLanes * 16) * 4);
    if (laneWords < kShortestLane) break;
    const BigNumber start = Position(state);
    if (!BelowModulus(start)) break;
    const uint32_t words = static_cast<uint32_t>(laneWords);
    const Jumps shortJumps = words == kLongLane ? Jumps{} : JumpsFor(words);
    const Jumps& jumps = words == kLongLane ? longJumps : shortJumps;
    State lanes[kLanes];
    lanes[0] = state;
    BigNumber z;
    ModMul(z, jumps.first, start, kModulus, kModulusDigits);
    for (int l = 1; l < kLanes; ++l) {
      lanes[l] = StateAfterFour(z);
      if (l + 1 < kLanes) ModMul(z, jumps.between, z, kModulus, kModulusDigits);
    }
    RunLanes(lanes, in + done, out + done, words);
    state = lanes[kLanes - 1];
    done += size_t{kLanes} * laneWords * 4;
  }
  return done;
}

#else

size_t ApplyInLanes(State&, const uint8_t*, uint8_t*, size_t) { return 0; }

#endif

}  // namespace

ScrambleStream::ScrambleStream(std::string_view key) {
  uint32_t s = KeySeed(key);
  uint32_t* words[5] = {&x0_, &x1_, &x2_, &x3_, &carry_};
  for (uint32_t* w : words) {
    s = s * 29943829u - 1u;
    *w = s;
  }
  for (int i = 0; i < 19; ++i) Next();
}

uint32_t ScrambleStream::Next() {
  State s{x0_, x1_, x2_, x3_, carry_};
  const uint32_t w = Draw(s);
  x0_ = s.x0;
  x1_ = s.x1;
  x2_ = s.x2;
  x3_ = s.x3;
  carry_ = s.carry;
  return w;
}

void ScrambleStream::Apply(const uint8_t* in, uint8_t* out, size_t size) {
  State s{x0_, x1_, x2_, x3_, carry_};
  const size_t done = ApplyInLanes(s, in, out, size);
  ApplyInOrder(s, in + done, out + done, size - done);
  x0_ = s.x0;
  x1_ = s.x1;
  x2_ = s.x2;
  x3_ = s.x3;
  carry_ = s.carry;
}

void Scramble(std::string_view key, uint8_t* data, size_t size) {
  if (size == 0) return;
  ScrambleStream stream(key);
  stream.Apply(data, data, size);
}

namespace {

// A shared library keeps its kind under a version: "libfoo.so", "libfoo.so.1", "libfoo.so.1.2".
bool IsSharedLibraryName(std::string_view name) {
  size_t end = name.size();
  for (;;) {
    const size_t dot = name.rfind('.', end == 0 ? 0 : end - 1);
    if (dot == std::string_view::npos || dot + 1 == end) return false;
    const std::string_view part = name.substr(dot + 1, end - dot - 1);
    if (EqualsNoCaseAscii(part, "so")) return true;
    if (part.find_first_not_of("0123456789") != std::string_view::npos || dot == 0) return false;
    end = dot;
  }
}

}  // namespace

bool IsScrambledName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot);
  // What the system's loader or shell reads must lie plain on disk, on every system alike, so
  // that the release tool and every updater agree on a file's installed form.
  for (std::string_view plain : {".exe", ".dll", ".icns", ".plist", ".dylib", ".sh"}) {
    if (EqualsNoCaseAscii(extension, plain)) return false;
  }
  return !IsSharedLibraryName(name);
}

std::optional<std::vector<uint8_t>> ReadScrambledFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!System::Load(path, bytes)) return std::nullopt;
  Scramble(path, bytes);
  return bytes;
}

bool WriteScrambledFile(const std::vector<uint8_t>& data, const std::string& path) {
  std::vector<uint8_t> copy = data;
  Scramble(path, copy);
  platform::FileSaver file(path);
  if (!file) {
    LogError("could not write config file:");
    return false;
  }
  return file.Write(copy.data(), copy.size()) && file.Commit();
}

}  // namespace korvalume
