// The single-updater lock per game and edition.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "framework/settings.h"
#include "platform/instance_lock.h"
#include "support/scoped_variable.h"
#include "updater/updater_test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvalume {
namespace {

using testing::TestUpdater;
using testing::WorkingFolder;

// The deployment settings reach the job's part of the configuration.
TEST(WinUpdaterTest, PlatformNameManifestRuleAndLockName) {
  TestUpdater u;
  u.MutableConfig().gameName = "kv";
  u.MutableConfig().edition = "gold";
  EXPECT_EQ(PlatformFolder(), u.Config().platformName.Str());
  EXPECT_EQ(ManifestRequired(), u.Config().requireManifest);
  EXPECT_TRUE(static_cast<bool>(u.Config().systemReport));
  EXPECT_EQ("KorvalumeUpdater-kv-gold", u.InstanceLockName());
}

// An updater of the same game and edition must be kept out, also when the lock already
// exists; other editions are not affected.
TEST(WinUpdaterTest, SecondUpdaterOfTheSameGameAndEditionGivesUp) {
  WorkingFolder folder;
  TestUpdater first, second, otherEdition;
  for (TestUpdater* u : {&first, &second, &otherEdition}) {
    u->MutableConfig().gameName = "locktest";
    u->MutableConfig().edition = "e1";
    u->SetLockRetries(3, 10);
  }
  otherEdition.MutableConfig().edition = "e2";

  ASSERT_TRUE(first.AcquireInstanceLock());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(second.AcquireInstanceLock());
  EXPECT_EQ("Another Updater is still running. Exiting...\n", ::testing::internal::GetCapturedStdout());
  EXPECT_NE(std::string::npos,
            folder.Dir().Read("updater.log").find("|Another Updater is still running. Exiting...\r\n"));
  EXPECT_TRUE(otherEdition.AcquireInstanceLock());

  first.ReleaseInstanceLock();
  first.ReleaseInstanceLock();  // releasing twice is harmless
  EXPECT_TRUE(second.AcquireInstanceLock());
}

// The retries wait for a holder that goes away in time.
TEST(WinUpdaterTest, RetriesUntilTheOtherHolderLeaves) {
  WorkingFolder folder;
  TestUpdater u;
  u.MutableConfig().gameName = "locktest";
  u.MutableConfig().edition = "retry";
  u.SetLockRetries(2, 10);
  platform::InstanceLock other;
  ASSERT_TRUE(other.TryAcquire(u.InstanceLockName()));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(u.AcquireInstanceLock());
  ::testing::internal::GetCapturedStdout();
  other.Release();
  EXPECT_TRUE(u.AcquireInstanceLock());
}

#ifndef _WIN32
// A lock folder another user planted (here a link in the temporary folder) stops no start: the
// lock is taken on updater.lock in the game folder, which is logged and still keeps a second
// updater of the same game out. When not even that file can be had, the updater goes on
// unguarded at once instead of waiting out its retries.
TEST(WinUpdaterTest, SquattedLockFolderLocksTheFileInTheGameFolder) {
  WorkingFolder folder;
  testing::TempDir shared, elsewhere;
  testing::ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  testing::ScopedVariable tmpdir("TMPDIR", shared.Path().c_str());
  std::filesystem::create_directory_symlink(elsewhere.Root(),
                                            shared.Root() / ("korvalume-" + std::to_string(::geteuid())));
  TestUpdater first, second;
  for (TestUpdater* u : {&first, &second}) {
    u->MutableConfig().gameName = "locktest";
    u->MutableConfig().edition = "squat";
    u->SetLockRetries(2, 10);
  }
  ASSERT_TRUE(first.AcquireInstanceLock());
  EXPECT_TRUE(first.LockHeld());
  EXPECT_TRUE(folder.Dir().Exists(kUpdaterLockFile));
  EXPECT_NE(std::string::npos,
            folder.Dir()
                .Read("updater.log")
                .find("|lock folder not usable, locked updater.lock in the game folder\r\n"));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(second.AcquireInstanceLock());
  EXPECT_EQ("Another Updater is still running. Exiting...\n", ::testing::internal::GetCapturedStdout());
  first.ReleaseInstanceLock();
  EXPECT_TRUE(second.AcquireInstanceLock());
  second.ReleaseInstanceLock();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Root()));

  std::filesystem::remove(folder.Dir().Root() / kUpdaterLockFile);
  std::filesystem::create_directory(folder.Dir().Root() / kUpdaterLockFile);
  EXPECT_TRUE(first.AcquireInstanceLock());
  EXPECT_FALSE(first.LockHeld());
  EXPECT_NE(
      std::string::npos,
      folder.Dir().Read("updater.log").find("|lock unavailable (also updater.lock), running without it\r\n"));
}
#endif

}  // namespace
}  // namespace korvalume
