// The single-updater lock per game and edition.
#include <gtest/gtest.h>

#include <string>

#include "framework/settings.h"
#include "platform/instance_lock.h"
#include "updater/updater_test_support.h"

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

}  // namespace
}  // namespace korvalume
