// System::Load and System::Save: whole files, missing folders, and every failure result.
#include "framework/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace korvalume {
namespace {

using korvalume::testing::TempDir;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(SystemTest, SaveCreatesMissingFoldersForEitherSeparator) {
  TempDir dir;
  struct Case {
    const char* relative;
    const char* onDisk;
  };
  // Backslashes are folder separators in update data.
  std::vector<Case> cases = {
      {"a/b/c.txt", "a/b/c.txt"},
      {"x\\y\\z.bin", "x/y/z.bin"},
      {"deep//run/of.txt", "deep/run/of.txt"},
  };
  // On POSIX quotes are ordinary name bytes and must not change which folders are created
  // (Windows does not allow them in names at all).
  const bool quotesAreNameBytes = platform::PathSeparator() == '/';
  if (quotesAreNameBytes) {
    cases.push_back({"say \"hi\"/q.txt", "say \"hi\"/q.txt"});
    cases.push_back({"\"quoted\"/q.txt", "\"quoted\"/q.txt"});
  }
  for (const auto& c : cases) {
    const std::string content = std::string("content of ") + c.relative;
    EXPECT_TRUE(System::Save(dir.Path() + "/" + c.relative, Bytes(content))) << c.relative;
    EXPECT_EQ(dir.Read(c.onDisk), content) << c.relative;
  }
  EXPECT_FALSE(dir.Exists("quoted")) << "a folder named after the unquoted text was created";
}

TEST(SystemTest, SaveReplacesTheWholeFile) {
  TempDir dir;
  dir.Write("f.txt", std::string(100, 'x'));
  EXPECT_TRUE(System::Save(dir.Path("f.txt"), "short", 5));
  EXPECT_EQ(dir.Read("f.txt"), "short");
}

TEST(SystemTest, SaveFailures) {
  TempDir dir;
  EXPECT_FALSE(System::Save(dir.Path("none.txt"), nullptr, 4));
  EXPECT_FALSE(System::Save(dir.Path("zero.txt"), "x", 0));
  EXPECT_FALSE(System::Save(dir.Path("negative.txt"), "x", -1));
  EXPECT_FALSE(System::Save(dir.Path("empty.txt"), std::vector<uint8_t>{}));
  EXPECT_FALSE(dir.Exists("none.txt") || dir.Exists("zero.txt") || dir.Exists("negative.txt") ||
               dir.Exists("empty.txt"));

  dir.Write("plain", "a file where a folder is needed");
  EXPECT_FALSE(System::Save(dir.Path("plain/inside.txt"), "x", 1));
  EXPECT_FALSE(System::Save(dir.Path(), "x", 1)) << "a folder cannot be written as a file";
}

TEST(SystemTest, LoadReadsWholeFilesAndReportsSizes) {
  TempDir dir;
  std::string binary(70000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  dir.Write("sub/data.bin", binary);
  dir.Write("empty", "");

  std::vector<uint8_t> out{1, 2, 3};
  int32_t size = 0;
  ASSERT_TRUE(System::Load(dir.Path() + "\\sub\\data.bin", out, &size));
  EXPECT_EQ(size, 70000);
  EXPECT_EQ(out, Bytes(binary));
  EXPECT_EQ(System::FileSize(dir.Path("sub/data.bin")), 70000);

  ASSERT_TRUE(System::Load(dir.Path("empty"), out, &size));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(out.empty());

  out = {1};
  EXPECT_FALSE(System::Load(dir.Path("missing"), out, &size));
  EXPECT_EQ(size, -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(System::FileSize(dir.Path("missing")), -1);

  // A folder exists but cannot be read as a file: a failure with size 0, not -1.
  out = {1};
  EXPECT_FALSE(System::Load(dir.Path("sub"), out, &size));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(out.empty());
}

// The size is a 32-bit value: a file too large for it must read as absent, never as the
// low bits of its size (4 GiB + 3 bytes is not a 3-byte file).
TEST(SystemTest, FilesBeyondThe32BitSizeAreNotLoaded) {
  TempDir dir;
  dir.Write("huge", "");
  std::error_code error;
  std::filesystem::resize_file(dir.Root() / "huge", (uint64_t{1} << 32) + 3, error);
  if (error) GTEST_SKIP() << "no sparse file here: " << error.message();
  EXPECT_EQ(System::FileSize(dir.Path("huge")), -1);
  std::vector<uint8_t> out{1};
  int32_t size = 0;
  EXPECT_FALSE(System::Load(dir.Path("huge"), out, &size));
  EXPECT_EQ(size, -1);
  EXPECT_TRUE(out.empty());
}

TEST(SystemTest, SaveThenLoadRoundTrips) {
  TempDir dir;
  const std::vector<uint8_t> data{0, 255, 13, 10, 26, 0};
  ASSERT_TRUE(System::Save(dir.Path("r/t.bin"), data));
  std::vector<uint8_t> back;
  ASSERT_TRUE(System::Load(dir.Path("r/t.bin"), back));
  EXPECT_EQ(back, data);
  EXPECT_EQ(System::OpenFile(dir.Path("r/t.bin"), nullptr), nullptr);
  EXPECT_NE(System::OpenFile(dir.Path("r/t.bin"), "rb"), nullptr);
}

}  // namespace
}  // namespace korvalume
