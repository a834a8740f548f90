// The updater as the game's launcher: the demo game started on pipes after the update, what it
// receives, its helper program, and the crash report of a game that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/run_updater.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

using testing::HasLogLine;
using testing::RunUpdater;
using testing::TempDir;

const std::string kDemoGame = testing::BuiltProgram("korvalume-demo-game");

void WriteConfig(const TempDir& dir, const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  Scramble("config.bin", bytes);
  dir.Write("config.bin", bytes);
}

// game.log is UTF-16LE; the demo game writes ASCII, so every other byte is the text.
std::string GameLog(const TempDir& dir) {
  const std::string raw = dir.Read("game.log");
  std::string text;
  for (size_t i = 0; i < raw.size(); i += 2) text += raw[i];
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The update server is a closed port, so the run goes offline at once and the game starts as
// after any update; what a game gets and does is the same.
TEST(LaunchEndToEnd, GameGetsItsParametersStartsAHelperAndEndsTheRun) {
  TempDir dir;
  WriteConfig(dir, "-language en -edition e -game g -installation i1 -execute " + kDemoGame +
                       " -demo_child " + testing::NoOpGame() + " -demo_exit 0");
  const auto run = RunUpdater(dir, {});
  const auto ended = std::filesystem::file_time_type::clock::now();
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  const std::string log = GameLog(dir);
  EXPECT_NE(std::string::npos, log.find("-language en -edition e -game g -installation i1 -execute ")) << log;
  EXPECT_NE(std::string::npos, log.find("helper " + testing::NoOpGame() + " ended with 0")) << log;
  EXPECT_NE(std::string::npos, log.find("exit code 0")) << log;
  // The game's console lines reach the updater's standard output.
  EXPECT_NE(std::string::npos, run.out.find("demo game: started with ")) << run.out;
  // Nothing is handed to the browser, also not a moment later.
  const std::string browser = testing::AwaitBrowserCalls(run, 1, 500);
  EXPECT_TRUE(browser.empty()) << browser;
  // The updater ends once the game has: it polls every 100 ms (a loaded machine may add more).
  const auto gameEnd = std::filesystem::last_write_time(dir.Root() / "game.log");
  EXPECT_LT(ended - gameEnd, std::chrono::seconds(2));
  EXPECT_TRUE(HasLogLine(run, "return 0")) << run.log;
}

// A game that fails opens exactly one crash report; one that cannot start reports -1000.
TEST(LaunchEndToEnd, FailingGameOpensOneCrashReport) {
  const struct {
    std::string execute;
    std::string exitPart;
    bool withLog;
  } cases[] = {
      {kDemoGame + " -demo_exit 3", "exitcode=3&", true},
      {"no-such-game", "exitcode=-1000&", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteConfig(dir, "-language en -edition e -game g -installation i1 -execute " + c.execute);
    const auto run = RunUpdater(dir, {});
    EXPECT_EQ(0, run.exitCode) << c.execute << run.log;
    const std::string browser = testing::AwaitBrowserCalls(run, 1);
    // A moment more, so that a second call would be seen too.
    const std::vector<std::string> opened = Lines(testing::AwaitBrowserCalls(run, 2, 300));
    ASSERT_EQ(1u, opened.size()) << c.execute << "\n" << browser;
    const std::string& address = opened[0];
    EXPECT_EQ(0u, address.find("http://127.0.0.1:9/errorHandler.aspx?" + c.exitPart + "versionhash=unknown"))
        << address;
    EXPECT_NE(std::string::npos, address.find("&installation=i1")) << address;
    EXPECT_NE(std::string::npos, address.find("&r=")) << address;
    const size_t logPart = address.find("&log=");
    ASSERT_NE(std::string::npos, logPart) << address;
    // The demo game left a log to send; a game that never ran left none, and the report says why.
    EXPECT_EQ(c.withLog, address.compare(logPart, std::string::npos, "&log=error") != 0 &&
                             address.find("No%20such%20file", logPart) == std::string::npos)
        << address;
    EXPECT_LE(address.size(), 2048u);
  }
}

}  // namespace
}  // namespace korvalume
