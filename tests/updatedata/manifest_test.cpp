// Manifests: the text the release tool writes reads back the same, and damaged texts are refused.
#include "updatedata/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalume {
namespace {

// Gives each text its own repeatable digest, so an entry that came back with another entry's
// digest would fail the comparison.
Sha256Digest DigestOf(const std::string& text) {
  return BufferSha256(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Has the 64 hex digits of a SHA-256 digest, so it passes as one. The damaged cases derive from
// it: substr(1) leaves 63 digits, and adding "g" restores the length with a character that is not
// hex.
const std::string kHex = std::string(64, 'a');

TEST(ManifestTest, WrittenTextReadsBackTheSame) {
  Manifest manifest;
  manifest.updateNumber = 7;
  manifest.packets["g_patch_pc.gar"] = {4096, DigestOf("patch")};
  // 5 << 32 is 21474836480, whose low 32 bits are all zero: a size cut to 32 bits on the way would
  // read back as 0.
  manifest.packets["g_install_pc_01.gar"] = {int64_t{5} << 32, DigestOf("install")};
  // The space checks that a name runs to the end of its line instead of stopping at the first
  // blank.
  manifest.files["data\\with space.txt"] = DigestOf("one");
  manifest.files["b.exe"] = DigestOf("two");
  const std::string text = ManifestText(manifest);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with this prefix.
  ASSERT_EQ(0u, text.rfind("KorvalumeManifest1\r\n7\r\n", 0)) << text;

  const ManifestParse parsed = ParseManifest(text);
  ASSERT_TRUE(parsed.manifest) << Describe(parsed.fault, parsed.line);
  EXPECT_EQ(7, parsed.manifest->updateNumber);
  EXPECT_EQ(manifest.packets, parsed.manifest->packets);
  EXPECT_EQ(manifest.files, parsed.manifest->files);
  ASSERT_NE(nullptr, parsed.manifest->File("data\\with space.txt"));
  EXPECT_EQ(DigestOf("one"), *parsed.manifest->File("data\\with space.txt"));
  // Lookup takes the name exactly as listed: the slash spelling does not find the backslash entry.
  EXPECT_EQ(nullptr, parsed.manifest->File("data/with space.txt"));
  EXPECT_EQ(nullptr, parsed.manifest->Packet("other.gar"));
}

TEST(ManifestTest, NameWithALineEndIsNotWritten) {
  // Written out, the first name would end its own line and start what looks like another file
  // entry. The writer answers with an empty text instead.
  for (const char* name : {"evil\r\nF 00 x", "evil\nname"}) {
    Manifest files;
    files.files[name] = DigestOf("x");
    EXPECT_EQ("", ManifestText(files)) << name;
    Manifest packets;
    packets.packets[name] = {1, DigestOf("x")};
    EXPECT_EQ("", ManifestText(packets)) << name;
  }
}

TEST(ManifestTest, DamagedTextsAreRefusedAtTheirLine) {
  const std::string head = "KorvalumeManifest1\r\n3\r\n";
  const std::string file = "F " + kHex + " a.txt\r\n";
  struct Case {
    std::string text;
    ManifestFault fault;
    int32_t line;
  } cases[] = {
      {"", ManifestFault::NoMagic, 0},
      {"MagicVersionFile\r\n3\r\n", ManifestFault::NoMagic, 0},
      {"KorvalumeManifest1\r\n", ManifestFault::UpdateNumber, 1},
      {"KorvalumeManifest1\r\n-3\r\n", ManifestFault::UpdateNumber, 1},
      {"KorvalumeManifest1\r\n3x\r\n", ManifestFault::UpdateNumber, 1},
      {"KorvalumeManifest1\r\n99999999999\r\n", ManifestFault::UpdateNumber, 1},
      {head + file + "F " + kHex, ManifestFault::Unterminated, 3},
      {head + "F " + kHex + " a.txt\n", ManifestFault::Unterminated, 2},
      {head + "X " + kHex + " a.txt\r\n", ManifestFault::BadLine, 2},
      {head + "F " + kHex + "\r\n", ManifestFault::BadLine, 2},
      {head + "F " + kHex + " \r\n", ManifestFault::BadLine, 2},
      {head + "\r\n", ManifestFault::BadLine, 2},
      {head + "F " + kHex + " a\nb.txt\r\n", ManifestFault::BadLine, 2},
      {head + "F " + kHex + " a\rb.txt\r\n", ManifestFault::BadLine, 2},
      {head + "F " + kHex.substr(1) + " a.txt\r\n", ManifestFault::BadDigest, 2},
      {head + "F " + kHex.substr(1) + "g a.txt\r\n", ManifestFault::BadDigest, 2},
      {head + "P " + kHex + " 12\r\n", ManifestFault::BadLine, 2},
      {head + "P " + kHex + " 12x p.gar\r\n", ManifestFault::BadSize, 2},
      {head + "P " + kHex + " -1 p.gar\r\n", ManifestFault::BadSize, 2},
      {head + "P " + kHex + " 99999999999999999999 p.gar\r\n", ManifestFault::BadSize, 2},
      {head + file + "F " + std::string(64, 'b') + " a.txt\r\n", ManifestFault::Duplicate, 3},
      {head + "P " + kHex + " 1 p.gar\r\nP " + kHex + " 2 p.gar\r\n", ManifestFault::Duplicate, 3},
  };
  for (const Case& c : cases) {
    const ManifestParse parsed = ParseManifest(c.text);
    EXPECT_FALSE(parsed.manifest) << c.text;
    EXPECT_EQ(c.fault, parsed.fault) << c.text;
    EXPECT_EQ(c.line, parsed.line) << c.text;
  }
  EXPECT_EQ("Bad Manifest! (bad digest) line 2", Describe(ManifestFault::BadDigest, 2));
  EXPECT_EQ("", Describe(ManifestFault::None, 0));

  // The same entry twice says nothing new, and a manifest may list nothing at all.
  EXPECT_TRUE(ParseManifest(head + file + file).manifest);
  EXPECT_TRUE(ParseManifest(head).manifest);
}

// A trailing ".txt.bin" or ".bin" gives way to ".manifest.bin", and a path with neither just gains
// it. Other dots stay, as in "_base.hd". ManifestFileFor adds ".manifest" without ".bin".
TEST(ManifestTest, PublishedBesideItsVersionFile) {
  EXPECT_EQ("/g/pc/live/e/_main.manifest.bin", ManifestPathFor("/g/pc/live/e/_main.txt.bin"));
  EXPECT_EQ("/g/pc/live/e/_base.hd.manifest.bin", ManifestPathFor("/g/pc/live/e/_base.hd.txt.bin"));
  EXPECT_EQ("/g/v3.manifest.bin", ManifestPathFor("/g/v3.bin"));
  EXPECT_EQ("/g/v3.manifest.bin", ManifestPathFor("/g/v3"));
  EXPECT_EQ("out/v3.manifest", ManifestFileFor("out/v3"));
}

}  // namespace
}  // namespace korvalume
