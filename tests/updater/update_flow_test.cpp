// The top-level state machine of the normal mode: ticks, the button, and how a job's end is shown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/download.h"
#include "net/download_url.h"
#include "net/update_job.h"
#include "support/fixture_server.h"
#include "updatedata/hashes.h"
#include "updater_test_support.h"

namespace korvalume {
namespace {

class RecordingShell : public Application {
 public:
  void SetStatusText(const std::u16string& text) override { statuses.push_back(text); }
  void ShowMessage(const FrameworkString& text, bool error) override {
    messages.push_back(text.Str());
    errors.push_back(error);
  }
  // A tick that arrives while the closing steps run, as one may while a step shows a message.
  void StopTimer() override {
    ++timerStops;
    if (tickInside) {
      tickInside = false;
      owner_->Tick();
    }
  }

  std::vector<std::u16string> statuses;
  std::vector<std::string> messages;
  std::vector<bool> errors;
  int timerStops = 0;
  bool tickInside = false;  // the next StopTimer ticks the owner once
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The retry budget is the process's: a test before this one in the same process may have
    // spent it, and every case here starts as a fresh updater does.
    ProcessRetryBudget().count = 0;
    auto owned = std::make_unique<RecordingShell>();
    shell = owned.get();
    updater.SetApplication(std::move(owned));
    UpdaterConfig& config = updater.MutableConfig();
    config.language = "en";
    config.gameName = "g";
    config.edition = "e";
    config.executeOption = "game";
    updater.LoadTexts();
    updater.BeginFlow();
  }

  void MakeJob(const std::string& host, UpdateJobSettings settings = {}) {
    settings.gameName = "g";
    settings.edition = "e";
    updater.SetJob(std::unique_ptr<UpdateJob, UpdateJobDeleter>(new UpdateJob(
        ParseServerSetting(host), "updater", FrameworkString("/g/pc/live/e/_main.txt.bin"), settings)));
  }

  // Ticks as the console loop does until the shell is asked to quit.
  int TickUntilQuit() {
    int ticks = 0;
    while (!shell->QuitRequested() && ticks < 100) {
      updater.Tick();
      ++ticks;
    }
    return ticks;
  }

  testing::WorkingFolder folder;
  testing::TestUpdater updater;
  RecordingShell* shell = nullptr;
};

// A Tick that arrives while another one runs must not step again: here it would run the
// closing steps a second time.
TEST_F(UpdateFlowTest, TickInsideATickDoesNothing) {
  ProcessRetryBudget().count = 6;  // the next failure puts the job offline
  MakeJob("127.0.0.1:" + std::to_string(testing::FixtureServer::ClosedPort()));
  shell->tickInside = true;
  TickUntilQuit();
  EXPECT_EQ(FlowState::Quit, updater.State());
  EXPECT_EQ(1, shell->timerStops);
  const std::string log = folder.Dir().Read("updater.log");
  const size_t quit = log.find("|Status: QUIT\r\n");
  ASSERT_NE(std::string::npos, quit) << log;
  EXPECT_EQ(std::string::npos, log.find("|Status: QUIT\r\n", quit + 1)) << log;
}

// The first tick starts the job and shows the version check with its line feed (no follow
// number yet) and an empty progress.
TEST_F(UpdateFlowTest, FirstTickShowsTheVersionCheck) {
  MakeJob("127.0.0.1:9");
  updater.Tick();
  EXPECT_EQ(FlowState::GameUpdate, updater.State());
  EXPECT_EQ(JobState::FetchingVersion, updater.Job()->State());
  ASSERT_FALSE(shell->statuses.empty());
  EXPECT_EQ(u"Checking Version\n", shell->statuses.back());
  EXPECT_NE(std::string::npos, folder.Dir().Read("updater.log").find("|Status: GAME_UPDATE\r\n"));
}

TEST_F(UpdateFlowTest, OfflineJobEndsQuietlyAndTheGameStillStarts) {
  ProcessRetryBudget().count = 6;  // the next failure puts the job offline
  MakeJob("127.0.0.1:" + std::to_string(testing::FixtureServer::ClosedPort()));
  ::testing::internal::CaptureStdout();
  TickUntilQuit();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(JobState::Offline, updater.Job()->State());
  EXPECT_EQ(FlowState::Quit, updater.State());
  EXPECT_TRUE(shell->messages.empty());
  EXPECT_EQ(std::string::npos, out.find("set versionhash")) << out;
  EXPECT_FALSE(updater.GameUpdateOk());
  EXPECT_EQ("game", updater.FollowUpProgram());
  EXPECT_EQ(1, shell->timerStops);
}

TEST_F(UpdateFlowTest, FailedJobIsShownOnceAsAnError) {
  UpdateJobSettings settings;
  settings.localVersionFile = "missing.txt";
  MakeJob("127.0.0.1:9", settings);
  TickUntilQuit();
  ASSERT_EQ(1u, shell->messages.size());
  EXPECT_EQ("Error\nlocal file not found: missing.txt", shell->messages[0]);
  EXPECT_TRUE(shell->errors[0]);
  EXPECT_EQ(FlowState::Quit, updater.State());
  EXPECT_FALSE(updater.GameUpdateOk());
  EXPECT_NE(std::string::npos, folder.Dir().Read("updater.log").find("|state 9"))
      << folder.Dir().Read("updater.log");
}

// Steps that need no waiting follow each other within one tick, each state still logged in its
// order: a game that is up to date (here from a version file on disk) is done in the first tick
// instead of one tick per state.
TEST_F(UpdateFlowTest, StepsThatNeedNoWaitingRunInOneTick) {
  folder.Dir().Write("updater", "the running updater");
  folder.Dir().Write("local.txt", "MagicVersionFile\r\n" + Sha256Text(FileSha256("updater")) +
                                      " 127.0.0.1:1/bin/updater\r\n1\r\n\r\n\r\n");
  UpdateJobSettings settings;
  settings.localVersionFile = "local.txt";
  MakeJob("127.0.0.1:9", settings);
  EXPECT_EQ(1, TickUntilQuit());
  EXPECT_TRUE(updater.GameUpdateOk());
  EXPECT_EQ(FlowState::Quit, updater.State());
  const std::string log = folder.Dir().Read("updater.log");
  size_t at = 0;
  for (const char* line :
       {"|Status: GAME_UPDATE\r\n", "|state 2\r\n", "|state 10\r\n", "|version 1\r\n", "|state 3\r\n",
        "|state 8\r\n", "|Status: GAME_UPDATE_DONE\r\n", "|Status: QUIT\r\n"}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(std::string::npos, found) << line << " after " << at << " in\n" << log;
    at = found + 1;
  }
}

TEST_F(UpdateFlowTest, ButtonLeavesAtOnce) {
  MakeJob("127.0.0.1:9");
  updater.Tick();
  ::testing::internal::CaptureStdout();
  updater.ButtonPressed();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(shell->QuitRequested());
  EXPECT_EQ(1, shell->timerStops);
  EXPECT_EQ("game", updater.FollowUpProgram());
  EXPECT_EQ(std::string::npos, out.find("set versionhash")) << out;
}

}  // namespace
}  // namespace korvalume
