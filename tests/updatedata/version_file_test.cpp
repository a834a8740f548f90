// Parsing version files line by line and sorting their packets into needed and satisfied.
#include "updatedata/version_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/digest.h"
#include "support/current_folder.h"
#include "support/temp_dir.h"

namespace korvalume {
namespace {

// Parses to the end; a parser that never reports done fails instead of hanging.
VersionFile ParseAll(const std::string& text) {
  VersionFile file{FrameworkString(text)};
  for (size_t calls = 0; calls <= text.size() + 2; ++calls) {
    if (file.ParseLine()) return file;
  }
  ADD_FAILURE() << "ParseLine never finished: " << text;
  return file;
}

const std::string kHeader =
    "MagicVersionFile\r\n"
    "0123abcd game.example/pc/updater\r\n"
    "12\r\n"
    "main.11.txt\r\n"
    "\r\n";

// Each syntax error names itself and the index of the failing line.
TEST(VersionFileTest, SyntaxErrorsNameTheLine) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"MagicVersionFile\nhash a/b\n1\n\n\n", "Bad VersionFile! (no magic) line 0"},
      {"MagicVersionFil\r\n", "Bad VersionFile! (no magic) line 0"},
      {"MagicVersionFileX\r\n", "Bad VersionFile! (no magic) line 0"},
      {"", "Bad VersionFile! (short file) line 0"},
      {"MagicVersionFile\r\nh a/b\r\n1\r\n\r\n", "Bad VersionFile! (short file) line 4"},
      {"MagicVersionFile\r\nnospace\r\n", "Bad VersionFile! (no space) line 1"},
      {"MagicVersionFile\r\nh host/path/\r\n", "Bad VersionFile! (no slash) line 1"},
      {"MagicVersionFile\r\nh a/b\r\nv12\r\n", "Bad VersionFile! (update number) line 2"},
      {"MagicVersionFile\r\nh a/b\r\n\r\n", "Bad VersionFile! (update number) line 2"},
      {kHeader + "abc\r\n", "Bad VersionFile! (no paket hash) line 5"},
      {kHeader + "\r\nabc url\r\n", "Bad VersionFile! (no paket url) line 6"},
      {kHeader + "abc url 12\r\n", "Bad VersionFile! (no paket size) line 5"},
      {kHeader + "abc host/p.gar 12 patch\r\nfile.txt\r\n", "Bad VersionFile! (end of file) line 7"},
      // A lone last character is no line, so the last header line is missing.
      {"MagicVersionFile\rh a/b\r1\rp\rx", "Bad VersionFile! (short file) line 4"},
  };
  for (const Case& c : cases) {
    const VersionFile file = ParseAll(c.text);
    EXPECT_TRUE(file.HasError()) << c.text;
    EXPECT_EQ(Describe(file.error), c.error) << c.text;
    EXPECT_FALSE(file.openPacket) << c.text;
  }
}

TEST(VersionFileTest, ErrorStopsParsing) {
  VersionFile file{FrameworkString("MagicVersionFile\r\nnospace\r\n12\r\n")};
  EXPECT_FALSE(file.ParseLine());
  EXPECT_TRUE(file.ParseLine());
  EXPECT_EQ(file.lineIndex, 1);
  EXPECT_TRUE(file.ParseLine());
  EXPECT_EQ(file.lineIndex, 1);
  EXPECT_EQ(Describe(file.error), "Bad VersionFile! (no space) line 1");
}

// Header fields under the accepted line endings: CR LF, CR alone, and a last line with no
// line end at all.
TEST(VersionFileTest, HeaderFields) {
  struct Case {
    std::string text;
    const char* hash;
    const char* url;
    const char* fileName;
    int32_t number;
    const char* predecessor;
  };
  const Case cases[] = {
      {kHeader, "0123abcd", "game.example/pc/updater", "updater", 12, "main.11.txt"},
      {"MagicVersionFile\rh a/b c\r7\rprev.txt\r\r", "h", "a/b c", "b c", 7, "prev.txt"},
      {"MagicVersionFile\r\nh updater.exe\r\n12abc\r\n\r\nxy", "h", "updater.exe", "updater.exe", 12, ""},
      {"MagicVersionFile\r\nh x/y\r\n99999999999\r\n\r\n\r\n", "h", "x/y", "y", INT32_MAX, ""},
  };
  for (const Case& c : cases) {
    const VersionFile file = ParseAll(c.text);
    ASSERT_FALSE(file.HasError()) << c.text << Describe(file.error);
    EXPECT_EQ(file.updaterHash.Str(), c.hash) << c.text;
    EXPECT_EQ(file.updaterUrl.Str(), c.url) << c.text;
    EXPECT_EQ(file.updaterFileName.Str(), c.fileName) << c.text;
    EXPECT_EQ(file.updateNumber, c.number) << c.text;
    EXPECT_EQ(file.predecessor.Str(), c.predecessor) << c.text;
    EXPECT_TRUE(file.needed.empty() && file.satisfied.empty()) << c.text;
  }
}

