// Scrambling key stream, scrambled names and the scrambled configuration file.
#include "updatedata/scramble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvalume {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string Hex(const std::vector<uint8_t>& v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Worked out by hand from the generator's definition: the seed, the five seeding steps, the
// 19 discarded draws. A wrong constant, a missed discard or an unsigned key byte changes them.
TEST(ScrambleStream, KnownOutputs) {
  struct Case {
    std::string key;
    uint32_t outputs[3];
  } cases[] = {
      {"readme.txt", {0x515b7797, 0x13794730, 0xb54ce51b}},
      {"A\\B", {0xd8fdbe74, 0xc76fb9bb, 0xe6c8ae91}},
      {"a/b", {0xd8fdbe74, 0xc76fb9bb, 0xe6c8ae91}},
      {"\xe4x", {0xae21f455, 0x674cb90a, 0x36392789}},  // a byte above 127 counts as negative
  };
  for (const Case& c : cases) {
    ScrambleStream stream(c.key);
    for (uint32_t expected : c.outputs) EXPECT_EQ(stream.Next(), expected) << "key " << c.key;
  }
}

TEST(Scramble, KnownBytesAndRoundTrip) {
  struct Case {
    std::string key, plain, scrambled;
  } cases[] = {
      // Five bytes: the fifth takes the low byte of a second, fresh output.
      {"readme.txt", "Hello", "df12373d5f"},
      {"config.bin", "-game demo", "257270bb873094d541b4"},
      {"Data\\File.TXT", "", ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = Bytes(c.plain);
    Scramble(c.key, data);
    EXPECT_EQ(Hex(data), c.scrambled) << c.key;
    Scramble(c.key, data);
    EXPECT_EQ(data, Bytes(c.plain)) << c.key;
  }
  std::vector<uint8_t> a = Bytes("same stream for both spellings");
  std::vector<uint8_t> b = a;
  Scramble("Data\\File.TXT", a);
  Scramble("data/file.txt", b);
  EXPECT_EQ(a, b);
}

// Pieces of a multiple of four continue the same stream as one call over the whole buffer.
TEST(ScrambleStream, PiecewiseEqualsWhole) {
  std::vector<uint8_t> whole(1001);
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> pieces = whole;
  Scramble("x.bin", whole);
  ScrambleStream stream("x.bin");
  stream.Apply(pieces.data(), pieces.data(), 400);
  std::vector<uint8_t> out(601);
  stream.Apply(pieces.data() + 400, out.data(), 601);
  std::copy(out.begin(), out.end(), pieces.begin() + 400);
  EXPECT_EQ(pieces, whole);
}

// The simple form: one draw per four bytes, in order.
std::vector<uint8_t> ScrambledOneDrawAtATime(const std::string& key, std::vector<uint8_t> data) {
  ScrambleStream stream(key);
  for (size_t i = 0; i < data.size(); i += 4) {
    uint32_t w = stream.Next();
    for (size_t k = i; k < std::min(i + 4, data.size()); ++k, w >>= 8)
      data[k] = static_cast<uint8_t>(data[k] ^ w);
  }
  return data;
}

std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t size) {
  std::vector<uint8_t> v(size);
  for (uint8_t& b : v) b = static_cast<uint8_t>(random());
  return v;
}

std::string RandomKey(std::mt19937& random) {
  std::string key(1 + random() % 40, ' ');
  for (char& c : key) c = static_cast<char>(random());  // any byte: letters, "\\", above 127
  return key;
}

