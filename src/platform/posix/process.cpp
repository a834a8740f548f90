// Child processes on POSIX: pipes and posix_spawn, FIONREAD to peek, waitpid to collect.
//
// glibc's posix_spawn reports a failed exec as its own result, so a program that cannot be
// run never turns into a child that exits 127. Every descriptor is opened close-on-exec; the
// spawn's dup2 actions alone hand the child its three standard descriptors.
//
// Zombies: a child that outlives its ChildProcess, and every detached start, goes to a reaper
// thread of its own that waits for exactly that pid. A process-wide SIGCHLD handler or
// waitpid(-1) would steal the exit codes of children other code waits for.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/handle.h"
#include "platform/write_queue.h"

extern char** environ;

namespace korvalume::platform {

struct ChildProcess::State {
  pid_t pid = -1;
  FileDescriptor output;  // the child's standard output and error, non-blocking
  FileDescriptor input;   // the child's standard input, non-blocking
  WriteQueue pending;
  std::optional<uint32_t> exitCode;
};

namespace {

void Store(StartFailure* failure, StartFailure value) {
  if (failure != nullptr) *failure = value;
}

StartFailure FailureOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return StartFailure::NotFound;
    case ENOMEM:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
      return StartFailure::NoResources;
    default:
      return StartFailure::NotExecutable;
  }
}

std::mutex& OrphanMutex() {
  static std::mutex mutex;
  return mutex;
}

// Children whose reaper thread could not be created; collected at the next start.
std::vector<pid_t>& Orphans() {
  static std::vector<pid_t> orphans;
  return orphans;
}

void CollectOrphans() {
  std::lock_guard<std::mutex> lock(OrphanMutex());
  auto& orphans = Orphans();
  std::erase_if(orphans, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

void ReapLater(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(OrphanMutex());
    try {
      Orphans().push_back(pid);
    } catch (...) {
      // Out of memory twice over: the zombie stays until this process ends.
    }
  }
}

// 0 when the path names a regular file this process may execute, else the errno a spawn of
// it would report.
int ExecutableError(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

// The path to spawn for the program token: as given when it names a folder, else the working
// folder's file of that name (when `workingFolderFirst`), else the first on PATH. Unusable
// candidates are passed over as the shell does, and the failure reports the most telling
// reason met.
std::optional<std::string> Resolve(const std::string& program, bool workingFolderFirst,
                                   StartFailure* failure) {
  if (program.find('/') != std::string::npos) {
    int error = ExecutableError(program);
    if (error == 0) return program;
    Store(failure, FailureOf(error));
    return std::nullopt;
  }
  StartFailure reason = StartFailure::NotFound;
  auto usable = [&reason](const std::string& candidate) {
    int error = ExecutableError(candidate);
    if (error != 0 && FailureOf(error) != StartFailure::NotFound) reason = FailureOf(error);
    return error == 0;
  };
  if (workingFolderFirst && usable("./" + program)) return "./" + program;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  while (!folders.empty()) {
    size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    // An empty entry would mean the working folder, which is either tried first or not at all.
    if (folder.empty()) continue;
    std::string candidate(folder);
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    if (usable(candidate)) return candidate;
  }
  Store(failure, reason);
  return std::nullopt;
}

// A descriptor above the standard three: a pipe end that happened to land on 0, 1 or 2 (this
// process started with one of them closed) would be overwritten by the child's dup2 actions.
bool MoveAboveStandard(FileDescriptor& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool MakePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  return MoveAboveStandard(readEnd) && MoveAboveStandard(writeEnd);
}

constexpr int kChildOutputPipeBytes = 1 << 20;

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool haveActions = false;
  bool haveAttributes = false;
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
  }
};

