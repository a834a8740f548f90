// The updater binary with and without config.bin: exit codes, messages, passed-through flags,
// the installation id and the hash mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_updater.h"
#include "platform/clock.h"
#include "platform/digest.h"
#include "support/fixture_server.h"
#include "updatedata/scramble.h"

#include <sys/stat.h>
#include <unistd.h>

namespace korvalume {
namespace {

using testing::HasLogLine;
using testing::MakeIrregularFile;
using testing::RunUpdater;
using testing::TempDir;

void WriteConfig(const TempDir& dir, const std::string& text, const std::string& name = "config.bin") {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  Scramble(name, bytes);  // keyed with the path the updater opens it by
  dir.Write(name, bytes);
}

std::string ReadConfig(const TempDir& dir, const std::string& name = "config.bin") {
  const std::string raw = dir.Read(name);
  std::vector<uint8_t> bytes(raw.begin(), raw.end());
  Scramble(name, bytes);
  return std::string(bytes.begin(), bytes.end());
}

TEST(ConfigEndToEnd, MissingConfigurationFailsWithBadConfigFile) {
  TempDir dir;
  const auto run = RunUpdater(dir, {"-language", "de", "-edition", "e", "-game", "g", "-install", "p.gar"});
  EXPECT_EQ(4, run.exitCode);
  EXPECT_EQ("bad config file", run.err);
  EXPECT_TRUE(HasLogLine(run, "bad config file"));
  EXPECT_TRUE(HasLogLine(run, "return error RETURN_INIT"));
  EXPECT_FALSE(HasLogLine(run, "installing p.gar"));
}

// Empty files, bytes scrambled under another key and plain garbage all read as a text
// without the required options.
TEST(ConfigEndToEnd, EmptyOrGarbageConfigurationEndsWithExitCodeFour) {
  const std::vector<std::vector<uint8_t>> contents = {
      {},
      {0x00, 0x01, 0xfe, 0xff, 0x2d, 0x00, 0x0a, 0x22},
      [] {
        std::string text = "-language de -edition e -game g -install p.gar";
        std::vector<uint8_t> bytes(text.begin(), text.end());
        Scramble("other.bin", bytes);
        return bytes;
      }(),
  };
  for (size_t i = 0; i < contents.size(); ++i) {
    TempDir dir;
    dir.Write("config.bin", contents[i]);
    const auto run = RunUpdater(dir, {});
    EXPECT_EQ(4, run.exitCode) << "case " << i;
    EXPECT_TRUE(HasLogLine(run, "missing option -language")) << "case " << i;
    EXPECT_TRUE(HasLogLine(run, "return error RETURN_INIT")) << "case " << i;
    EXPECT_FALSE(HasLogLine(run, "bad config file")) << "case " << i;
  }
}

// Without a message box the log is the only place that says why a run ended with exit code 4:
// it names the first required option that is missing.
TEST(ConfigEndToEnd, MissingRequiredOptionIsNamedInTheLog) {
  const struct {
    std::string config;  // empty: no config.bin
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {"-edition e -game g -execute x", {}, "missing option -language"},
      {"-language en -game g -execute x", {}, "missing option -edition"},
      {"-language en -edition e -execute x", {}, "missing option -game"},
      {"-language en -edition e -game g", {}, "missing option: one of -execute, -install or -release"},
      {"-language en -edition e -game g -allowedgameflags install",
       {"-install"},
       "missing option: one of -execute, -install or -release"},
      {"",
       {"-release", "1", "-language", "en", "-edition", "e", "-game", "g", "-old_version", "ov"},
       "missing option -old_hashes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.config.empty()) WriteConfig(dir, c.config + "\n-installation fixed");
    const auto run = RunUpdater(dir, c.args);
    EXPECT_EQ(4, run.exitCode) << c.line;
    EXPECT_TRUE(HasLogLine(run, c.line)) << c.line << "\n" << run.log;
    EXPECT_TRUE(HasLogLine(run, "return error RETURN_INIT")) << c.line;
    EXPECT_EQ("", run.out) << c.line;  // no message
    // A player's run stays silent; the release tool, run at a terminal, names what is missing.
    EXPECT_EQ(c.config.empty() ? std::string(c.line) + "\n" : "", run.err) << c.line;
  }
}

// A window that is not forced and cannot be made gives way to the console, as on a machine
// without a display; forced, it ends the run with the window's own error line.
TEST(ConfigEndToEnd, WithoutADisplayTheWindowGivesWayToTheConsoleUnlessForced) {
  TempDir dir;
  WriteConfig(dir, "-language en -edition e -game g -installation i -execute " + testing::NoOpGame());
  const auto run = RunUpdater(dir, {}, "KORVALUME_UI= DISPLAY= WAYLAND_DISPLAY=");
  EXPECT_EQ(0, run.exitCode) << run.err << run.log;
  EXPECT_NE(std::string::npos, run.out.find("Checking Version\n")) << run.out;
  EXPECT_FALSE(HasLogLine(run, "InitInstance failed")) << run.log;
  EXPECT_TRUE(HasLogLine(run, "Status: QUIT")) << run.log;

  const auto forced = RunUpdater(dir, {}, "KORVALUME_UI=window DISPLAY= WAYLAND_DISPLAY=");
  EXPECT_EQ(4, forced.exitCode) << forced.log;
  EXPECT_NE(std::string::npos, forced.log.find("|CreateWindow failed! KorvalumeUpdater-%S-%S: "))
      << forced.log;
  EXPECT_TRUE(HasLogLine(forced, "InitInstance failed")) << forced.log;
  EXPECT_TRUE(HasLogLine(forced, "return error RETURN_INIT")) << forced.log;
  EXPECT_FALSE(HasLogLine(forced, "Status: GAME_UPDATE")) << forced.log;
}

// "execute" outranks "install": the update is prepared (lock, connection) but the run still
// ends right after it with exit code 0, as after a one-shot mode, and installs nothing.
TEST(ConfigEndToEnd, ExecuteBesideAOneShotOptionEndsAfterInit) {
  TempDir dir;
  WriteConfig(dir, "-language en -edition e -game g -installation i -execute game -install p.gar");
  const auto run = RunUpdater(dir, {});
  EXPECT_EQ(0, run.exitCode) << run.log;
  EXPECT_TRUE(HasLogLine(run, "connect")) << run.log;
  EXPECT_FALSE(HasLogLine(run, "Status: GAME_UPDATE")) << run.log;
  EXPECT_FALSE(HasLogLine(run, "installing p.gar")) << run.log;
  EXPECT_FALSE(HasLogLine(run, "return 0")) << run.log;
}

// Only the flags the configuration allows come through from the command line; the rest
// (here "install" when it is not allowed) has no effect.
TEST(ConfigEndToEnd, AllowedGameFlagsPassThroughOthersAreIgnored) {
  const std::string base = "-language en\n-edition e\n-game g\n-installation fixed\n";
  struct Case {
    std::string config;
    bool installs;
  } cases[] = {
      {base + "-allowedgameflags language,install\n", true},
      {base + "-allowedgameflags language\n", false},
      {base, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteConfig(dir, c.config);
    const auto run = RunUpdater(dir, {"-install", "p.gar", "-language", "fr"});
    EXPECT_EQ(4, run.exitCode) << c.config;  // the packet does not exist
    EXPECT_EQ(c.installs, HasLogLine(run, "installing p.gar")) << c.config;
    EXPECT_EQ(c.installs, HasLogLine(run, "install error")) << c.config;
    EXPECT_EQ(c.config, ReadConfig(dir)) << "an existing id adds nothing";
  }
}

TEST(ConfigEndToEnd, InstallationIdIsAppendedOnce) {
  TempDir dir;
  const std::string config = "-language en\n-edition e\n-game g\n-allowedgameflags install";
  WriteConfig(dir, config);

  const auto first = RunUpdater(dir, {"-install", "p.gar"});
  EXPECT_EQ(4, first.exitCode);
  const std::string afterFirst = ReadConfig(dir);
  const std::string prefix = config + "\n-installation ";
  ASSERT_EQ(prefix, afterFirst.substr(0, prefix.size()));
  EXPECT_EQ(24u, afterFirst.size() - prefix.size()) << afterFirst;

  const auto second = RunUpdater(dir, {"-install", "p.gar"});
  EXPECT_EQ(4, second.exitCode);
  EXPECT_EQ(afterFirst, ReadConfig(dir));
}

TEST(ConfigEndToEnd, ConfigOptionNamesAnotherFile) {
  TempDir dir;
  WriteConfig(dir, "-language en -edition e -game g -installation i -install q.gar", "settings.bin");
  const auto run = RunUpdater(dir, {"-config", "settings.bin"});
  EXPECT_EQ(4, run.exitCode);
  EXPECT_TRUE(HasLogLine(run, "installing q.gar"));
  EXPECT_FALSE(dir.Exists("config.bin"));
}

// A pipe without a writer, a folder and an endless device have no configuration to read; each
// ends the run like a broken file instead of holding it for ever.
TEST(ConfigEndToEnd, ConfigurationThatIsNoRegularFileIsABadConfigFile) {
  for (const char* kind : {"pipe", "folder", "device"}) {
    for (const std::string name : {"config.bin", "settings.bin"}) {
      TempDir dir;
      ASSERT_TRUE(MakeIrregularFile(dir.Path(name), kind)) << kind;
      const std::vector<std::string> args =
          name == "config.bin" ? std::vector<std::string>{} : std::vector<std::string>{"-config", name};
      const auto run = RunUpdater(dir, args);
      EXPECT_EQ(4, run.exitCode) << kind << " " << name;
      EXPECT_EQ("bad config file", run.err) << kind << " " << name;
      EXPECT_TRUE(HasLogLine(run, "bad config file")) << kind << " " << name;
    }
  }
}

// Something that is no regular file cannot be hashed, like a missing file: the mode fails at
// once and writes no hash that a version file could carry.
TEST(ConfigEndToEnd, HashModeOfNoRegularFileEndsAtOnce) {
  for (const char* kind : {"pipe", "folder", "device"}) {
    TempDir dir;
    ASSERT_TRUE(MakeIrregularFile(dir.Path("new_updater.exe"), kind)) << kind;
    const auto run = RunUpdater(dir, {"-hash", "new_updater.exe"});
    EXPECT_EQ(4, run.exitCode) << kind;
    EXPECT_EQ("", run.out) << kind;
    EXPECT_EQ("File Error: could not read 'new_updater.exe' to hash it\n", run.err) << kind;
    EXPECT_FALSE(dir.Exists("updater.hash")) << kind;
  }
}

TEST(ConfigEndToEnd, HashModeNeedsNoConfiguration) {
  TempDir dir;
  const std::string content = "pretend executable";
  dir.Write("new_updater.exe", content);
  const auto run = RunUpdater(dir, {"-hash", "new_updater.exe"});
  ASSERT_EQ(0, run.exitCode) << run.log;
  const auto digest = platform::Sha256(content.data(), content.size());
  std::string hex;
  for (uint8_t b : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  EXPECT_EQ(hex, dir.Read("updater.hash"));
  EXPECT_EQ(hex + "\n", run.out);
  EXPECT_TRUE(HasLogLine(run, "bad config file ignored."));
  EXPECT_FALSE(HasLogLine(run, "return error RETURN_INIT"));
}

// The check flag on the command line stands for the configuration; its error line is
// written and no mode runs.
TEST(ConfigEndToEnd, CheckFlagReplacesTheConfiguration) {
  TempDir dir;
  const auto run =
      RunUpdater(dir, {"-check", "1", "-language", "en", "-edition", "e", "-game", "g", "-install", "p.gar"});
  EXPECT_TRUE(HasLogLine(run, "ERROR: commandline option \"check\" does not exist anymore!"));
  EXPECT_FALSE(HasLogLine(run, "installing p.gar"));
  EXPECT_FALSE(HasLogLine(run, "bad config file"));
}

// An updater of the same game and edition holds the lock: the new one waits its eleven
// seconds' worth of attempts and leaves with exit code 4 before it contacts anybody. The holder
// is a real updater kept in its first request by a server that never answers.
TEST(ConfigEndToEnd, SecondUpdaterOfTheSameGameGivesUp) {
  testing::FixtureServer silent;
  ASSERT_TRUE(silent.Listening());
  silent.SetHandler([](const testing::ReceivedRequest&) { return testing::Reply().Stall(); });
  TempDir holderDir, dir;
  // The lock is machine-wide: a name of this run's own keeps other test runs out of it.
  const std::string game = "e2e lock " + dir.Root().filename().string();
  const std::vector<std::string> args = {"-check", "1", "-language", "en", "-edition", "gold", "-game", game};
  testing::UpdaterRun holder;
  std::thread holding(
      [&] { holder = RunUpdater(holderDir, args, "KORVALUME_UPDATE_SERVER=" + silent.Address()); });
  struct Join {
    testing::FixtureServer& server;
    std::thread& thread;
    ~Join() {
      server.Stop();
      thread.join();
    }
  } join{silent, holding};
  ASSERT_TRUE(silent.WaitForRequests(1, 60000)) << "the first updater never asked for its version file";

  const uint32_t start = platform::TickCount();
  const auto run = RunUpdater(dir, args);
  const uint32_t elapsed = platform::TickCount() - start;
  EXPECT_EQ(4, run.exitCode);
  EXPECT_TRUE(HasLogLine(run, "Another Updater is still running. Exiting...")) << run.log;
  EXPECT_NE(std::string::npos, run.out.find("Another Updater is still running. Exiting...\n"));
  EXPECT_FALSE(HasLogLine(run, "connect"));
  EXPECT_GE(elapsed, 9500u);
  EXPECT_LT(elapsed, 30000u);
  EXPECT_EQ(1u, silent.Requests().size()) << "only the holder asks the server";
}

// Without a runtime folder, another user of the machine was first to make the private lock
// folder (or a link in its place): the updater locks updater.lock in the game folder instead,
// says so, and starts the game at once - no waiting out the retries, no refused start.
TEST(ConfigEndToEnd, SquattedLockFolderStillStartsTheGame) {
  if (testing::UnderWine()) GTEST_SKIP() << "the lock folder belongs to the POSIX build";
  const bool root = ::geteuid() == 0;
  for (const bool link : {true, false}) {
    if (!link && !root) continue;  // only root can give a folder to another user; CI is root
    SCOPED_TRACE(link ? "link" : "another user's folder");
    TempDir dir, shared, elsewhere;
    const std::filesystem::path squatted = shared.Root() / ("korvalume-" + std::to_string(::geteuid()));
    if (link) {
      std::filesystem::create_directory_symlink(elsewhere.Root(), squatted);
    } else {
      std::filesystem::create_directory(squatted);
      ASSERT_EQ(0, ::chown(squatted.c_str(), 54321, 54321));
      ASSERT_EQ(0, ::chmod(squatted.c_str(), 0777));
    }
    WriteConfig(dir, "-language en -edition e -game g -execute " +
                         testing::BuiltProgram("korvalume-demo-game") + " -demo_exit 0");
    const uint32_t start = platform::TickCount();
    const auto run = RunUpdater(dir, {}, "XDG_RUNTIME_DIR= TMPDIR=" + testing::ShellQuote(shared.Path()));
    const uint32_t elapsed = platform::TickCount() - start;
    EXPECT_EQ(0, run.exitCode) << run.out << run.log;
    EXPECT_TRUE(HasLogLine(run, "lock folder not usable, locked updater.lock in the game folder")) << run.log;
    EXPECT_FALSE(HasLogLine(run, "Another Updater is still running. Exiting...")) << run.log;
    EXPECT_TRUE(HasLogLine(run, "return 0")) << run.log;
    const std::string raw = dir.Read("game.log");
    std::string gameLog;  // UTF-16LE of ASCII text
    for (size_t i = 0; i < raw.size(); i += 2) gameLog += raw[i];
    EXPECT_NE(std::string::npos, gameLog.find("demo game started")) << gameLog;
    EXPECT_TRUE(dir.Exists("updater.lock"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Root()));
    // The ten seconds of retries are what a refused lock costs; none are spent here.
    EXPECT_LT(elapsed, 9000u);
  }
}

}  // namespace
}  // namespace korvalume