// Long buffers are cut into segments whose generators are jumped ahead and run side by side;
// lengths around the segment sizes, of every remainder mod 4, catch a lane that starts one
// draw off, a lost carry or a tail the lanes left out.
TEST(Scramble, LongBuffersMatchOneDrawAtATime) {
  std::mt19937 random(20240514);
  std::vector<size_t> lengths;
  for (size_t base :
       {size_t{0}, size_t{16} << 10, size_t{64} << 10, size_t{256} << 10, size_t{1} << 20, size_t{3} << 20}) {
    for (size_t extra : {0, 1, 2, 3, 4, 127, 130, 4093}) lengths.push_back(base + extra);
  }
  for (int i = 0; i < 12; ++i) lengths.push_back(random() % (size_t{2} << 20));
  for (size_t length : lengths) {
    const std::string key = RandomKey(random);
    const std::vector<uint8_t> plain = RandomBytes(random, length);
    const std::vector<uint8_t> expected = ScrambledOneDrawAtATime(key, plain);

    std::vector<uint8_t> inPlace = plain;
    Scramble(key, inPlace);
    ASSERT_EQ(inPlace, expected) << "length " << length;

    std::vector<uint8_t> copied(length);
    ScrambleStream stream(key);
    stream.Apply(plain.data(), copied.data(), length);
    ASSERT_EQ(copied, expected) << "length " << length;
  }
}

// Pieces of a multiple of four, of sizes that do and do not reach the lanes, continue the
// stream exactly; so does a draw after them.
TEST(ScrambleStream, RandomPieceSplitsEqualWhole) {
  std::mt19937 random(7);
  for (int round = 0; round < 6; ++round) {
    const std::string key = RandomKey(random);
    const std::vector<uint8_t> plain = RandomBytes(random, (size_t{5} << 20) + random() % 4096);
    const std::vector<uint8_t> expected = ScrambledOneDrawAtATime(key, plain);
    std::vector<uint8_t> out(plain.size());
    ScrambleStream stream(key);
    for (size_t done = 0; done < plain.size();) {
      const size_t limit = round % 2 == 0 ? (size_t{1} << 20) : (size_t{80} << 10);
      size_t n = std::min<size_t>(plain.size() - done, (random() % limit) & ~size_t{3});
      if (n == 0 && plain.size() - done < 4) n = plain.size() - done;
      stream.Apply(plain.data() + done, out.data() + done, n);
      done += n;
    }
    ASSERT_EQ(out, expected) << "round " << round;

    ScrambleStream whole(key), reference(key);
    std::vector<uint8_t> aligned(plain.begin(), plain.begin() + (plain.size() & ~size_t{3}));
    whole.Apply(aligned.data(), aligned.data(), aligned.size());
    for (size_t i = 0; i < aligned.size(); i += 4) reference.Next();
    EXPECT_EQ(whole.Next(), reference.Next()) << "round " << round;
  }
}

TEST(IsScrambledName, Extensions) {
  struct Case {
    const char* name;
    bool scrambled;
  } cases[] = {
      {"readme.txt", true},
      {"movie.bik", true},
      {"updater.bmp", true},
      {"game.exe", false},
      {"Lib.DLL", false},
      {"x.dylib", false},
      {"Info.PLIST", false},
      {"a.icns", false},
      {"Makefile", false},
      {"dir.old/notes", true},
      {"data/game.exe.bak", true},
      {"", false},
      {"trailing.", true},
      // Scripts and shared libraries, versioned ones too, are read by the system as they lie.
      {"game.sh", false},
      {"bin/Run.SH", false},
      {"lib/libx.so", false},
      {"lib/libx.so.1.2", false},
      {"libx.SO.7", false},
      {"libx.so.1a", true},
      {"libx.so.txt", true},
      {"lib.so/notes", true},
      {"x.so.", true},
      {"game.sh.bak", true},
      {"data.1.2", true},
      {"libso.1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsScrambledName(c.name), c.scrambled) << c.name;
}

TEST(ScrambledFile, WriteReadRoundTrip) {
  testing::TempDir dir;
  const std::string path = dir.Path("config.bin");
  const std::vector<uint8_t> options = Bytes("-game demo -language de");
  ASSERT_TRUE(WriteScrambledFile(options, path));
  std::vector<uint8_t> onDisk = Bytes(dir.Read("config.bin"));
  Scramble(path, onDisk);  // the key is the path as given
  EXPECT_EQ(onDisk, options);
  EXPECT_EQ(ReadScrambledFile(path), options);

  EXPECT_FALSE(ReadScrambledFile(dir.Path("missing.bin")).has_value());
  EXPECT_FALSE(WriteScrambledFile(options, dir.Path("no/such/folder/config.bin")));
}

}  // namespace
}  // namespace korvalume
