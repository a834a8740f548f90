// The runner: the effective command line, the single-instance rule, hooks and the exit code.
#include "framework/runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/settings.h"
#include "framework/text.h"
#include "platform/fp_control.h"
#include "platform/instance_lock.h"
#include "support/current_folder.h"
#include "support/temp_dir.h"

namespace korvalume {
namespace {

using korvalume::testing::TempDir;

// A watchdog end that answers the runner's two questions; the end itself is never touched.
class FakeWatchdog : public RunnerWatchdog {
 public:
  FakeWatchdog(bool server, std::string parameters) : server_(server), parameters_(std::move(parameters)) {}
  Watchdog& End() override { return *reinterpret_cast<Watchdog*>(this); }
  bool IsServer() override { return server_; }
  std::string GetParameters() override { return parameters_; }
  ~FakeWatchdog() override {
    if (onDestroy) onDestroy();
  }
  std::function<void()> onDestroy;

 private:
  bool server_;
  std::string parameters_;
};

std::u16string ReadLog(const TempDir& dir, const std::string& name) {
  std::string bytes = dir.Read(name);
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return text;
}

// The runner sets the x87 control word for the whole process; every test here gives the
// process back the word it found, so tests that run later compute as they would alone.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override { testing::UsePrivateLockFolder(); }
  void TearDown() override { platform::SetFloatingPointControlWord(savedControlWord_); }

 private:
  uint16_t savedControlWord_ = platform::FloatingPointControlWord();
};

TEST_F(Runner, MagicAccessTokenIsTheMd5OfTheLittleEndianConstant) {
  uint32_t magic = MagicConstant();
  const uint8_t bytes[4] = {static_cast<uint8_t>(magic), static_cast<uint8_t>(magic >> 8),
                            static_cast<uint8_t>(magic >> 16), static_cast<uint8_t>(magic >> 24)};
  std::string token = MagicAccessToken();
  EXPECT_EQ(token, Md5Hex(bytes, 4));
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, Md5Hex(&magic, 0));
}

TEST_F(Runner, EffectiveCommandLine) {
  const std::string token = MagicAccessToken();
  struct Case {
    std::string commandLine;
    int watchdog;  // 0 none, 1 supervisor, 2 supervised
    std::string expected;
  } cases[] = {
      // The right token keeps everything, also in a supervised process.
      {"prog -magic " + token + " -game g", 0, "prog -magic " + token + " -game g"},
      {"prog -magic " + token + " -game g", 2, "prog -magic " + token + " -game g"},
      // A wrong token drops every option and leaves the first non-option token; option values
      // are not skipped, so without a program path that is the wrong token itself.
      {"prog -game g -magic wrong", 1, "prog"},
      {"-magic wrong -game g", 1, "wrong"},
      {"-magic " + token.substr(1) + " -x 1", 2, token.substr(1)},
      {"\"/opt/my game/prog\" -magic wrong", 1, "\"/opt/my game/prog\""},
      // Without magic a supervised program gets its supervisor's parameters.
      {"prog -game own", 2, "prog -game sup -n 1"},
      {"-game own", 2, "own -game sup -n 1"},
      {"", 2, "-game sup -n 1"},
      // The supervisor, or a process without watchdog end, keeps its command line.
      {"prog -game own", 1, "prog -game own"},
      {"prog -game own", 0, "prog -game own"},
      // "-magic" without a value counts as absent.
      {"prog -magic", 2, "prog -game sup -n 1"},
  };
  for (const Case& c : cases) {
    FakeWatchdog watchdog(c.watchdog == 1, "-game sup -n 1");
    FrameworkString result =
        EffectiveCommandLine(FrameworkString(c.commandLine), c.watchdog ? &watchdog : nullptr);
    EXPECT_EQ(result.Str(), c.expected) << c.commandLine << " / watchdog " << c.watchdog;
  }
}

struct RunResult {
  int exitCode = -1;
  bool called = false;
  std::string commandLine;
  Watchdog* watchdog = nullptr;
  int showCommand = 0;
};

