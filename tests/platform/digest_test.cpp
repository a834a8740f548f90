// Digests against published known-answer vectors (FIPS 180-2, RFC 1321).
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Puts the high nibble first and keeps leading zeros, so byte 0x0a becomes "0a" and the text lines
// up with the lowercase vectors below.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

struct Vector {
  const char* input;
  const char* sha256;
  const char* md5;
};

// Wrong padding or block handling shows up in the empty and the two-block inputs.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "900150983cd24fb0d6963f7d28e17f72"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "8215ef0796a20bcaaae116d3876c664a"},
};

TEST(Digest, KnownAnswers) {
  for (const Vector& v : kVectors) {
    std::string in = v.input;
    auto sha = korvalume::platform::Sha256(in.data(), in.size());
    auto md5 = korvalume::platform::Md5(in.data(), in.size());
    EXPECT_EQ(Hex(sha.data(), sha.size()), v.sha256) << '"' << in << '"';
    EXPECT_EQ(Hex(md5.data(), md5.size()), v.md5) << '"' << in << '"';
  }
}

TEST(Digest, PiecewiseEqualsWhole) {
  std::string in(10000, 'x');
  // The cast wraps modulo 256, so the pattern repeats after 256 bytes while neighbouring 64-byte
  // blocks differ.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 7);
  korvalume::platform::Digest d(korvalume::platform::DigestKind::Sha256);
  // SHA-256 works on 64-byte blocks and 333 is 5 * 64 + 13, so pieces end inside a block and the
  // remainder must carry over into the next call. The last of the 31 calls starts at 9990 and
  // passes 10 bytes; without the minimum it would read past the string.
  for (size_t i = 0; i < in.size(); i += 333) d.Update(in.data() + i, std::min<size_t>(333, in.size() - i));
  uint8_t out[32];
  ASSERT_EQ(d.Finish(out), 32u);
  auto whole = korvalume::platform::Sha256(in.data(), in.size());
  EXPECT_EQ(Hex(out, 32), Hex(whole.data(), 32));
}

}  // namespace
