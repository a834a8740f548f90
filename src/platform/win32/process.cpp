// Child processes on Windows: anonymous pipes, CreateProcessW, PeekNamedPipe to look ahead.
//
// The pipe ends are created uninheritable; only the child's two ends are duplicated as
// inheritable handles, and only for the moment of the CreateProcessW call. Starts are
// serialised around that moment, so one child never inherits the pipe ends of another child
// started at the same time by another thread (a child holding a foreign write end would keep
// that pipe open after its real writer has gone).
//
// Windows keeps no zombies: closing the process handle is all a child that outlives its
// ChildProcess needs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/win32/windows_api.h"
#include "platform/write_queue.h"
// After windows.h, which it builds on.
#include <shellapi.h>

namespace korvalume::platform {

using win32::KernelHandle;

struct ChildProcess::State {
  KernelHandle process;
  KernelHandle output;  // the child's standard output and error
  KernelHandle input;   // the child's standard input, in non-waiting mode
  WriteQueue pending;
  std::optional<uint32_t> exitCode;
};

namespace {

// Room in each pipe; a child writing more waits until the supervisor reads.
constexpr DWORD kPipeBuffer = 64 * 1024;

void Store(StartFailure* failure, StartFailure value) {
  if (failure != nullptr) *failure = value;
}

StartFailure FailureOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
      return StartFailure::NotFound;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_TOO_MANY_OPEN_FILES:
      return StartFailure::NoResources;
    default:
      return StartFailure::NotExecutable;
  }
}

DWORD ErrorOf(StartFailure failure) {
  switch (failure) {
    case StartFailure::NotFound:
    case StartFailure::EmptyCommand:
      return ERROR_FILE_NOT_FOUND;
    case StartFailure::NoResources:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// 0 when the path names a file (not a folder), else the error a start of it would report.
DWORD FileError(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_ACCESS_DENIED : 0;
}

bool HasExtension(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  const size_t dot = path.rfind(L'.');
  return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

// The file a program token names: the path itself, or with ".exe" added when it has no
// extension (the name Windows programs are usually given without).
std::optional<std::wstring> Usable(const std::wstring& path, StartFailure& reason) {
  DWORD error = FileError(path);
  if (error == 0) return path;
  if (!HasExtension(path)) {
    const std::wstring withExe = path + L".exe";
    if (DWORD exeError = FileError(withExe); exeError == 0) return withExe;
  }
  if (FailureOf(error) != StartFailure::NotFound) reason = FailureOf(error);
  return std::nullopt;
}

// The path to start for the program token: as given when it names a folder, else the working
// folder's file of that name (when `workingFolderFirst`), else the first on PATH.
std::optional<std::wstring> Resolve(const std::string& program, bool workingFolderFirst,
                                    StartFailure* failure) {
  std::optional<std::wstring> wide = win32::Widen(program);
  if (!wide || wide->empty()) {
    Store(failure, StartFailure::NotFound);
    return std::nullopt;
  }
  StartFailure reason = StartFailure::NotFound;
  if (wide->find_first_of(L"\\/:") != std::wstring::npos) {
    std::optional<std::wstring> found = Usable(*wide, reason);
    if (!found) Store(failure, reason);
    return found;
  }
  if (workingFolderFirst) {
    if (std::optional<std::wstring> found = Usable(L".\\" + *wide, reason)) return found;
  }
  std::wstring folders;
  if (DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0); size > 0) {
    folders.resize(size);
    folders.resize(::GetEnvironmentVariableW(L"PATH", folders.data(), size));
  }
  size_t at = 0;
  while (at <= folders.size()) {
    size_t end = folders.find(L';', at);
    if (end == std::wstring::npos) end = folders.size();
    std::wstring folder = folders.substr(at, end - at);
    at = end + 1;
    // An empty entry would mean the working folder, which is either tried first or not at all.
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    if (std::optional<std::wstring> found = Usable(folder + *wide, reason)) return found;
  }
  Store(failure, reason);
  return std::nullopt;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a
// blank or a quote or is empty, backslashes doubled only where they precede a quote.
void AppendArgument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::optional<std::wstring> CommandLineOf(const std::vector<std::string>& tokens) {
  std::wstring line;
  for (const std::string& token : tokens) {
    std::optional<std::wstring> wide = win32::Widen(token);
    if (!wide) return std::nullopt;
    AppendArgument(line, *wide);
  }
  return line;
}

std::mutex& StartMutex() {
  static std::mutex mutex;
  return mutex;
}

// An inheritable copy of a handle; the original stays as it is.
KernelHandle Inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS) == 0) {
    return KernelHandle();
  }
  return KernelHandle(copy);
}