// Spawns the program at `path` with `argv`; the child's standard input and output are the
// given descriptors, or this process's own when they are -1. The pid, or nothing with `failure`.
std::optional<pid_t> Spawn(const std::string& path, std::vector<std::string> arguments, int childInput,
                           int childOutput, StartFailure* failure) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  setup.haveActions = posix_spawn_file_actions_init(&setup.actions) == 0;
  setup.haveAttributes = posix_spawnattr_init(&setup.attributes) == 0;
  int error = setup.haveActions && setup.haveAttributes ? 0 : ENOMEM;
  if (error == 0 && childInput >= 0)
    error = posix_spawn_file_actions_adddup2(&setup.actions, childInput, STDIN_FILENO);
  if (error == 0 && childOutput >= 0) {
    error = posix_spawn_file_actions_adddup2(&setup.actions, childOutput, STDOUT_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, childOutput, STDERR_FILENO);
  }
  // The child starts with no signal blocked and SIGPIPE at its default, whatever this
  // process has blocked or ignored for its own writes.
  sigset_t none;
  sigset_t pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &pipeOnly);
  if (error == 0)
    error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error != 0) {
    Store(failure, StartFailure::NoResources);
    return std::nullopt;
  }
  pid_t pid = -1;
  error = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) {
    Store(failure, FailureOf(error));
    return std::nullopt;
  }
  Store(failure, StartFailure::None);
  return pid;
}

// Spawn for a command line: its first token names the program, all of them are its argv.
std::optional<pid_t> SpawnCommandLine(const std::string& commandLine, int childInput, int childOutput,
                                      StartFailure* failure) {
  std::vector<std::string> tokens = SplitCommandLine(commandLine);
  if (tokens.empty()) {
    Store(failure, StartFailure::EmptyCommand);
    return std::nullopt;
  }
  std::optional<std::string> path = Resolve(tokens.front(), true, failure);
  if (!path) return std::nullopt;
  return Spawn(*path, std::move(tokens), childInput, childOutput, failure);
}

