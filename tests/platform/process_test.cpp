// Child processes on pipes, detached starts and the browser hand-off. The children are this
// test program itself, started again with KORVALUME_CHILD_MODE naming what it does then.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/environment.h"
#include "support/current_folder.h"
#include "support/posix_environment.h"
#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

using korvalume::platform::ChildProcess;
using korvalume::platform::StartFailure;
using Clock = std::chrono::steady_clock;

constexpr const char* kModeVariable = "KORVALUME_CHILD_MODE";
// A file whose appearance tells a waiting child to go on; a file works alike on both systems.
constexpr const char* kGoFileVariable = "KORVALUME_GO_FILE";

#if defined(_WIN32)
using ProcessId = DWORD;
ProcessId OwnId() { return ::GetCurrentProcessId(); }
#else
using ProcessId = pid_t;
ProcessId OwnId() { return ::getpid(); }
#endif

void WriteLine(const std::string& text) { korvalume::platform::WriteStandardOutput(text + "\n"); }

// Waits (a few seconds at most) for the go file to appear; false when it did not.
bool AwaitGoFile() {
  const char* file = std::getenv(kGoFileVariable);
  if (file == nullptr) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  while (!std::filesystem::exists(file, ec)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

[[noreturn]] void RunChild(const std::string& mode) {
  using namespace korvalume::platform;
  if (mode == "echo") {
    // Through the supervised end's own calls, so both sides of the pipes are exercised.
    WriteLine(std::to_string(OwnId()));
    std::vector<uint8_t> buffer(4096);
    for (;;) {
      int64_t n = ReadStandardInput(buffer.data(), buffer.size());
      if (n < 0) break;
      if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!WriteStandardOutput(
              std::string_view(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n))))
        std::_Exit(20);
    }
    std::_Exit(0);
  }
  if (mode == "exit3") std::_Exit(3);
  if (mode == "exit0") std::_Exit(0);
  if (mode == "hold") {
    WriteLine(std::to_string(OwnId()));
    // Until the supervisor lets go of the input, without reading a byte of it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (StandardInputAvailable() >= 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::_Exit(0);
  }
  if (mode == "flood") {
    const std::string chunk(65536, 'f');
    while (WriteStandardOutput(chunk)) {
    }
    std::_Exit(0);
  }
  if (mode == "closeinput") {
#if defined(_WIN32)
    ::CloseHandle(::GetStdHandle(STD_INPUT_HANDLE));
#else
    ::close(STDIN_FILENO);
#endif
    WriteLine("closed");
    // Alive until the test is done writing, so only the closed input can make the writes fail.
    AwaitGoFile();
    std::_Exit(0);
  }
  if (mode == "latereader") {
    // Reads nothing until told to, then counts the bytes up to the final line feed.
    WriteLine("waiting");
    if (!AwaitGoFile()) std::_Exit(21);
    size_t as = 0;
    size_t others = 0;
    uint8_t buffer[4096];
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      int64_t n = ReadStandardInput(buffer, sizeof(buffer));
      if (n < 0 || Clock::now() > deadline) std::_Exit(22);
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int64_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          WriteLine(std::to_string(as) + " " + std::to_string(others));
          std::_Exit(0);
        }
        ++(buffer[i] == 'a' ? as : others);
      }
    }
  }
  if (mode == "pidfile" || mode == "linger") {
    const char* file = std::getenv("KORVALUME_PID_FILE");
    if (file != nullptr) std::ofstream(file) << OwnId() << "\n";
    // Long past any test's patience: only an end from outside stops it in time.
    if (mode == "linger") std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  }
  std::_Exit(99);
}

// Before GoogleTest sees the command line: a child started from a test runs its mode and ends.
const bool kChildModeChecked = [] {
  const char* mode = std::getenv(kModeVariable);
  // Any set value counts, even an empty one, so the variable must not be set for a normal test
  // run.
  if (mode != nullptr) RunChild(mode);
  return true;
}();

