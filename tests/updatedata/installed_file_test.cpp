// Saving installed files: scrambled by name, folders made on the way, failures reported.
#include "updatedata/installed_file.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <iterator>
#include <new>
#include <set>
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

std::set<std::string> Tree(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    out.insert(std::filesystem::relative(entry.path(), folder).generic_string());
  }
  return out;
}

// A run killed while its files wait under temporary names: never destroyed, so nothing of its
// own clean-up runs. The storage is static so the leak checker sees its memory as reachable.
#if !defined(_WIN32)
// A program's first bytes may come in pieces of any size; only a file stored plain whose bytes
// begin as a program the system starts gets execute bits, and they follow its read bits.
TEST(StagedFiles, ProgramsBecomeRunnableAsTheyAreWritten) {
  const struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool runnable;
  } cases[] = {
      {"game.sh", {"#!/bin/sh\n"}, true},
      {"bin/game", {"\x7f", "EL", "F\x02\x01"}, true},
      {"run", {"#", "!"}, true},
      {"lib/libx.so.1",
       {"\x7f"
        "ELF"},
       true},
      {"notes.txt", {"#!/bin/sh\n"}, false},  // stored scrambled: no system could start it
      {"bin/elf",
       {"\x7f"
        "EL"},
       false},
      {"data", {"plain data"}, false},
      {"empty", {}, false},
  };
  testing::TempDir dir;
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  StagedFiles files(dir.Path(), names);
  ASSERT_EQ(files.Begin(0), StageFailure::None);
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const std::string& piece : cases[i].pieces) {
      ASSERT_EQ(files.Write(i, reinterpret_cast<const uint8_t*>(piece.data()), piece.size()),
                StageFailure::None);
    }
    ASSERT_EQ(files.Seal(i), StageFailure::None);
  }
  ASSERT_EQ(files.Commit(), StageFailure::None);
  // A file saved whole (the scene update's) follows the same rule.
  for (const Case& c : cases) {
    std::string whole;
    for (const std::string& piece : c.pieces) whole += piece;
    std::vector<uint8_t> bytes = Bytes(whole);
    ASSERT_TRUE(SaveFile(bytes.data(), bytes.size(), c.name, dir.Path("whole/" + std::string(c.name))));
  }
  for (const std::string folder : {"", "whole/"}) {
    for (const Case& c : cases) {
      const std::string path = dir.Path(folder + c.name);
      struct stat info {};
      if (c.pieces.empty() && ::stat(path.c_str(), &info) != 0) continue;
      ASSERT_EQ(0, ::stat(path.c_str(), &info)) << path;
      const mode_t mode = info.st_mode & 0777;
      EXPECT_EQ(c.runnable ? (mode & 0444) >> 2 : 0, mode & 0111) << path << " " << std::oct << mode;
      EXPECT_NE(0u, mode & 0444) << path;
    }
  }
}
#endif

TEST(StagedFiles, WhatAKillLeavesIsRemovedByTheNextRun) {
  testing::TempDir dir;
  const std::string game = dir.Path("game");
  dir.Write("game/a.exe", "old a");
  dir.Write("game/a.exe.tmp-0123456789abcdef0", "not ours: longer suffix");
  alignas(StagedFiles) static unsigned char storage[sizeof(StagedFiles)];
  auto* killed = new (storage) StagedFiles(game, {"a.exe", "deep/b.exe", "c.exe"});
  ASSERT_EQ(killed->Begin(0), StageFailure::None);
  const uint8_t bytes[] = {'n', 'e', 'w'};
  ASSERT_EQ(killed->Write(0, bytes, 3), StageFailure::None);
  ASSERT_EQ(killed->Seal(0), StageFailure::None);
  ASSERT_EQ(killed->Write(1, bytes, 2), StageFailure::None);
  // Sealed, since a kill closes the files (and Windows deletes no open file).
  ASSERT_EQ(killed->Seal(1), StageFailure::None);
  EXPECT_EQ(Tree(game).size(), 6u);  // journal, two temporary files, deep

  RemoveStagingLeftovers(game);
  EXPECT_EQ(Tree(game), (std::set<std::string>{"a.exe", "a.exe.tmp-0123456789abcdef0", "deep"}));
  EXPECT_EQ(dir.Read("game/a.exe"), "old a");

  // The next install clears leftovers itself before it writes its own journal.
  alignas(StagedFiles) static unsigned char storageAgain[sizeof(StagedFiles)];
  auto* again = new (storageAgain) StagedFiles(game, {"a.exe"});
  ASSERT_EQ(again->Begin(0), StageFailure::None);
  ASSERT_EQ(again->Write(0, bytes, 3), StageFailure::None);
  ASSERT_EQ(again->Seal(0), StageFailure::None);
  StagedFiles next(game, {"c.exe"});
  ASSERT_EQ(next.Begin(0), StageFailure::None);
  ASSERT_EQ(next.Write(0, bytes, 3), StageFailure::None);
  ASSERT_EQ(next.Seal(0), StageFailure::None);
  ASSERT_EQ(next.Commit(), StageFailure::None);
  EXPECT_EQ(Tree(game), (std::set<std::string>{"a.exe", "a.exe.tmp-0123456789abcdef0", "c.exe", "deep"}));
  EXPECT_EQ(dir.Read("game/c.exe"), "new");
}