// Turns a vanished reader into EPIPE and nothing else while it lives: SIGPIPE is blocked for
// this thread and the one raised meanwhile is taken back, so neither the process's signal
// dispositions nor other threads are touched.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    wasPending_ = Pending();
  }
  ~SigpipeHeld() {
    const int error = errno;
    if (!wasPending_ && Pending()) {
      const timespec now{};
      while (sigtimedwait(&pipeOnly_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = error;
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  static bool Pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  sigset_t pipeOnly_;
  sigset_t previous_;
  bool wasPending_ = false;
};

ssize_t WriteRetrying(int fd, const void* data, size_t size) {
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  return written;
}

ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t size) {
  SigpipeHeld held;
  return WriteRetrying(fd, data, size);
}

// What the non-blocking pipe takes now: the count, 0 when it is full, -1 when it is broken.
auto InputWriter(int fd) {
  return [fd](const uint8_t* data, size_t size) -> int64_t {
    const ssize_t n = WriteWithoutSigpipe(fd, data, size);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  };
}

int64_t BytesWaiting(int fd) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) return -1;
  return available;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess discarded(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (state_ == nullptr) return;
  // The pipes close first, so a child waiting on its input sees the end and can finish.
  state_->output.reset();
  state_->input.reset();
  if (!state_->exitCode && state_->pid > 0) ReapLater(state_->pid);
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& commandLine, StartFailure* failure) {
  CollectOrphans();
  auto state = std::make_unique<State>();
  FileDescriptor childInput;
  FileDescriptor childOutput;
  if (!MakePipe(state->output, childOutput) || !MakePipe(childInput, state->input) ||
      !SetNonBlocking(state->output.get()) || !SetNonBlocking(state->input.get())) {
    Store(failure, StartFailure::NoResources);
    return std::nullopt;
  }
#ifdef F_SETPIPE_SZ
  // The supervisor reads a child's pipe once per poll; a pipe that holds more lets a child that
  // writes much keep writing between polls. Where the system refuses, the default size stays.
  ::fcntl(state->output.get(), F_SETPIPE_SZ, kChildOutputPipeBytes);
#endif
  std::optional<pid_t> pid = SpawnCommandLine(commandLine, childInput.get(), childOutput.get(), failure);
  if (!pid) return std::nullopt;
  state->pid = *pid;
  return ChildProcess(std::move(state));
}

int64_t ChildProcess::Available() {
  if (state_ == nullptr || !state_->output) return -1;
  return BytesWaiting(state_->output.get());
}

int64_t ChildProcess::Read(uint8_t* into, size_t size) {
  if (state_ == nullptr || !state_->output) return -1;
  if (size == 0) return 0;
  for (;;) {
    ssize_t n = ::read(state_->output.get(), into, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

bool ChildProcess::Flush() {
  if (state_ == nullptr || !state_->input) return false;
  return state_->pending.Flush(InputWriter(state_->input.get()));
}

bool ChildProcess::Write(const void* data, size_t size) {
  if (state_ == nullptr || !state_->input) return false;
  return state_->pending.Write(data, size, kWriteQueueLimit, InputWriter(state_->input.get()));
}

std::optional<uint32_t> ChildProcess::ExitCode() {
  if (state_ == nullptr) return std::nullopt;
  if (state_->exitCode) return state_->exitCode;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(state_->pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result != state_->pid) return std::nullopt;
  if (WIFEXITED(status)) {
    state_->exitCode = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    state_->exitCode = 128u + static_cast<uint32_t>(WTERMSIG(status));
  } else {
    return std::nullopt;
  }
  return state_->exitCode;
}

bool StartDetached(const std::string& commandLine, StartFailure* failure) {
  CollectOrphans();
  StartFailure why = StartFailure::None;
  std::optional<pid_t> pid = SpawnCommandLine(commandLine, -1, -1, &why);
  if (failure != nullptr) *failure = why;
  if (!pid) {
    // The caller shows the system's text of the last error, so it must name this failure.
    errno = why == StartFailure::NotExecutable ? EACCES : why == StartFailure::NoResources ? EAGAIN : ENOENT;
    return false;
  }
  ReapLater(*pid);
  return true;
}

struct WatchedProcess::State {
  pid_t pid = -1;
  bool ended = false;
};

WatchedProcess::WatchedProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept = default;

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  if (this != &other) {
    WatchedProcess discarded(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

WatchedProcess::~WatchedProcess() {
  if (state_ != nullptr && !state_->ended && state_->pid > 0) ReapLater(state_->pid);
}

std::optional<WatchedProcess> WatchedProcess::Start(const std::string& commandLine, StartFailure* failure) {
  CollectOrphans();
  StartFailure why = StartFailure::None;
  std::optional<pid_t> pid = SpawnCommandLine(commandLine, -1, -1, &why);
  Store(failure, why);
  if (!pid) {
    errno = why == StartFailure::NotExecutable ? EACCES : why == StartFailure::NoResources ? EAGAIN : ENOENT;
    return std::nullopt;
  }
  auto state = std::make_unique<State>();
  state->pid = *pid;
  return WatchedProcess(std::move(state));
}

bool WatchedProcess::Running() {
  if (state_ == nullptr || state_->ended) return false;
  pid_t got = 0;
  do {
    got = ::waitpid(state_->pid, nullptr, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // Anything but "still running" (also a pid that is no longer ours) is an end.
  if (got != 0) state_->ended = true;
  return !state_->ended;
}

void WatchedProcess::End() {
  if (!Running()) return;
  ::kill(state_->pid, SIGKILL);
  while (::waitpid(state_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  state_->ended = true;
}

bool OpenInBrowser(const std::string& address) {
  // Only PATH counts: a file of that name in the working folder is no handler the user chose.
  // The address is the handler's one argument as it stands, never split or seen by a shell.
  std::optional<std::string> handler = Resolve("xdg-open", false, nullptr);
  if (!handler) return false;
  CollectOrphans();
  std::optional<pid_t> pid = Spawn(*handler, {*handler, address}, -1, -1, nullptr);
  if (!pid) return false;
  ReapLater(*pid);
  return true;
}

int64_t StandardInputAvailable() {
  int64_t available = BytesWaiting(STDIN_FILENO);
  if (available != 0) return available;
  // A pipe whose writer has gone reports 0 bytes forever; the hang-up tells that apart from
  // a supervisor that has simply not written yet.
  pollfd check{STDIN_FILENO, 0, 0};
  if (::poll(&check, 1, 0) == 1 && (check.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return -1;
  return 0;
}

int64_t ReadStandardInput(uint8_t* into, size_t size) {
  int64_t available = StandardInputAvailable();
  if (available < 0) return -1;
  // Standard input stays blocking (its file description may be shared with other programs);
  // reading no more than is waiting keeps the read from blocking.
  size_t wanted = std::min(size, static_cast<size_t>(available));
  if (wanted == 0) return 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, into, wanted);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool WriteStandardOutput(std::string_view text) {
  SigpipeHeld held;
  // Standard output is written unbuffered, so the flush is for what stdio still holds from
  // elsewhere: it goes first and the lines keep their order.
  std::fflush(stdout);
  while (!text.empty()) {
    ssize_t n = WriteRetrying(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace korvalume::platform
