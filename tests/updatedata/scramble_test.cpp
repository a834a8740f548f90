// Scrambling key stream, scrambled names and the scrambled configuration file.
#include "updatedata/scramble.h"

#include <gtest/gtest.h>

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

TEST(IsScrambledName, Extensions) {
  struct Case {
    const char* name;
    bool scrambled;
  } cases[] = {
      {"readme.txt", true}, {"movie.bik", true},     {"updater.bmp", true},       {"game.exe", false},
      {"Lib.DLL", false},   {"x.dylib", false},      {"Info.PLIST", false},       {"a.icns", false},
      {"Makefile", false},  {"dir.old/notes", true}, {"data/game.exe.bak", true}, {"", false},
      {"trailing.", true},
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