// Starts the program at `path`; with `childInput`/`childOutput` the child's standard handles
// are those pipe ends, otherwise it inherits nothing and shares this process's console.
std::optional<KernelHandle> Create(const std::wstring& path, std::wstring commandLine, HANDLE childInput,
                                   HANDLE childOutput, StartFailure* failure) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  BOOL created = FALSE;
  DWORD error = 0;
  if (childInput != nullptr && childOutput != nullptr) {
    std::lock_guard<std::mutex> lock(StartMutex());
    KernelHandle input = Inheritable(childInput);
    KernelHandle output = Inheritable(childOutput);
    KernelHandle errors = Inheritable(childOutput);
    if (!input || !output || !errors) {
      Store(failure, StartFailure::NoResources);
      return std::nullopt;
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = errors.get();
    created = ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info);
    error = ::GetLastError();
  } else {
    created = ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info);
    error = ::GetLastError();
  }
  if (created == 0) {
    Store(failure, FailureOf(error));
    ::SetLastError(error);
    return std::nullopt;
  }
  ::CloseHandle(info.hThread);
  Store(failure, StartFailure::None);
  return KernelHandle(info.hProcess);
}

std::optional<KernelHandle> CreateForCommandLine(const std::string& commandLine, HANDLE childInput,
                                                 HANDLE childOutput, StartFailure* failure) {
  std::vector<std::string> tokens = SplitCommandLine(commandLine);
  if (tokens.empty()) {
    Store(failure, StartFailure::EmptyCommand);
    return std::nullopt;
  }
  std::optional<std::wstring> path = Resolve(tokens.front(), true, failure);
  if (!path) return std::nullopt;
  std::optional<std::wstring> line = CommandLineOf(tokens);
  if (!line) {
    Store(failure, StartFailure::NotFound);
    return std::nullopt;
  }
  return Create(*path, std::move(*line), childInput, childOutput, failure);
}

// Bytes waiting in a pipe; 0 once its writer has gone and it is empty, -1 on failure.
int64_t PipeBytes(HANDLE pipe, bool writerGoneIsFailure) {
  DWORD available = 0;
  if (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) != 0) return available;
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE && !writerGoneIsFailure) return 0;
  return -1;
}

// WriteFile on a non-waiting pipe: the count it took (0 when full), -1 once the reader has gone.
auto InputWriter(HANDLE pipe) {
  return [pipe](const uint8_t* data, size_t size) -> int64_t {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, kPipeBuffer));
    if (::WriteFile(pipe, data, chunk, &written, nullptr) != 0) return written;
    return -1;
  };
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

ChildProcess::~ChildProcess() = default;

std::optional<ChildProcess> ChildProcess::Start(const std::string& commandLine, StartFailure* failure) {
  auto state = std::make_unique<State>();
  HANDLE outputRead = nullptr;
  HANDLE outputWrite = nullptr;
  HANDLE inputRead = nullptr;
  HANDLE inputWrite = nullptr;
  if (::CreatePipe(&outputRead, &outputWrite, nullptr, kPipeBuffer) == 0) {
    Store(failure, StartFailure::NoResources);
    return std::nullopt;
  }
  state->output.reset(outputRead);
  KernelHandle childOutput(outputWrite);
  if (::CreatePipe(&inputRead, &inputWrite, nullptr, kPipeBuffer) == 0) {
    Store(failure, StartFailure::NoResources);
    return std::nullopt;
  }
  KernelHandle childInput(inputRead);
  state->input.reset(inputWrite);
  // Writes to the child never wait: a full pipe takes what fits and the rest is queued.
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (::SetNamedPipeHandleState(state->input.get(), &mode, nullptr, nullptr) == 0) {
    Store(failure, StartFailure::NoResources);
    return std::nullopt;
  }
  std::optional<KernelHandle> process =
      CreateForCommandLine(commandLine, childInput.get(), childOutput.get(), failure);
  if (!process) return std::nullopt;
  state->process = std::move(*process);
  return ChildProcess(std::move(state));
}

int64_t ChildProcess::Available() {
  if (state_ == nullptr || !state_->output) return -1;
  return PipeBytes(state_->output.get(), false);
}

