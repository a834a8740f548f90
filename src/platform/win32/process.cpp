// Child processes on Windows: not built yet, so every start fails cleanly and the supervised
// end sees no supervisor; the callers' failure paths run as they would for a missing program.
#include "platform/process.h"

namespace korvalume::platform {

struct ChildProcess::State {};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::optional<ChildProcess> ChildProcess::Start(const std::string&, StartFailure* failure) {
  if (failure != nullptr) *failure = StartFailure::NotExecutable;
  return std::nullopt;
}

int64_t ChildProcess::Available() { return -1; }
int64_t ChildProcess::Read(uint8_t*, size_t) { return -1; }
bool ChildProcess::Write(const void*, size_t) { return false; }
bool ChildProcess::Flush() { return false; }
std::optional<uint32_t> ChildProcess::ExitCode() { return std::nullopt; }

bool StartDetached(const std::string&, StartFailure* failure) {
  if (failure != nullptr) *failure = StartFailure::NotExecutable;
  return false;
}

bool OpenInBrowser(const std::string&) { return false; }
int64_t StandardInputAvailable() { return -1; }
int64_t ReadStandardInput(uint8_t*, size_t) { return -1; }
bool WriteStandardOutput(std::string_view) { return false; }

}  // namespace korvalume::platform
