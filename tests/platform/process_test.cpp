// Child processes on pipes, detached starts and the browser hand-off. The children are this
// test program itself, started again with KORVALUME_CHILD_MODE naming what it does then.
#include "platform/process.h"

#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "support/current_folder.h"
#include "support/temp_dir.h"

namespace {

using korvalume::platform::ChildProcess;
using korvalume::platform::StartFailure;
using Clock = std::chrono::steady_clock;

// StartChild sets this in the parent just before the start, and kChildModeChecked reads it in the
// child during static initialisation.
constexpr const char* kModeVariable = "KORVALUME_CHILD_MODE";

// Waits for standard input's writer to go without reading a byte of it.
void AwaitInputHangUp() {
  // With no events requested, poll still reports a hang-up or error, so arriving data does not
  // wake it and only the writer's closing does. The ten seconds let an abandoned child end by
  // itself.
  pollfd check{STDIN_FILENO, 0, 0};
  ::poll(&check, 1, 10000);
}

void WriteLine(const std::string& text) { korvalume::platform::WriteStandardOutput(text + "\n"); }

// Each mode leaves through _exit, which skips static destructors and exit handlers; this runs
// before main, while the program is only partly initialised. The exit codes tell failures apart,
// and a mode that matches nothing ends with 99.
[[noreturn]] void RunChild(const std::string& mode) {
  using namespace korvalume::platform;
  if (mode == "echo") {
    // Through the supervised end's own calls, so both sides of the pipes are exercised.
    WriteLine(std::to_string(::getpid()));
    std::vector<uint8_t> buffer(4096);
    for (;;) {
      // A negative result means the input has ended and is the normal way out. Zero only means
      // that nothing is waiting now, so the loop sleeps a millisecond instead of spinning.
      int64_t n = ReadStandardInput(buffer.data(), buffer.size());
      if (n < 0) break;
      if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!WriteStandardOutput(
              std::string_view(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n))))
        _exit(20);
    }
    _exit(0);
  }
  if (mode == "exit3") _exit(3);
  if (mode == "exit0") _exit(0);
  if (mode == "hold") {
    WriteLine(std::to_string(::getpid()));
    AwaitInputHangUp();
    _exit(0);
  }
  if (mode == "flood") {
    const std::string chunk(65536, 'f');
    for (;;) {
      // The write blocks while the pipe is full, so the child runs at the reader's pace. Once the
      // supervisor has closed its end, the write fails or SIGPIPE ends the process.
      if (::write(STDOUT_FILENO, chunk.data(), chunk.size()) < 0) _exit(0);
    }
  }
  if (mode == "closeinput") {
    ::close(STDIN_FILENO);
    // Sent only after the close, so a parent that has read this line knows its writes can no
    // longer find a reader.
    WriteLine("closed");
    // Alive until the supervisor lets go of the output pipe.
    pollfd check{STDOUT_FILENO, 0, 0};
    ::poll(&check, 1, 10000);
    _exit(0);
  }
  if (mode == "latereader") {
    // Reads nothing until told to, then counts the bytes up to the final line feed.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocked before the pid is announced: the test may send SIGUSR1 as soon as it has read that
    // line. Unblocked, an early signal would kill the child by its default action; blocked, it
    // stays pending until sigtimedwait takes it.
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    WriteLine(std::to_string(::getpid()));
    const timespec patience{10, 0};
    if (sigtimedwait(&usr1, nullptr, &patience) != SIGUSR1) _exit(21);
    size_t as = 0;
    size_t others = 0;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
      // Input that ends before the line feed is a failure here, kept apart from the missing signal
      // by its own exit code.
      if (n <= 0) _exit(22);
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          WriteLine(std::to_string(as) + " " + std::to_string(others));
          _exit(0);
        }
        // Anything but 'a' lands in the second count, so a stray byte from a refused write shows
        // up in the answer.
        ++(buffer[i] == 'a' ? as : others);
      }
    }
  }
  if (mode == "pidfile") {
    const char* file = std::getenv("KORVALUME_PID_FILE");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. A named stream would still hold the text at _exit, and it would be lost.
    if (file != nullptr) std::ofstream(file) << ::getpid() << "\n";
    _exit(0);
  }
  _exit(99);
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
  // Keeps the name as a pointer, not a copy, so the name must outlive this object; string literals
  // and kModeVariable do.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied before setenv runs, since the pointer from getenv may not stay valid after the
    // environment changes.
    if (old != nullptr) previous_ = old;
    // Tells an unset variable from one set to an empty text, so the destructor knows whether to
    // restore or remove it.
    had_ = old != nullptr;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (had_) {
      ::setenv(name_, previous_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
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

// Reaped: the pid is gone, not a zombie waiting for its parent.
bool Reaped(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still exists, so
  // ESRCH appears only after its exit status has been collected.
  return Eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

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
    // The system hands out an exit status once, so this second answer has to come from what the
    // object stored.
    EXPECT_EQ(child.ExitCode(), expected) << "kept after reaping: " << mode;
    EXPECT_EQ(child.Available(), 0) << "an ended child has nothing left: " << mode;
  }
  auto heldStarted = StartChild("hold");
  ASSERT_TRUE(heldStarted.has_value());
  ChildProcess& held = *heldStarted;
  const pid_t pid = std::stoi(ReadLine(held));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The shell's convention for death by signal: SIGKILL is 9, so 137 is expected.
  EXPECT_EQ(AwaitExit(held), 128u + SIGKILL);
}

TEST(ChildProcess, FailsToStartWhatCannotRun) {
  korvalume::testing::TempDir dir;
  dir.Write("plain.sh", "#!/bin/sh\nexit 0\n");
  // Executable by its mode bits but in no format the system runs: only the spawn itself finds out.
  dir.Write("garbage", "no interpreter line\n");
  std::filesystem::permissions(dir.Path("garbage"), std::filesystem::perms::owner_all);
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
  };
  for (const auto& c : cases) {
    StartFailure failure = StartFailure::None;
    EXPECT_FALSE(ChildProcess::Start(c.commandLine, &failure).has_value()) << c.commandLine;
    EXPECT_EQ(failure, c.expected) << c.commandLine;
    // Reset so that the value left by Start cannot satisfy the check on StartDetached.
    failure = StartFailure::None;
    EXPECT_FALSE(korvalume::platform::StartDetached(c.commandLine, &failure)) << c.commandLine;
    EXPECT_EQ(failure, c.expected) << c.commandLine;
  }
}