int64_t ChildProcess::Read(uint8_t* into, size_t size) {
  if (state_ == nullptr || !state_->output) return -1;
  if (size == 0) return 0;
  const int64_t available = PipeBytes(state_->output.get(), false);
  if (available <= 0) return available;
  // Reading no more than is waiting keeps ReadFile from waiting.
  const DWORD wanted = static_cast<DWORD>(std::min<uint64_t>(size, static_cast<uint64_t>(available)));
  DWORD read = 0;
  if (::ReadFile(state_->output.get(), into, wanted, &read, nullptr) != 0) return read;
  return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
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
  if (state_ == nullptr || !state_->process) return std::nullopt;
  if (state_->exitCode) return state_->exitCode;
  // The wait, not the code, tells the end: a child may exit with STILL_ACTIVE's value.
  if (::WaitForSingleObject(state_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (::GetExitCodeProcess(state_->process.get(), &code) == 0) return std::nullopt;
  state_->exitCode = code;
  return state_->exitCode;
}

bool StartDetached(const std::string& commandLine, StartFailure* failure) {
  StartFailure why = StartFailure::None;
  std::optional<KernelHandle> process = CreateForCommandLine(commandLine, nullptr, nullptr, &why);
  if (failure != nullptr) *failure = why;
  if (!process) {
    // The caller shows the system's text of the last error, so it must name this failure.
    ::SetLastError(ErrorOf(why));
    return false;
  }
  return true;
}

struct WatchedProcess::State {
  KernelHandle process;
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

WatchedProcess::~WatchedProcess() = default;

std::optional<WatchedProcess> WatchedProcess::Start(const std::string& commandLine, StartFailure* failure) {
  StartFailure why = StartFailure::None;
  std::optional<KernelHandle> process = CreateForCommandLine(commandLine, nullptr, nullptr, &why);
  if (failure != nullptr) *failure = why;
  if (!process) {
    ::SetLastError(ErrorOf(why));
    return std::nullopt;
  }
  auto state = std::make_unique<State>();
  state->process = std::move(*process);
  return WatchedProcess(std::move(state));
}

bool WatchedProcess::Running() {
  if (state_ == nullptr || state_->ended || !state_->process) return false;
  if (::WaitForSingleObject(state_->process.get(), 0) != WAIT_TIMEOUT) state_->ended = true;
  return !state_->ended;
}

void WatchedProcess::End() {
  if (!Running()) return;
  ::TerminateProcess(state_->process.get(), 1);
  // Until the system has let go of the program's file, which the caller removes next.
  ::WaitForSingleObject(state_->process.get(), 10000);
  state_->ended = true;
}

bool OpenInBrowser(const std::string& address) {
  std::optional<std::wstring> wide = win32::Widen(address);
  if (!wide || wide->empty()) return false;
  // The shell hands the address to the handler registered for its scheme as one argument.
  const HINSTANCE result = ::ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

int64_t StandardInputAvailable() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return -1;
  switch (::GetFileType(input)) {
    case FILE_TYPE_PIPE:
      // A pipe whose writer has gone is the end of the supervisor, not a quiet one.
      return PipeBytes(input, true);
    case FILE_TYPE_DISK: {
      LARGE_INTEGER size{};
      LARGE_INTEGER position{};
      if (::GetFileSizeEx(input, &size) == 0 || ::SetFilePointerEx(input, {}, &position, FILE_CURRENT) == 0) {
        return -1;
      }
      return std::max<int64_t>(0, size.QuadPart - position.QuadPart);
    }
    default:
      // A console has no count of waiting bytes that a byte read would honour.
      return 0;
  }
}

int64_t ReadStandardInput(uint8_t* into, size_t size) {
  const int64_t available = StandardInputAvailable();
  if (available < 0) return -1;
  const DWORD wanted = static_cast<DWORD>(std::min<uint64_t>(size, static_cast<uint64_t>(available)));
  if (wanted == 0) return 0;
  DWORD read = 0;
  if (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), into, wanted, &read, nullptr) == 0) return -1;
  return read;
}

bool WriteStandardOutput(std::string_view text) {
  // What stdio still holds from elsewhere goes first, so the lines keep their order.
  std::fflush(stdout);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    if (::WriteFile(output, text.data(), chunk, &written, nullptr) == 0 || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace korvalume::platform
