// Saving installed files: scrambled by name, folders made on the way, failures reported.
#include "updatedata/installed_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/current_folder.h"
#include "support/temp_dir.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(SaveFile, BackslashNameWritesSlashPathScrambledWithSlashKey) {
  testing::TempDir dir;
  testing::CurrentFolder cwd(dir.Root());
  std::vector<uint8_t> data = Bytes("level data");
  ASSERT_TRUE(SaveFile(data.data(), data.size(), "maps\\sub\\Level.DAT"));
  std::vector<uint8_t> expected = Bytes("level data");
  Scramble("maps/sub/Level.DAT", expected);
  EXPECT_EQ(dir.Read("maps/sub/Level.DAT"), std::string(expected.begin(), expected.end()));
  // The caller's buffer was scrambled in place.
  EXPECT_EQ(data, expected);
}

TEST(SaveFile, OutputPathPlainNamesAndFailures) {
  testing::TempDir dir;
  std::vector<uint8_t> exe = Bytes("MZ program");
  ASSERT_TRUE(SaveFile(exe.data(), exe.size(), "bin/game.exe", dir.Path("out/deep/game.exe")));
  EXPECT_EQ(dir.Read("out/deep/game.exe"), "MZ program");

  // Replacing a longer file leaves nothing of it behind.
  std::vector<uint8_t> shorter = Bytes("MZ");
  ASSERT_TRUE(SaveFile(shorter.data(), shorter.size(), "game.exe", dir.Path("out/deep/game.exe")));
  EXPECT_EQ(dir.Read("out/deep/game.exe"), "MZ");

  // A file where a folder must go: the target cannot be opened.
  dir.Write("blocker", "x");
  std::vector<uint8_t> some = Bytes("abc");
  EXPECT_FALSE(SaveFile(some.data(), some.size(), "a.exe", dir.Path("blocker/a.exe")));
  EXPECT_TRUE(SaveFile(nullptr, 0, "a.exe", dir.Path("blocker/a.exe")));
}

TEST(SaveFile, FolderFailureReachesTheReport) {
  testing::TempDir dir;
  dir.Write("blocker", "x");
  static std::vector<std::string> reports;
  reports.clear();
  SetSaveFolderReport([](const std::string& context) { reports.push_back(context); });
  std::vector<uint8_t> some = Bytes("abc");
  EXPECT_FALSE(SaveFile(some.data(), some.size(), "b.exe", dir.Path("blocker/sub/b.exe")));
  SetSaveFolderReport(nullptr);
  // The file standing where the first folder goes counts as already there; the folder
  // below it is the one that fails.
  EXPECT_EQ(reports, std::vector<std::string>{"CreateDirectory " + dir.Path("blocker/sub")});
}

}  // namespace
}  // namespace korvalume
