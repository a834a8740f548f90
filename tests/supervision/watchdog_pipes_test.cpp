// Both watchdog ends over real pipes: this test binary starts itself as the supervised child
// (the mode in KORVALUME_WATCHDOG_CHILD), so the supervisor, the platform's child processes
// and the supervised end run exactly as they do between the updater and a game.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "framework/statistics.h"
#include "framework/string_array.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "supervision/platform_channels.h"
#include "supervision/watchdog_fields.h"
#include "supervision/watchdog_server.h"
#include "supervision/watchdog_stub.h"
#include "support/posix_environment.h"

namespace korvalume {
namespace {

constexpr const char* kModeVariable = "KORVALUME_WATCHDOG_CHILD";

// Every byte a field can carry: all but CR, which the protocol drops, and NUL, which ends a text.
std::string EveryByte() {
  std::string text;
  for (int b = 1; b < 256; ++b) {
    if (b != '\r') text += static_cast<char>(b);
  }
  return text;
}

int RunChild(const std::string& mode) {
  WinWatchdogStub stub(PlatformStandardStreams());
  if (mode == "echo") {
    // Hands back what it was given, and shows that replies come in the order asked.
    stub.SetParameter("got", stub.GetParameters());
    stub.SetParameter("first", stub.GetParameter("value"));
    return 0;
  }
  if (mode == "exit3") return 3;
  if (mode == "flood") {
    // Far more than a pipe holds, in lines that are not commands, one longer than any line kept.
    const std::string line = "x" + std::string(4096, 'y') + "\n";
    for (int i = 0; i < 2048; ++i) {
      if (!platform::WriteStandardOutput(line)) return 1;
    }
    if (!platform::WriteStandardOutput(std::string(1100000, 'z') + "\n")) return 1;
    stub.SetParameter("flooded", "yes");
    return 0;
  }
  if (mode == "endless-line") {
    // 50 MB without a line feed, then a command the supervisor must still answer.
    const std::string piece(1 << 20, 'w');
    for (int i = 0; i < 50; ++i) {
      if (!platform::WriteStandardOutput(piece)) return 1;
    }
    if (!platform::WriteStandardOutput("\n")) return 1;
    stub.SetParameter("flooded", "yes");
    return 0;
  }
  if (mode == "requests") {
    const std::shared_ptr<void> commands = CreateStatisticsCommands();
    // Answers the supervisor's requests until it is told to stop or a few seconds pass.
    const uint32_t start = platform::TickCount();
    while (platform::TickCount() - start < 5000) {
      stub.HandleRequest();
      if (stub.GetParameter("stop").Str() == "1") return 0;
      platform::SleepMs(5);
    }
    return 1;
  }
  if (mode == "schedule") {
    stub.Schedule("later", platform::ExecutablePath().c_str(), "", "later.log");
    return 3;
  }
  return 2;
}

// Runs before GoogleTest: in the child the test binary becomes the supervised program.
const bool kIsChild = [] {
  const char* mode = std::getenv(kModeVariable);
  if (mode == nullptr) return false;
  std::_Exit(RunChild(mode));
}();

struct Report {
  int32_t exitCode;
  std::string program;
};

class WatchdogPipesTest : public ::testing::Test {
 protected:
  WatchdogPipesTest() : server(PlatformChildStarter(), [](std::u16string_view) {}) {
    server.StartSupervision(
        "server", "updater",
        [this](const FrameworkString& program, const FrameworkString&, int32_t code, const FrameworkString&) {
          reports.push_back({code, program.Str()});
        });
  }

  bool Start(const std::string& mode, const std::string& arguments = "") {
    ::setenv(kModeVariable, mode.c_str(), 1);
    const bool started = server.Execute("game", FrameworkString(platform::ExecutablePath()),
                                        FrameworkString(arguments), "game.log");
    ::unsetenv(kModeVariable);
    return started;
  }

  // Polls as the updater does until nothing supervised runs; false when that took too long.
  bool Supervise(uint32_t limitMs = 20000) {
    const uint32_t start = platform::TickCount();
    while (server.PollChildren()) {
      if (platform::TickCount() - start > limitMs) return false;
      platform::SleepMs(10);
    }
    return true;
  }

