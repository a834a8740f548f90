// Keyed XOR scrambling: a multiply-with-carry key stream seeded from the file name.
#include "updatedata/scramble.h"

#include <algorithm>

#include "framework/ascii.h"
#include "framework/log.h"
#include "framework/system.h"
#include "platform/files.h"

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

// One step of the generator: the 64-bit sum's low half is the output and the next x0, its
// high half the next carry.
inline uint32_t Draw(uint32_t& x0, uint32_t& x1, uint32_t& x2, uint32_t& x3, uint32_t& carry) {
  // Only the x0 term waits for the previous draw; the rest is summed beside it.
  const uint64_t older = 2111111111ull * x3 + 1492ull * x2 + 1776ull * x1 + carry;
  const uint64_t sum = older + 5115ull * x0;
  x3 = x2;
  x2 = x1;
  x1 = x0;
  x0 = static_cast<uint32_t>(sum);
  carry = static_cast<uint32_t>(sum >> 32);
  return x0;
}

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

uint32_t ScrambleStream::Next() { return Draw(x0_, x1_, x2_, x3_, carry_); }

void ScrambleStream::Apply(const uint8_t* in, uint8_t* out, size_t size) {
  // The state lives in locals: the output bytes may alias anything, so stores through them
  // would otherwise force the generator words through memory on every draw.
  uint32_t x0 = x0_, x1 = x1_, x2 = x2_, x3 = x3_, carry = carry_;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    const uint32_t w = Draw(x0, x1, x2, x3, carry);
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
    uint32_t w = Draw(x0, x1, x2, x3, carry);
    for (; i < size; ++i, w >>= 8) out[i] = static_cast<uint8_t>(in[i] ^ w);
  }
  x0_ = x0;
  x1_ = x1;
  x2_ = x2;
  x3_ = x3;
  carry_ = carry;
}

void Scramble(std::string_view key, uint8_t* data, size_t size) {
  if (size == 0) return;
  ScrambleStream stream(key);
  stream.Apply(data, data, size);
}

bool IsScrambledName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot);
  for (std::string_view plain : {".exe", ".dll", ".icns", ".plist", ".dylib"}) {
    if (EqualsNoCaseAscii(extension, plain)) return false;
  }
  return true;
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