RunResult RunWith(const std::string& commandLine, const std::string& logPath,
                  const std::optional<std::u16string>& instanceName, RunnerHooks hooks = {},
                  int exitCode = 3) {
  RunResult r;
  hooks.processCommandLine = [commandLine] { return commandLine; };
  r.exitCode = RunApplication(
      [&](void*, int showCommand, const FrameworkString& effective, Watchdog* watchdog) {
        r.called = true;
        r.commandLine = effective.Str();
        r.watchdog = watchdog;
        r.showCommand = showCommand;
        return exitCode;
      },
      logPath, instanceName, true, hooks);
  return r;
}

// The system line is the first line of a run, even when the old log held other lines.
TEST_F(Runner, RunsTheFactoryWithHooksInOrder) {
  TempDir dir;
  dir.Write("watchdog.log", std::string("\xFF\xFE"
                                        "o\0l\0d\0\r\0\n\0",
                                        12));
  std::vector<std::string> order;
  Watchdog* created = nullptr;
  RunnerHooks hooks;
  hooks.crashFilter = [&](const std::function<int()>& body) {
    order.push_back("filter");
    int result = body();
    order.push_back("filter end");
    return result;
  };
  hooks.detectSystem = [&] {
    order.push_back("system");
    return std::string("Linux 6.1");
  };
  hooks.createWatchdog = [&](bool supervisor) -> std::unique_ptr<RunnerWatchdog> {
    order.push_back(supervisor ? "server" : "stub");
    auto end = std::make_unique<FakeWatchdog>(supervisor, "");
    created = &end->End();
    end->onDestroy = [&] { order.push_back("watchdog gone"); };
    return end;
  };
  hooks.createStatistics = [&] {
    order.push_back("statistics");
    return std::shared_ptr<void>(nullptr, [&](void*) { order.push_back("statistics gone"); });
  };
  hooks.deleteStatisticsRoot = [&] { order.push_back("statistics root"); };
  platform::SetFloatingPointControlWord(0x37F);
  RunResult r = RunWith("prog -game g", dir.Path("watchdog.log"), std::nullopt, hooks, 7);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.commandLine, "prog -game g");
  EXPECT_EQ(r.showCommand, 1);
  EXPECT_EQ(r.watchdog, created);
  EXPECT_EQ(order, (std::vector<std::string>{"filter", "system", "server", "statistics", "watchdog gone",
                                             "statistics gone", "filter end", "statistics root"}));
#if defined(__i386__) || defined(__x86_64__)
  EXPECT_EQ(platform::FloatingPointControlWord(), 0x27F);
#endif
  std::u16string log = ReadLog(dir, "watchdog.log");
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0], 0xFEFF);
  size_t lineEnd = log.find(u"\r\n");
  ASSERT_NE(lineEnd, std::u16string::npos);
  std::u16string first = log.substr(1, lineEnd - 1);
  const size_t bar = first.find(u'|');
  ASSERT_NE(bar, std::u16string::npos) << WideToUtf8(log);
  EXPECT_EQ(first.substr(bar), u"||Detected System: Linux 6.1") << WideToUtf8(log);
}

// A second instance under the runner's name does not run; "-multistart 1" lets it run.
TEST_F(Runner, SingleInstanceRule) {
  TempDir dir;
  const std::u16string name = u"KorvalumeRunnerTest-" + Utf8ToWide(dir.Root().filename().string().c_str());
  platform::InstanceLock other;
  ASSERT_TRUE(other.TryAcquire(WideToUtf8(name)));

  RunResult refused = RunWith("prog", dir.Path("watchdog.log"), name);
  EXPECT_FALSE(refused.called);
  EXPECT_EQ(refused.exitCode, 0);
  std::u16string log = ReadLog(dir, "watchdog.log");
  EXPECT_NE(log.find(u"||instance already running\r\n"), std::u16string::npos) << WideToUtf8(log);

  RunResult multistart = RunWith("prog -multistart 1", dir.Path("watchdog.log"), name);
  EXPECT_TRUE(multistart.called);
  EXPECT_EQ(multistart.exitCode, 3);
  // A flag needs its value: "-multistart 0" and a bare "-multistart" are not enough.
  EXPECT_FALSE(RunWith("prog -multistart 0", dir.Path("watchdog.log"), name).called);
  EXPECT_FALSE(RunWith("prog -multistart", dir.Path("watchdog.log"), name).called);

  other.Release();
  RunResult alone = RunWith("prog", dir.Path("watchdog.log"), name);
  EXPECT_TRUE(alone.called);
  // The runner let its own lock go at the end.
  EXPECT_TRUE(other.TryAcquire(WideToUtf8(name)));
  other.Release();
  std::filesystem::remove(platform::InstanceLock::LockFilePath(WideToUtf8(name)));
}

