// The follow-up program's start: nothing for an empty program, the game handed to the
// supervisor, a program on its own started directly, and what a failed direct start shows.
#include "updater/game_launch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "supervision/watchdog.h"
#include "ui/application.h"

namespace korvalume {
namespace {

// Records what the launch hands to the supervisor; every other operation is unused here.
class RecordingWatchdog final : public Watchdog {
 public:
  void SetTimeout(int32_t) override {}
  void SetParameter(const FrameworkString&, const FrameworkString&) override {}
  FrameworkString GetParameter(const FrameworkString&) override { return {}; }
  FrameworkString GetParameters() override { return {}; }
  bool Execute(const FrameworkString& name, const FrameworkString& program, const FrameworkString& arguments,
               const FrameworkString& logName) override {
    executed.push_back(name.Str() + "|" + program.Str() + "|" + arguments.Str() + "|" + logName.Str());
    return false;  // the outcome is the supervisor's to report, not the launch's
  }
  void Schedule(const FrameworkString&, const FrameworkString&, const FrameworkString&,
                const FrameworkString&) override {}
  bool IsProcessFinished(const FrameworkString&, bool&, int32_t&) override { return false; }
  void OpenHelpCMS() override {}
  void HandleRequest() override {}
  void LogToConsole(std::u16string_view) override {}
  int32_t SendRequest(const FrameworkString&, const FrameworkString&, const StringArray&) override {
    return -1;
  }
  bool GetResponse(int32_t, bool&, StringArray&) override { return false; }
  bool IsServer() override { return true; }

  std::vector<std::string> executed;
};

class RecordingShell final : public Application {
 public:
  void LastErrorMessage(const std::u16string& text) override { errors.push_back(text); }
  std::vector<std::u16string> errors;
};

TEST(GameLaunchTest, EachKindOfStart) {
  RecordingWatchdog watchdog;
  RecordingShell shell;
  EXPECT_EQ(StartResult::NothingToStart, StartProgramm("", " -a b", true, &watchdog, shell));
  EXPECT_TRUE(watchdog.executed.empty());

  // The game's arguments travel through the supervisor; a failed start is still "started".
  EXPECT_EQ(StartResult::Started, StartProgramm("bin/game", " prog -a b", true, &watchdog, shell));
  EXPECT_EQ(std::vector<std::string>{"game|bin/game| prog -a b|game.log"}, watchdog.executed);

  // Direct: the argument text follows the program without a blank of its own.
#if defined(_WIN32)
  // A program every Windows has on its search path that ends at once.
  const char* const program = "hostname";
#else
  const char* const program = "true";
#endif
  EXPECT_EQ(StartResult::Started, StartProgramm(program, " -x", false, &watchdog, shell));
  EXPECT_TRUE(shell.errors.empty());

  // A failed direct start names the program's first word only.
  EXPECT_EQ(StartResult::DirectFailed,
            StartProgramm("no-such-program-here with blanks", "", false, &watchdog, shell));
  ASSERT_EQ(1u, shell.errors.size());
  EXPECT_EQ(u"no-such-program-here", shell.errors[0]);
  // ... after the system's text of the failure, which the shell reads from the last error.
  EXPECT_EQ(ENOENT, platform::LastErrorCode());
  EXPECT_EQ(1u, watchdog.executed.size());
}

}  // namespace
}  // namespace korvalume
