// The check that keeps writes below the game folder from following another user's links.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/contained_file.h"
#include "platform/files.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvalume::platform {
namespace {

using korvalume::testing::TempDir;
namespace fs = std::filesystem;

#ifndef _WIN32
// Root may hand a link to any user, which is what a stranger's planted link looks like.
constexpr uid_t kStranger = 12345;

void PlantLink(const fs::path& at, const fs::path& to, bool stranger) {
  fs::create_symlink(to, at);
  if (stranger) {
    ASSERT_EQ(0, ::lchown(at.c_str(), kStranger, kStranger)) << at;
  }
}

TEST(PathOwnershipTest, AStrangersLinkOnTheWayIsRefusedAndOwnLinksAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  TempDir game;
  TempDir outside;
  fs::create_directories(outside.Root() / "folder");
  fs::create_directories(game.Root() / "quib");
  outside.Write("file", "x");
  PlantLink(game.Root() / "data", outside.Root(), true);
  PlantLink(game.Root() / "quib" / "new", outside.Root(), true);
  PlantLink(game.Root() / "mine", outside.Root(), false);
  PlantLink(game.Root() / "file.txt", outside.Root() / "file", true);
  PlantLink(outside.Root() / "folder" / "deeper", outside.Root(), true);
  const std::string root = game.Path();
  struct Case {
    std::string relative;
    bool allowed;
    std::string link;  // below the game folder, when refused
  };
  const Case cases[] = {
      {"data/packet.pak", false, "data"},
      {"data", false, "data"},
      {"data/a/b/c", false, "data"},
      {"quib/new/scene.txt", false, "quib/new"},
      {"quib//./new/scene.txt", false, "quib/new"},
      {"file.txt", false, "file.txt"},
      // The player's own link is followed; a stranger's link past it is refused all the same.
      {"mine/file", true, ""},
      {"mine/folder/deeper/file", false, "mine/folder/deeper"},
      {"quib/scene.txt", true, ""},
      {"missing/folder/file", true, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    std::string link = "left over";
    EXPECT_EQ(c.allowed, CheckPathOwnership(root, c.relative, link)) << c.relative;
    EXPECT_EQ(c.allowed ? std::string() : root + "/" + c.link, link) << c.relative;
  }
  // Links of the running user and of root are the player's and the system's own.
  ASSERT_EQ(0, ::lchown((game.Root() / "data").c_str(), ::geteuid(), ::getegid()));
  std::string link;
  EXPECT_TRUE(CheckPathOwnership(root, "data/packet.pak", link));
  // The working folder stands in for an empty root.
  const fs::path before = fs::current_path();
  fs::current_path(game.Root());
  EXPECT_FALSE(CheckPathOwnership("", "quib/new/scene.txt", link));
  EXPECT_EQ("quib/new", link);
  EXPECT_FALSE(CheckPathOwnership("", root + "/quib/new/scene.txt", link));
  EXPECT_EQ(root + "/quib/new", link);
  fs::current_path(before);
}

// A save never replaces the file a stranger's link names, whichever way it is saved; the
// player's link is saved through as before.
TEST(PathOwnershipTest, SavesRefuseAStrangersLinkAsTheirTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  TempDir game;
  TempDir outside;
  outside.Write("file", "theirs");
  outside.Write("mine", "old");
  PlantLink(game.Root() / "theirs.txt", outside.Root() / "file", true);
  PlantLink(game.Root() / "mine.txt", outside.Root() / "mine", false);
  const uint8_t bytes[] = {'n', 'e', 'w'};
  EXPECT_FALSE(SaveFile(game.Path("theirs.txt"), bytes, sizeof bytes));
  {
    FileSaver staged(game.Path("theirs.txt"), std::string(".tmp-staged"));
    EXPECT_FALSE(staged);
    EXPECT_FALSE(staged.Write(bytes, sizeof bytes) && staged.Commit());
  }
  EXPECT_EQ("theirs", outside.Read("file"));
  EXPECT_TRUE(fs::is_symlink(game.Root() / "theirs.txt"));
  EXPECT_EQ((std::vector<std::string>{"file", "mine"}), [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside.Root()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }());
  EXPECT_TRUE(SaveFile(game.Path("mine.txt"), bytes, sizeof bytes));
  EXPECT_EQ("new", outside.Read("mine"));
}
#endif

TEST(PathOwnershipTest, PlainFoldersPass) {
  TempDir game;
  game.Write("data/file", "x");
  std::string link = "left over";
  EXPECT_TRUE(CheckPathOwnership(game.Path(), "data/file", link));
  EXPECT_TRUE(link.empty());
}

}  // namespace
}  // namespace korvalume::platform