// Sets staged side by side for the same target keep apart: each has its own temporary name and
// journal, a set that starts does not clean up one that runs, they go in place in the order they
// are committed, and what a kill leaves of both is found by the next run.
TEST(StagedFiles, SetsSideBySideShareATarget) {
  testing::TempDir dir;
  const std::string game = dir.Path("game");
  dir.Write("game/a.exe", "old");
  const uint8_t first[] = {'1'}, second[] = {'2'};
  {
    StagedFiles earlier(game, {"a.exe"}, 1);
    StagedFiles later(game, {"a.exe", "b.exe"}, 2);
    ASSERT_EQ(earlier.Begin(0), StageFailure::None);
    ASSERT_EQ(earlier.Write(0, first, 1), StageFailure::None);
    ASSERT_EQ(later.Begin(0), StageFailure::None);
    ASSERT_EQ(later.Write(0, second, 1), StageFailure::None);
    ASSERT_EQ(later.Write(1, second, 1), StageFailure::None);
    ASSERT_EQ(earlier.Seal(0), StageFailure::None);
    ASSERT_EQ(later.Seal(0), StageFailure::None);
    ASSERT_EQ(later.Seal(1), StageFailure::None);
    EXPECT_EQ(Tree(game).size(), 6u);  // a.exe, two journals, three temporary files
    ASSERT_EQ(earlier.Commit(), StageFailure::None);
    EXPECT_EQ(dir.Read("game/a.exe"), "1");
    ASSERT_EQ(later.Commit(), StageFailure::None);
  }
  EXPECT_EQ(Tree(game), (std::set<std::string>{"a.exe", "b.exe"}));
  EXPECT_EQ(dir.Read("game/a.exe"), "2");

  alignas(StagedFiles) static unsigned char storage[2][sizeof(StagedFiles)];
  for (unsigned slot = 1; slot <= 2; ++slot) {
    auto* killed = new (storage[slot - 1]) StagedFiles(game, {"a.exe"}, slot * 4);
    ASSERT_EQ(killed->Begin(0), StageFailure::None);
    ASSERT_EQ(killed->Write(0, first, 1), StageFailure::None);
    ASSERT_EQ(killed->Seal(0), StageFailure::None);
  }
  EXPECT_EQ(Tree(game).size(), 6u);
  RemoveStagingLeftovers(game);
  EXPECT_EQ(Tree(game), (std::set<std::string>{"a.exe", "b.exe"}));
  EXPECT_EQ(dir.Read("game/a.exe"), "2");
}

// A journal that is not one of ours removes nothing but itself, so it cannot block installs.
TEST(StagedFiles, ForeignJournalRemovesOnlyItself) {
  testing::TempDir dir;
  dir.Write("game/x.exe", "x");
  dir.Write("game/x.exe.tmp-0000000000000000", "t");
  using namespace std::string_literals;
  const std::string journals[] = {"garbage"s, ".tmp-../../x\0x.exe\0"s,
                                  ".tmp-0000000000000000\0../x.exe\0/x.exe\0"s};
  for (const std::string& journal : journals) {
    dir.Write("game/updater.staged", journal);
    RemoveStagingLeftovers(dir.Path("game"));
    EXPECT_EQ(Tree(dir.Path("game")), (std::set<std::string>{"x.exe", "x.exe.tmp-0000000000000000"}))
        << journal;
  }
}

}  // namespace
}  // namespace korvalume