TEST(ChildProcess, FindsABareNameInTheWorkingFolderFirstAndPassesQuotedArguments) {
  korvalume::testing::TempDir dir;
  // "true" exists on PATH too; the working folder's one must win.
  dir.Write("true", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\"\nexit 7\n");
  std::filesystem::permissions(dir.Path("true"), std::filesystem::perms::owner_all);
  korvalume::testing::CurrentFolder inside(dir.Root());
  auto child = ChildProcess::Start("true \"two words\" -x");
  ASSERT_TRUE(child.has_value());
  // Status 7 identifies the script in the folder; the system's "true" would return 0.
  EXPECT_EQ(AwaitExit(*child), 7u);
  // printf repeats its format for each argument: "2|", "two words|" and "-x|" make 2 + 10 + 3 = 15
  // bytes. They are read after the exit, since a pipe keeps its bytes when the writer is gone.
  EXPECT_EQ(ReadAtLeast(*child, 15), "2|two words|-x|");
}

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
  auto childStarted = StartChild("latereader");
  ASSERT_TRUE(childStarted.has_value());
  ChildProcess& child = *childStarted;
  const pid_t pid = std::stoi(ReadLine(child));
  const std::string chunk(4096, 'a');
  size_t accepted = 0;
  // Each call returns at once although nobody reads: the pipe fills, then the queue.
  while (child.Write(chunk.data(), chunk.size())) {
    accepted += chunk.size();
    // Turns an unbounded queue into a failure instead of an endless loop.
    ASSERT_LE(accepted, size_t{4} << 20) << "the queue has no bound";
  }
  // More than the queue's limit, because the pipe itself also took some bytes.
  EXPECT_GT(accepted, ChildProcess::kWriteQueueLimit);
  // A different letter from the accepted chunks, so the child's second count would reveal any part
  // of it that was queued.
  const std::string refused(4096, 'b');
  EXPECT_FALSE(child.Write(refused.data(), refused.size()));
  EXPECT_FALSE(child.Write("b", 1)) << "the queue is full to the byte";

  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  // Room appears only as the child drains the pipe, so the write is retried. Eventually stops at
  // the first success, so exactly one line feed is queued.
  ASSERT_TRUE(Eventually([&] { return child.Write("\n", 1); }));
  ASSERT_TRUE(Eventually([&] {
    // Flushed on every round, as the pipe can take only part of the queue at a time. The child
    // answers only after the line feed at the very end has arrived.
    EXPECT_TRUE(child.Flush());
    return child.Available() > 0;
  }));
  // The exact count shows that no accepted byte was lost and that refused chunks, the last 'a' one
  // included, left nothing behind.
  EXPECT_EQ(ReadLine(child), std::to_string(accepted) + " 0");
}