  WinWatchdogServer server;
  std::vector<Report> reports;
};

TEST_F(WatchdogPipesTest, ParametersRoundTripEveryByte) {
  server.SetParameter("value", FrameworkString(EveryByte()));
  server.SetParameter("value", "second");
  ASSERT_TRUE(Start("echo", "tail args"));
  ASSERT_TRUE(Supervise());
  EXPECT_EQ("-value " + EveryByte() + " -value second tail args", server.GetParameter("got").Str());
  EXPECT_EQ(EveryByte(), server.GetParameter("first").Str());
  EXPECT_TRUE(reports.empty());
}

// 0 ends silently, 3 is reported once, a program that cannot start is reported with -1000.
TEST_F(WatchdogPipesTest, ExitCodesReachTheCallback) {
  ASSERT_TRUE(Start("exit3"));
  ASSERT_TRUE(Supervise());
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(3, reports[0].exitCode);
  bool finished = false;
  int32_t code = 0;
  ASSERT_TRUE(server.IsProcessFinished("game", finished, code));
  EXPECT_TRUE(finished);
  EXPECT_EQ(3, code);

  reports.clear();
  EXPECT_FALSE(server.Execute("game", "/no/such/program", "", "game.log"));
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(-1000, reports[0].exitCode);
  EXPECT_FALSE(server.PollChildren());
}

// After "Schedule" nothing is reported: neither the child's own exit code nor the scheduled
// program's, which starts once the child has ended.
TEST_F(WatchdogPipesTest, ScheduledProgramRunsAfterAndNothingIsReported) {
  ASSERT_TRUE(Start("schedule"));
  // The supervisor starts the scheduled program itself, with its own environment.
  ::setenv(kModeVariable, "exit3", 1);
  const bool ended = Supervise();
  ::unsetenv(kModeVariable);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(reports.empty());
  ASSERT_EQ(2u, server.Processes().size());
  EXPECT_EQ("later", server.Processes()[1]->name.Str());
  EXPECT_TRUE(server.Processes()[1]->finished);
  EXPECT_EQ(3u, server.Processes()[1]->exitCode);
}

TEST_F(WatchdogPipesTest, RepliesAreMatchedToRequestsInOrder) {
  ASSERT_TRUE(Start("requests"));
  StringArray none;
  StringArray path;
  path.Append("missing");
  const int32_t list = server.SendRequest("game", "ListStat", none);
  const int32_t get = server.SendRequest("game", "GetStat", path);
  const int32_t unknown = server.SendRequest("game", "NoSuchCommand", none);
  EXPECT_EQ(0, list);
  bool failed = true;
  StringArray results;
  const uint32_t start = platform::TickCount();
  while (!server.GetResponse(unknown, failed, results) && platform::TickCount() - start < 5000) {
    server.PollChildren();
    platform::SleepMs(5);
  }
  EXPECT_TRUE(failed);
  results.Clear();
  ASSERT_TRUE(server.GetResponse(list, failed, results));
  EXPECT_FALSE(failed);
  EXPECT_EQ(0, results.Count());
  ASSERT_TRUE(server.GetResponse(get, failed, results));
  EXPECT_FALSE(failed);
  ASSERT_EQ(1, results.Count());
  EXPECT_EQ("statistics not found", results[0].Str());
  server.SetParameter("stop", "1");
  ASSERT_TRUE(Supervise());
  EXPECT_TRUE(reports.empty());
}

// A child that writes much more than a pipe holds, and a line past the limit, neither blocks
// the supervisor nor keeps it from the command that follows.
TEST_F(WatchdogPipesTest, FloodingChildIsReadAndItsCommandStillAnswered) {
  ASSERT_TRUE(Start("flood"));
  ASSERT_TRUE(Supervise());
  EXPECT_EQ("yes", server.GetParameter("flooded").Str());
  EXPECT_TRUE(reports.empty());
}

// A child's pipe is emptied in one poll, not one piece at a time: 50 MB without a line feed
// pass in a few polls rather than the 800 that pieces of 64 KiB would need, and the command
// after them is answered.
TEST_F(WatchdogPipesTest, EndlessLineIsReadAtThePipesPace) {
  ASSERT_TRUE(Start("endless-line"));
  int polls = 0;
  while (server.PollChildren() && polls < 4000) {
    ++polls;
    platform::SleepMs(10);
  }
  EXPECT_EQ("yes", server.GetParameter("flooded").Str());
  EXPECT_LT(polls, 400);
}

// The "command" options of the supervisor's own command line run in their order before
// anything else: the second starts the child, which already finds the first's parameter.
TEST(WatchdogPipesCommandLineTest, CommandOptionsRunInOrder) {
  WinWatchdogServer server(PlatformChildStarter(), [](std::u16string_view) {});
  ::setenv(kModeVariable, "echo", 1);
  server.StartSupervision(
      "server",
      FrameworkString("updater -command SetParameter;value;from\\92command -command "
                      "Execute;game;" +
                      EncodeField(FrameworkString(platform::ExecutablePath())).Str() + ";;game.log"),
      {});
  ::unsetenv(kModeVariable);
  const uint32_t start = platform::TickCount();
  while (server.PollChildren() && platform::TickCount() - start < 20000) platform::SleepMs(10);
  EXPECT_EQ("-value from\\command", server.GetParameter("got").Str());
  EXPECT_EQ("from\\command", server.GetParameter("first").Str());
}

}  // namespace
}  // namespace korvalume
