// Child processes: one supervised on two pipes, one started and left alone, the browser; and
// the supervised program's own side of those pipes (its standard input and output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvalume::platform {

/// Why a start failed.
enum class StartFailure { None, EmptyCommand, NotFound, NotExecutable, NoResources };

/// A child process whose standard input is one pipe and whose standard output and standard
/// error are another. Move-only; the destructor closes the supervisor's pipe ends and never
/// waits: a child still running then is handed to a reaper that collects it when it ends, so
/// no zombie stays behind.
class ChildProcess {
 public:
  /// Starts the program of `commandLine` (split by SplitCommandLine; a program named without
  /// "/" is looked up in the working folder first, then on PATH). A program that cannot be
  /// executed is a failed start (nullopt and `failure`), never a child that exits 127.
  static std::optional<ChildProcess> Start(const std::string& commandLine, StartFailure* failure = nullptr);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  /// Bytes the child has written that can be read now without blocking; -1 when the query
  /// fails. An ended child with nothing left gives 0: the exit code tells the end.
  int64_t Available();
  /// Reads at most `size` bytes without blocking; the count, 0 when none, -1 on failure.
  int64_t Read(uint8_t* into, size_t size);
  /// Writes to the child's standard input without ever blocking: what the pipe takes now is
  /// written, the rest waits in a queue of at most kWriteQueueLimit bytes for later Write and
  /// Flush calls. A call whose bytes would not fit is refused whole (false, nothing written or
  /// queued), so a line is never cut. False once the child has closed its input; the write
  /// never raises SIGPIPE in the caller.
  bool Write(const void* data, size_t size);
  /// Pushes what is queued as far as the pipe takes it now; false once the pipe is broken.
  bool Flush();
  /// The exit code once the child has ended (it is reaped then), nothing while it runs. A
  /// child killed by a signal reports 128 + the signal number.
  std::optional<uint32_t> ExitCode();

  static constexpr size_t kWriteQueueLimit = size_t{1} << 20;

  /// What a backend keeps of one child; defined by each backend.
  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Starts a program that nobody supervises or waits for (the split, lookup and failure rules
/// of ChildProcess::Start); no zombie stays. False with `failure` when it cannot be executed;
/// the last error code then names the failure, for the message the caller shows.
bool StartDetached(const std::string& commandLine, StartFailure* failure = nullptr);

/// A program started as StartDetached starts it, which the starter may watch for a while and
/// end. Move-only; the destructor leaves a running program running (no zombie stays).
class WatchedProcess {
 public:
  /// Starts the program of `commandLine` (the split, lookup and failure rules of
  /// ChildProcess::Start), with no pipes: it inherits the starter's standard streams.
  static std::optional<WatchedProcess> Start(const std::string& commandLine, StartFailure* failure = nullptr);

  WatchedProcess(WatchedProcess&& other) noexcept;
  WatchedProcess& operator=(WatchedProcess&& other) noexcept;
  ~WatchedProcess();

  /// True while the program runs; once it has ended (it is collected then), false for good.
  bool Running();
  /// Ends the program at once if it still runs and waits until it has; afterwards Running is
  /// false.
  void End();

  /// What a backend keeps of the program; defined by each backend.
  struct State;

 private:
  explicit WatchedProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Opens the address with the user's default handler, the address passed as one argument and
/// never through a shell; not waited for. False when no handler is found or it cannot start.
bool OpenInBrowser(const std::string& address);

/// Bytes waiting on this process's standard input; 0 when none, -1 when the query fails,
/// also once the writing end is gone and nothing is left (the supervisor has ended).
int64_t StandardInputAvailable();
/// Reads at most `size` waiting bytes of standard input without blocking; the count, 0 when
/// none, -1 on failure.
int64_t ReadStandardInput(uint8_t* into, size_t size);
/// Writes the whole text to standard output and flushes it; false on failure. A reader that
/// has gone makes it fail instead of raising SIGPIPE.
bool WriteStandardOutput(std::string_view text);

}  // namespace korvalume::platform