#ifndef _WIN32
// Where the named lock cannot be made (here a folder stands where its file would be) the
// runner locks a file in the working folder instead: the program starts, and that file keeps
// a second instance out. When that file cannot be made either, the program starts unguarded.
TEST_F(Runner, UnmadeInstanceLockFallsBackToTheWorkingFolder) {
  TempDir dir;
  testing::CurrentFolder current(dir.Root());
  const std::string name = "KorvalumeRunnerTest-" + dir.Root().filename().string();
  const std::string lockPath = platform::InstanceLock::LockFilePath(name);
  ASSERT_TRUE(std::filesystem::create_directory(lockPath));
  const std::string fallback = platform::InstanceLock::FileNameFor(name);

  RunResult r = RunWith("prog", dir.Path("watchdog.log"), Utf8ToWide(name.c_str()));
  EXPECT_TRUE(r.called);
  EXPECT_EQ(r.exitCode, 3);
  std::u16string log = ReadLog(dir, "watchdog.log");
  EXPECT_NE(log.find(u"instance lock folder not usable, locked " + Utf8ToWide(fallback.c_str()) +
                     u" in the working folder"),
            std::u16string::npos)
      << WideToUtf8(log);
  EXPECT_TRUE(dir.Exists(fallback));

  {
    platform::InstanceLock other;
    ASSERT_EQ(platform::InstanceLock::Attempt::Taken, other.Acquire(name, fallback));
    EXPECT_EQ(platform::InstanceLock::Place::File, other.Where());
    RunResult refused = RunWith("prog", dir.Path("watchdog.log"), Utf8ToWide(name.c_str()));
    EXPECT_FALSE(refused.called);
    EXPECT_NE(ReadLog(dir, "watchdog.log").find(u"||instance already running\r\n"), std::u16string::npos);
  }

  std::filesystem::remove(dir.Root() / fallback);
  std::filesystem::create_directory(dir.Root() / fallback);
  RunResult unguarded = RunWith("prog", dir.Path("watchdog.log"), Utf8ToWide(name.c_str()));
  EXPECT_TRUE(unguarded.called);
  EXPECT_NE(ReadLog(dir, "watchdog.log").find(u"instance lock unavailable, running without it"),
            std::u16string::npos);
  std::filesystem::remove(lockPath);
}
#endif

TEST_F(Runner, FailuresAroundTheFactory) {
  TempDir dir;
  // An exception escaping the factory ends the run with 4, logged, never past the runner.
  int result = RunApplication(
      [](void*, int, const FrameworkString&, Watchdog*) -> int { throw std::runtime_error("boom"); },
      dir.Path("watchdog.log"), std::nullopt, true);
  EXPECT_EQ(result, 4);
  std::u16string log = ReadLog(dir, "watchdog.log");
  EXPECT_NE(log.find(u"||RunApplication: unhandled exception: boom\r\n"), std::u16string::npos);

  // A log file that cannot be opened does not stop the program.
  RunResult r = RunWith("prog", dir.Path("no/folder/watchdog.log"), std::nullopt);
  EXPECT_TRUE(r.called);
  EXPECT_EQ(r.exitCode, 3);
}

}  // namespace
}  // namespace korvalume
