// The follow-up program's start: nothing for an empty program, the game handed to the
// supervisor, a program on its own started directly, and what a failed direct start shows.
#include "updater/game_launch.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "supervision/watchdog.h"
#include "support/current_folder.h"
#include "support/temp_dir.h"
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

#if !defined(_WIN32)
// A game installed without execute bits still starts; the program text may name any file on
// the system, and only one inside the game folder (also not one a link there leads out to) is
// changed.
TEST(StartProgramm, MakesTheGameRunnableOnlyInsideTheGameFolder) {
  testing::TempDir dir;
  dir.Write("game/game.sh", "#!/bin/sh\n");
  dir.Write("game/bin/tool", "#!/bin/sh\n");
  dir.Write("outside/prog", "#!/bin/sh\n");
  std::filesystem::create_symlink(dir.Path("outside/prog"), dir.Path("game/linked"));
  for (const char* file : {"game/game.sh", "game/bin/tool", "outside/prog"})
    ASSERT_EQ(0, ::chmod(dir.Path(file).c_str(), 0644));
  const struct {
    std::string program;
    std::string file;
    mode_t mode;
  } cases[] = {
      {"game.sh -window", "game/game.sh", 0755},
      {"\"bin/tool\"", "game/bin/tool", 0755},
      {dir.Path("outside/prog"), "outside/prog", 0644},
      {"linked", "outside/prog", 0644},
  };
  testing::CurrentFolder cwd(dir.Root() / "game");
  for (const auto& c : cases) {
    RecordingWatchdog watchdog;
    RecordingShell shell;
    EXPECT_EQ(StartResult::Started, StartProgramm(c.program, "", true, &watchdog, shell)) << c.program;
    struct stat info {};
    ASSERT_EQ(0, ::stat(dir.Path(c.file).c_str(), &info));
    EXPECT_EQ(c.mode, info.st_mode & 0777) << c.program;
  }
}
#endif

}  // namespace
}  // namespace korvalume