// Sets an environment variable for the children started while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The process's own environment, which the children inherit (on Windows the C run-time
    // keeps a copy of its own that setenv does not change).
    std::optional<std::string> old = korvalume::platform::GetEnvironment(name);
    previous_ = old.value_or("");
    had_ = old.has_value();
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (had_) {
      ::setenv(name_, previous_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::string previous_;
  bool had_ = false;
};

std::string Self() {
  // Start takes one command line and splits it into words, so a program path with a blank or tab
  // needs quotes to stay one word.
  return korvalume::platform::QuotedIfSplit(korvalume::platform::ExecutablePath(), " \t");
}

std::optional<ChildProcess> StartChild(const std::string& mode) {
  ScopedVariable variable(kModeVariable, mode);
  // Begins as a failure, so the check below proves that a successful start writes None.
  StartFailure failure = StartFailure::NotFound;
  auto child = ChildProcess::Start(Self(), &failure);
  EXPECT_EQ(failure, StartFailure::None) << mode;
  return child;
}

// Polls until the condition holds or a few seconds have gone.
template <typename Condition>
bool Eventually(Condition condition) {
  // The condition is tried before the clock is looked at, so it runs at least once and one that
  // already holds costs no sleep. It may run many times; callers use that to gather data in its
  // side effects.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Everything the child writes until `wanted` bytes have arrived (or the deadline).
std::string ReadAtLeast(ChildProcess& child, size_t wanted) {
  std::string got;
  uint8_t buffer[4096];
  // May return more than wanted, as each read takes up to 4096 bytes, or less after an error or
  // the deadline. Callers compare the whole text, which catches both.
  Eventually([&] {
    int64_t n = child.Read(buffer, sizeof(buffer));
    EXPECT_GE(n, 0);
    if (n > 0) got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    return got.size() >= wanted || n < 0;
  });
  return got;
}

std::string ReadLine(ChildProcess& child) {
  std::string line;
  uint8_t c = 0;
  // Reads one byte at a time so that nothing behind the line feed is taken from later reads. The
  // line feed is dropped, and at the deadline the partial line is returned.
  Eventually([&] {
    if (child.Read(&c, 1) != 1) return false;
    if (c == '\n') return true;
    line += static_cast<char>(c);
    return false;
  });
  return line;
}

std::optional<uint32_t> AwaitExit(ChildProcess& child) {
  std::optional<uint32_t> code;
  Eventually([&] { return (code = child.ExitCode()).has_value(); });
  return code;
}

// The process has ended and, on POSIX, been reaped: not a zombie waiting for its parent.
bool Gone(ProcessId pid) {
#if defined(_WIN32)
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // No process of that id at all is gone too.
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
#else
  return Eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
#endif
}

// Kills the process from outside; the exit code its supervisor should then report.
std::optional<uint32_t> Kill(ProcessId pid) {
#if defined(_WIN32)
  constexpr UINT kCode = 9;
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  const bool killed = ::TerminateProcess(process, kCode) != 0;
  ::CloseHandle(process);
  if (!killed) return std::nullopt;
  return kCode;
#else
  if (::kill(pid, SIGKILL) != 0) return std::nullopt;
  return 128u + SIGKILL;
#endif
}

ProcessId IdOf(const std::string& line) { return static_cast<ProcessId>(std::stoul(line)); }

// Wine starts a console host for each console child, and the host inherits the child's
// standard handles: the child's input pipe then has a reader until the child ends, whatever the
// child closes itself.
bool ConsoleHostHoldsChildInput() {
#if defined(_WIN32)
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Lets a child waiting in AwaitGoFile go on.
class GoFile {
 public:
  GoFile() : variable_(kGoFileVariable, dir_.Path("go")) {}
  void Release() const { dir_.Write("go", ""); }

 private:
  korvalume::testing::TempDir dir_;
  ScopedVariable variable_;
};

TEST(ChildProcess, EchoesLinesAndEveryByteValue) {
  auto childStarted = StartChild("echo");
  ASSERT_TRUE(childStarted.has_value());
  ChildProcess& child = *childStarted;
  EXPECT_FALSE(ReadLine(child).empty());  // its pid
  EXPECT_EQ(child.Available(), 0);
  uint8_t none[8];
  EXPECT_EQ(child.Read(none, sizeof(none)), 0);

  std::string sent = "first line\nsecond;line=&\\x\n\n";
  // Covers the zero byte, line feed and carriage return, so text translation or handling as a C
  // string would show.
  for (int b = 0; b < 256; ++b) sent += static_cast<char>(b);
  ASSERT_TRUE(child.Write(sent.data(), sent.size()));
  ASSERT_TRUE(child.Flush());
  ASSERT_TRUE(Eventually([&] { return child.Available() > 0; }));
  EXPECT_EQ(ReadAtLeast(child, sent.size()), sent);
  EXPECT_FALSE(child.ExitCode().has_value());
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
  for (const auto& [mode, expected] : {std::pair{"exit0", 0u}, std::pair{"exit3", 3u}}) {
    auto childStarted = StartChild(mode);
    ASSERT_TRUE(childStarted.has_value());
    ChildProcess& child = *childStarted;
    EXPECT_EQ(AwaitExit(child), expected) << mode;
    EXPECT_EQ(child.ExitCode(), expected) << "kept after reaping: " << mode;
    EXPECT_EQ(child.Available(), 0) << "an ended child has nothing left: " << mode;
  }
  auto heldStarted = StartChild("hold");
  ASSERT_TRUE(heldStarted.has_value());
  ChildProcess& held = *heldStarted;
  const std::optional<uint32_t> killedCode = Kill(IdOf(ReadLine(held)));
  ASSERT_TRUE(killedCode.has_value());
  EXPECT_EQ(AwaitExit(held), killedCode);
}

TEST(ChildProcess, FailsToStartWhatCannotRun) {
  korvalume::testing::TempDir dir;
  dir.Write("plain.sh", "#!/bin/sh\nexit 0\n");
  // Executable by its mode bits but in no format the system runs: only the spawn itself finds out.
  dir.Write("garbage", "no interpreter line\n");
  std::filesystem::permissions(dir.Path("garbage"), std::filesystem::perms::owner_all);
  // Named as a Windows program is, and no program either.
  dir.Write("garbage.exe", "MZ but nothing after\n");
  std::filesystem::permissions(dir.Path("garbage.exe"), std::filesystem::perms::owner_all);
  const struct {
    std::string commandLine;
    StartFailure expected;
  } cases[] = {
      {"", StartFailure::EmptyCommand},
      {" \t ", StartFailure::EmptyCommand},
      {dir.Path("missing") + " -x", StartFailure::NotFound},
      {"korvalume-no-such-program-anywhere", StartFailure::NotFound},
      {dir.Path("plain.sh"), StartFailure::NotExecutable},
      {dir.Path(), StartFailure::NotExecutable},
      {dir.Path("garbage"), StartFailure::NotExecutable},
      {dir.Path("garbage.exe"), StartFailure::NotExecutable},
  };
  for (const auto& c : cases) {
    StartFailure failure = StartFailure::None;
    EXPECT_FALSE(ChildProcess::Start(c.commandLine, &failure).has_value()) << c.commandLine;
    EXPECT_EQ(failure, c.expected) << c.commandLine;
    failure = StartFailure::None;
    EXPECT_FALSE(korvalume::platform::StartDetached(c.commandLine, &failure)) << c.commandLine;
    EXPECT_EQ(failure, c.expected) << c.commandLine;
  }
}

#if !defined(_WIN32)
// A shell script stands in for the program found; Windows runs no scripts by CreateProcessW.
TEST(ChildProcess, FindsABareNameInTheWorkingFolderFirstAndPassesQuotedArguments) {
  korvalume::testing::TempDir dir;
  // "true" exists on PATH too; the working folder's one must win.
  dir.Write("true", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\"\nexit 7\n");
  std::filesystem::permissions(dir.Path("true"), std::filesystem::perms::owner_all);
  korvalume::testing::CurrentFolder inside(dir.Root());
  auto child = ChildProcess::Start("true \"two words\" -x");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(AwaitExit(*child), 7u);
  EXPECT_EQ(ReadAtLeast(*child, 15), "2|two words|-x|");
}
#else
TEST(ChildProcess, FindsABareNameInTheWorkingFolderFirst) {
  korvalume::testing::TempDir dir;
  // hostname.exe is on PATH too; only the working folder's copy of this program exits with 3.
  std::filesystem::copy_file(std::filesystem::u8path(korvalume::platform::ExecutablePath()),
                             dir.Root() / "hostname.exe");
  korvalume::testing::CurrentFolder inside(dir.Root());
  ScopedVariable mode(kModeVariable, "exit3");
  auto child = ChildProcess::Start("hostname");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(AwaitExit(*child), 3u);
}
#endif

TEST(ChildProcess, ReadsAFloodWithoutBlockingOrBuffering) {
  auto childStarted = StartChild("flood");
  ASSERT_TRUE(childStarted.has_value());
  ChildProcess& child = *childStarted;
  size_t total = 0;
  std::vector<uint8_t> buffer(1000);
  // The child never stops writing; every call must come back with what is there now, and no
  // more than a pipe holds is ever waiting.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Four MiB in reads of at most 1000 bytes takes at least 4195 of them. The deadline ends a
  // stalled run, and the check after the loop then reports the shortfall.
  while (total < (size_t{4} << 20) && Clock::now() < deadline) {
    int64_t available = child.Available();
    ASSERT_GE(available, 0);
    ASSERT_LE(available, int64_t{1} << 20);
    int64_t n = child.Read(buffer.data(), buffer.size());
    ASSERT_GE(n, 0);
    ASSERT_LE(n, static_cast<int64_t>(buffer.size()));
    total += static_cast<size_t>(n);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(total, size_t{4} << 20);
  EXPECT_FALSE(child.ExitCode().has_value());
}

TEST(ChildProcess, QueuesWhatAStalledReaderCannotTakeUpToTheBound) {
  GoFile go;
  auto childStarted = StartChild("latereader");
  ASSERT_TRUE(childStarted.has_value());
  ChildProcess& child = *childStarted;
  ASSERT_EQ(ReadLine(child), "waiting");
  const std::string chunk(4096, 'a');
  size_t accepted = 0;
  // Each call returns at once although nobody reads: the pipe fills, then the queue.
  while (child.Write(chunk.data(), chunk.size())) {
    accepted += chunk.size();
    ASSERT_LE(accepted, size_t{4} << 20) << "the queue has no bound";
  }
  EXPECT_GT(accepted, ChildProcess::kWriteQueueLimit);
  const std::string refused(4096, 'b');
  EXPECT_FALSE(child.Write(refused.data(), refused.size()));
  EXPECT_FALSE(child.Write("b", 1)) << "the queue is full to the byte";

  go.Release();
  ASSERT_TRUE(Eventually([&] { return child.Write("\n", 1); }));
  ASSERT_TRUE(Eventually([&] {
    EXPECT_TRUE(child.Flush());
    return child.Available() > 0;
  }));
  EXPECT_EQ(ReadLine(child), std::to_string(accepted) + " 0");
}

TEST(ChildProcess, WriteToAClosedInputFailsWithoutSignal) {
  GoFile go;
  auto childStarted = StartChild("closeinput");
  ASSERT_TRUE(childStarted.has_value());
  ChildProcess& child = *childStarted;
  ASSERT_EQ(ReadLine(child), "closed");
  if (!ConsoleHostHoldsChildInput()) {
    // The child still runs: only its closed input can make these fail.
    EXPECT_FALSE(child.Write("late\n", 5));
    EXPECT_FALSE(child.Flush());
    EXPECT_FALSE(child.Write("again\n", 6));
    EXPECT_FALSE(child.ExitCode().has_value());
  }
  go.Release();
  EXPECT_EQ(AwaitExit(child), 0u);
  // Nobody is left to read: the pipe is broken on every system.
  EXPECT_TRUE(Eventually([&] { return !child.Write("gone\n", 5); }));
  EXPECT_FALSE(child.Flush());
#if !defined(_WIN32)
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE is left waiting";
#endif
}

TEST(ChildProcess, DroppedWhileRunningLeavesNoZombie) {
  ProcessId pid = 0;
  {
    auto childStarted = StartChild("echo");
    ASSERT_TRUE(childStarted.has_value());
    ChildProcess& child = *childStarted;
    pid = IdOf(ReadLine(child));
    ChildProcess moved = std::move(child);
    EXPECT_EQ(child.Available(), -1);
    EXPECT_FALSE(child.Write("x", 1));
    EXPECT_FALSE(moved.ExitCode().has_value());
  }
  // The echo child ends when its input closes; its exit is collected without our waitpid.
  EXPECT_TRUE(Gone(pid));
}

TEST(StartDetached, RunsTheProgramAndLeavesNoZombie) {
  korvalume::testing::TempDir dir;
  ScopedVariable file("KORVALUME_PID_FILE", dir.Path("pid"));
  ScopedVariable mode(kModeVariable, "pidfile");
  ASSERT_TRUE(korvalume::platform::StartDetached(Self()));
  std::string text;
  ASSERT_TRUE(Eventually([&] { return (text = dir.Read("pid")).ends_with("\n"); }));
  EXPECT_TRUE(Gone(IdOf(text)));
}

// The watcher tells a program that ended on its own from one that runs, and ends one that runs.
TEST(WatchedProcess, TellsAnEndAndEndsAProgramThatRuns) {
  {
    ScopedVariable mode(kModeVariable, "exit3");
    auto ended = korvalume::platform::WatchedProcess::Start(Self());
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(Eventually([&] { return !ended->Running(); }));
  }
  korvalume::testing::TempDir dir;
  ScopedVariable file("KORVALUME_PID_FILE", dir.Path("pid"));
  ScopedVariable mode(kModeVariable, "linger");
  auto lingering = korvalume::platform::WatchedProcess::Start(Self());
  ASSERT_TRUE(lingering.has_value());
  std::string text;
  ASSERT_TRUE(Eventually([&] { return (text = dir.Read("pid")).ends_with("\n"); }));
  EXPECT_TRUE(lingering->Running());
  lingering->End();
  EXPECT_FALSE(lingering->Running());
  EXPECT_TRUE(Gone(IdOf(text)));
  korvalume::platform::StartFailure failure = korvalume::platform::StartFailure::None;
  EXPECT_FALSE(korvalume::platform::WatchedProcess::Start(dir.Path("missing"), &failure).has_value());
  EXPECT_EQ(korvalume::platform::StartFailure::NotFound, failure);
}

#if !defined(_WIN32)
// The handler is a script found on PATH; on Windows the shell's registered handler is used.
TEST(OpenInBrowser, HandsTheAddressToTheHandlerAsOneArgument) {
  korvalume::testing::TempDir dir;
  const std::string out = dir.Path("argv");
  dir.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + out + ".part'\n" +
                                "exec /bin/mv '" + out + ".part' '" + out + "'\n");
  std::filesystem::permissions(dir.Path("bin/xdg-open"), std::filesystem::perms::owner_all);
  dir.Write("empty/.keep", "");
  for (const std::string address : {"https://example.invalid/a?b=1&c=2",
                                    "http://x.invalid/with blanks; rm -rf ~ & echo \"q\"", "'$(id)'"}) {
    std::filesystem::remove(out);
    {
      ScopedVariable path("PATH", dir.Path("bin"));
      ASSERT_TRUE(korvalume::platform::OpenInBrowser(address)) << address;
    }
    std::string argv;
    ASSERT_TRUE(Eventually([&] { return !(argv = dir.Read("argv")).empty(); })) << address;
    EXPECT_EQ(argv, "1|" + address + "|");
  }
  ScopedVariable path("PATH", dir.Path("empty"));
  EXPECT_FALSE(korvalume::platform::OpenInBrowser("https://example.invalid/"));
}
#endif

}  // namespace