// Only the exact type "patch" marks a patch packet; a size that is no number reads as 0. Sizes
// keep all 32 bits the release tool writes them with, and no more.
TEST(VersionFileTest, PacketTypeAndSize) {
  const std::string zeros(64, '1');
  struct Case {
    const char* tail;
    int64_t size;
    int32_t install;
  };
  const Case cases[] = {
      {"123 patch", 123, 0},
      {"123 patch ", 123, 1},
      {"123 Patch", 123, 1},
      {"5 install", 5, 1},
      {"12kb patch", 12, 0},
      {"big patch", 0, 0},
      {"2147483648 patch", 2147483648, 0},
      {"4294967295 install", 4294967295, 1},
      {"99999999999 install", 4294967295, 1},
  };
  for (const Case& c : cases) {
    const VersionFile file = ParseAll(kHeader + zeros + " host/dir/p.gar " + c.tail + "\r\n\r\n");
    ASSERT_FALSE(file.HasError()) << c.tail << Describe(file.error);
    ASSERT_EQ(file.needed.size(), 1u) << c.tail;
    EXPECT_EQ(file.needed[0].url, "host/dir/p.gar");
    EXPECT_EQ(file.needed[0].size, c.size) << c.tail;
    EXPECT_EQ(file.needed[0].install, c.install) << c.tail;
  }
}

// The update job keeps copies; a copy taken with a packet open must own that packet.
TEST(VersionFileTest, CopiesAreIndependent) {
  const std::string text = kHeader + std::string(64, '0') + " h/p.gar 1 patch\r\n\r\n" +
                           std::string(64, '1') + " h/q.gar 2 patch\r\nf.txt\r\n\r\n";
  VersionFile original{FrameworkString(text)};
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(original.ParseLine());
  ASSERT_TRUE(original.openPacket);
  VersionFile copy(original);
  VersionFile assigned{FrameworkString("")};
  assigned = original;
  original.openPacket->files.push_back("extra");
  for (VersionFile* file : {&original, &copy, &assigned}) {
    while (!file->ParseLine()) {
    }
    ASSERT_FALSE(file->HasError());
    EXPECT_EQ(file->satisfied.size(), 1u);
    ASSERT_EQ(file->needed.size(), 1u);
  }
  EXPECT_EQ(copy.needed[0].files, std::vector<std::string>{"f.txt"});
  EXPECT_EQ(assigned.needed[0].files, std::vector<std::string>{"f.txt"});
  EXPECT_EQ(original.needed[0].files, (std::vector<std::string>{"f.txt", "extra"}));
}

// Packets are compared with the files below the current folder: all present and equal is
// satisfied; a missing file (here one that should hold "beta") or a hash text that
// differs, even only in letter case, is needed.
TEST(VersionFileTest, PacketsSortedByFilesOnDisk) {
  testing::TempDir dir;
  dir.Write("data/a.txt", std::string("alpha"));
  dir.Write("b.bin", std::string("beta"));
  const auto a = platform::Sha256("alpha", 5);
  const auto b = platform::Sha256("beta", 4);
  std::array<uint8_t, 32> both{};
  for (size_t i = 0; i < both.size(); ++i) both[i] = a[i] ^ b[i];
  std::string upper = HexText(a.data(), a.size());
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  const std::string text =
      kHeader +                                                                                  //
      HexText(both.data(), both.size()) + " h/p1.gar 10 patch\r\ndata/a.txt\r\nb.bin\r\n\r\n" +  //
      HexText(both.data(), both.size()) + " h/p2.gar 20 install\r\ndata/a.txt\r\nmissing.bin\r\n\r\n" +
      std::string(64, '0') + " h/p3.gar 30 install\r\n\r\n" +  //
      "\r\n" +                                                 //
      upper + " h/p4.gar 40 install\r\ndata\\a.txt\r\n\r\n" +  //
      HexText(a.data(), a.size()) + " h/p5.gar 50 install\r\ndata\\a.txt\r\n\r\n" + std::string(64, '1') +
      " h/p6.gar 60 install\r\n\r\n";
  VersionFile file{FrameworkString("")};
  {
    testing::CurrentFolder inside(dir.Root());
    file = ParseAll(text);
  }
  ASSERT_FALSE(file.HasError()) << Describe(file.error);
  std::vector<std::string> needed;
  for (const PacketEntry& p : file.needed) needed.push_back(p.url);
  std::vector<std::string> satisfied;
  for (const PacketEntry& p : file.satisfied) satisfied.push_back(p.url);
  EXPECT_EQ(needed, (std::vector<std::string>{"h/p2.gar", "h/p4.gar", "h/p6.gar"}));
  EXPECT_EQ(satisfied, (std::vector<std::string>{"h/p1.gar", "h/p3.gar", "h/p5.gar"}));
  EXPECT_EQ(file.satisfied[0].files, (std::vector<std::string>{"data/a.txt", "b.bin"}));
  EXPECT_EQ(file.needed[0].files, (std::vector<std::string>{"data/a.txt", "missing.bin"}));
}