TEST(ChildProcess, WriteToAClosedInputFailsWithoutSignal) {
  auto childStarted = StartChild("closeinput");
  ASSERT_TRUE(childStarted.has_value());
  ChildProcess& child = *childStarted;
  ASSERT_EQ(ReadLine(child), "closed");
  EXPECT_FALSE(child.Write("late\n", 5));
  EXPECT_FALSE(child.Flush());
  EXPECT_FALSE(child.Write("again\n", 6));
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  // An unblocked SIGPIPE would already have killed the test program; this finds one that was
  // blocked and would strike later.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE is left waiting";
}

TEST(ChildProcess, DroppedWhileRunningLeavesNoZombie) {
  pid_t pid = 0;
  {
    auto childStarted = StartChild("echo");
    ASSERT_TRUE(childStarted.has_value());
    ChildProcess& child = *childStarted;
    pid = std::stoi(ReadLine(child));
    ChildProcess moved = std::move(child);
    // The moved-from object reports failure instead of touching pipes that now belong to the other
    // one.
    EXPECT_EQ(child.Available(), -1);
    EXPECT_FALSE(child.Write("x", 1));
    EXPECT_FALSE(moved.ExitCode().has_value());
  }
  // The echo child ends when its input closes; its exit is collected without our waitpid.
  EXPECT_TRUE(Reaped(pid));
}

TEST(StartDetached, RunsTheProgramAndLeavesNoZombie) {
  korvalume::testing::TempDir dir;
  ScopedVariable file("KORVALUME_PID_FILE", dir.Path("pid"));
  ScopedVariable mode(kModeVariable, "pidfile");
  ASSERT_TRUE(korvalume::platform::StartDetached(Self()));
  std::string text;
  // The line feed is written last, so waiting for it keeps a half-written pid from being parsed.
  ASSERT_TRUE(Eventually([&] { return (text = dir.Read("pid")).ends_with("\n"); }));
  EXPECT_TRUE(Reaped(std::stoi(text)));
}

TEST(OpenInBrowser, HandsTheAddressToTheHandlerAsOneArgument) {
  korvalume::testing::TempDir dir;
  const std::string out = dir.Path("argv");
  // The script writes to a side file and renames it, so the test never reads a partial text. It
  // calls mv by its full path because PATH holds only the bin folder.
  dir.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + out + ".part'\n" +
                                "exec /bin/mv '" + out + ".part' '" + out + "'\n");
  std::filesystem::permissions(dir.Path("bin/xdg-open"), std::filesystem::perms::owner_all);
  dir.Write("empty/.keep", "");
  for (const std::string address : {"https://example.invalid/a?b=1&c=2",
                                    "http://x.invalid/with blanks; rm -rf ~ & echo \"q\"", "'$(id)'"}) {
    // Otherwise the previous address's file would end the wait at once.
    std::filesystem::remove(out);
    {
      ScopedVariable path("PATH", dir.Path("bin"));
      ASSERT_TRUE(korvalume::platform::OpenInBrowser(address)) << address;
    }
    std::string argv;
    ASSERT_TRUE(Eventually([&] { return !(argv = dir.Read("argv")).empty(); })) << address;
    // A count of 1 and the unchanged text show that blanks, quotes, ';', '&' and "$(id)" went
    // through no shell.
    EXPECT_EQ(argv, "1|" + address + "|");
  }
  // This folder holds no xdg-open, so the system's own cannot be found and started either.
  ScopedVariable path("PATH", dir.Path("empty"));
  EXPECT_FALSE(korvalume::platform::OpenInBrowser("https://example.invalid/"));
}

}  // namespace

#endif
