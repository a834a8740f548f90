// Which names of the game folder the removal of old files never touches.
#include "updater/old_files.h"

#include <gtest/gtest.h>

namespace korvalume {
namespace {

// A version file may list any name; the updater's own files and the scene folder must survive
// a release that drops them, in any letter case, and a game's file of the same name in a folder
// of its own must not.
TEST(OldFiles, UpdaterOwnFilesAndTheSceneFolderAreKept) {
  UpdaterConfig config;
  config.programPath = "/opt/game/my-updater";
  config.updaterName = "launcher";
  config.sceneFolder = "content/scene/";
  const struct {
    const char* name;
    bool own;
  } cases[] = {
      {"updater", true},
      {"Updater.EXE", true},
      {"my-updater", true},
      {"launcher", true},
      {"updater.log", true},
      {"WATCHDOG.LOG", true},
      {"20261231.log", true},
      {"game.log", true},
      {"updater.installed", true},
      {"updater.digests", true},
      {"updater.hash", true},
      {"config.bin", true},
      {"updater.bmp", true},
      {"tmp.bmp", true},
      {"Updater.Lock", true},
      {"updater.staged", true},
      {"updater.staged.3", true},
      {"quib/scene.txt", true},
      {"Quib\\deep\\x.dat", true},
      {"content/scene/a.txt", true},
      {"data/config.bin", false},
      {"quibble.txt", false},
      {"content/other.txt", false},
      {"2026123.log", false},
      {"levels/updater.log", false},
      {"readme.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.own, IsUpdaterOwnFile(c.name, config)) << c.name;
}

}  // namespace
}  // namespace korvalume