// The version files of one chain share the run's digests: a file two of them list is read
// once, and the packets come out as without the cache.
TEST(VersionFileTest, ChainSharesTheRunsDigests) {
  testing::TempDir dir;
  dir.Write("data/a.txt", std::string("alpha"));
  dir.Write("b.bin", std::string("beta"));
  const auto a = platform::Sha256("alpha", 5);
  const std::string hashA = HexText(a.data(), a.size());
  const std::string newer = kHeader + hashA + " h/n1.gar 10 patch\r\ndata/a.txt\r\nb.bin\r\n\r\n";
  const std::string older = kHeader + hashA + " h/o1.gar 10 install\r\ndata\\a.txt\r\n\r\n";
  FileDigestCache digests(4);
  VersionFile first{FrameworkString(newer)};
  VersionFile second{FrameworkString(older)};
  first.digests = &digests;
  second.digests = &digests;
  {
    testing::CurrentFolder inside(dir.Root());
    while (!first.ParseLine()) {
    }
    EXPECT_EQ(digests.FilesKnown(), 2u);
    // Read again, the file would no longer give the packet's hash.
    dir.Write("data/a.txt", std::string("altered"));
    while (!second.ParseLine()) {
    }
  }
  EXPECT_EQ(digests.FilesKnown(), 2u);
  ASSERT_EQ(first.needed.size(), 1u);
  ASSERT_EQ(second.satisfied.size(), 1u);
  EXPECT_EQ(second.satisfied[0].url, "h/o1.gar");
}

// What the job reads ahead is what the packets then read: nothing is left for the parser to
// read itself, and names that leave the game folder are not read ahead either.
TEST(VersionFileTest, ListedFilePathsAreWhatThePacketsRead) {
  testing::TempDir dir;
  dir.Write("game/data/a.txt", std::string("alpha"));
  dir.Write("game/b.bin", std::string("beta"));
  dir.Write("outside.txt", std::string("alpha"));
  const auto a = platform::Sha256("alpha", 5);
  const std::string hashA = HexText(a.data(), a.size());
  const std::string text = kHeader + std::string(64, '0') +
                           " h/p1.gar 10 patch\r\ndata/a.txt\r\nb.bin\r\n\r\n" + hashA +
                           " h/p2.gar 10 install\r\n../outside.txt\rdata\\a.txt\r\n\r\n" +
                           std::string(64, '0') + " h/p3.gar 10 install\r\n\r\n";
  EXPECT_EQ(ListedFilePaths(text), (std::vector<std::string>{"data/a.txt", "b.bin", "data/a.txt"}));
  EXPECT_EQ(ListedFilePaths(text, "base"),
            (std::vector<std::string>{"base/data/a.txt", "base/b.bin", "base/data/a.txt"}));
  EXPECT_TRUE(ListedFilePaths(kHeader).empty());

  FileDigestCache digests(4);
  VersionFile file{FrameworkString(text)};
  file.digests = &digests;
  {
    testing::CurrentFolder inside(dir.Path("game"));
    digests.Prefetch(ListedFilePaths(text));
    EXPECT_EQ(digests.FilesKnown(), 2u);
    while (!file.ParseLine()) {
    }
  }
  EXPECT_EQ(digests.FilesKnown(), 2u);
  std::vector<std::string> needed;
  for (const PacketEntry& p : file.needed) needed.push_back(p.url);
  EXPECT_EQ(needed, (std::vector<std::string>{"h/p1.gar", "h/p2.gar"}));
}

// Files are only ever installed below the game folder, so a listed name that leaves it counts
// as missing: its content must not satisfy a packet, nor be read (a device would block).
TEST(VersionFileTest, NamesOutsideTheGameFolderCountAsMissing) {
  testing::TempDir dir;
  dir.Write("outside.txt", std::string("alpha"));
  dir.Write("game/keep", std::string());
  const auto a = platform::Sha256("alpha", 5);
  const std::string hash = HexText(a.data(), a.size());
  const std::string text = kHeader +                                                //
                           hash + " h/p1.gar 10 patch\r\n../outside.txt\r\n\r\n" +  //
                           hash + " h/p2.gar 10 patch\r\n" + dir.Path("outside.txt") + "\r\n\r\n";
  VersionFile file{FrameworkString("")};
  {
    testing::CurrentFolder inside(dir.Path("game"));
    file = ParseAll(text);
  }
  ASSERT_FALSE(file.HasError()) << Describe(file.error);
  std::vector<std::string> needed;
  for (const PacketEntry& p : file.needed) needed.push_back(p.url);
  EXPECT_EQ(needed, (std::vector<std::string>{"h/p1.gar", "h/p2.gar"}));
  EXPECT_TRUE(file.satisfied.empty());
}

}  // namespace
}  // namespace korvalume
