// Adapters from the watchdog's channels to the platform's child processes and standard streams.
#include "supervision/platform_channels.h"

#include <optional>
#include <string>
#include <utility>

#include "framework/log.h"
#include "framework/statistics.h"
#include "platform/process.h"

namespace korvalume {

namespace {

// Bridges the watchdog's channel interfaces to the platform layer and packs the result into the
// hooks the runner starts with. The createWatchdog hook runs CreatePlatformWatchdog, which passes
// both a child starter and the standard streams to CreateWatchdogEnd; that call uses the one its
// end needs. Building the supervisor starts no child: the starter runs later, once for each
// program the supervisor launches.
class PlatformChild final : public ChildChannel {
 public:
  explicit PlatformChild(platform::ChildProcess process) : process_(std::move(process)) {}
  int64_t Available() override { return process_.Available(); }
  int64_t Read(uint8_t* into, size_t size) override { return process_.Read(into, size); }
  bool Write(const void* data, size_t size) override { return process_.Write(data, size); }
  bool Flush() override { return process_.Flush(); }
  std::optional<uint32_t> ExitCode() override { return process_.ExitCode(); }

 private:
  platform::ChildProcess process_;
};

class PlatformStreams final : public StubChannel {
 public:
  int64_t Available() override { return platform::StandardInputAvailable(); }
  int64_t Read(uint8_t* into, size_t size) override { return platform::ReadStandardInput(into, size); }
  bool WriteText(std::string_view text) override { return platform::WriteStandardOutput(text); }
};

}  // namespace

ChildStarter PlatformChildStarter() {
  return [](const std::string& program) -> std::unique_ptr<ChildChannel> {
    platform::StartFailure failure = platform::StartFailure::None;
    std::optional<platform::ChildProcess> child = platform::ChildProcess::Start(program, &failure);
    // The reason in `failure` goes no further than this lambda. Callers see only null, which
    // WinWatchdogServer::Start turns into a log line and the code -1000.
    if (!child) return nullptr;
    // The process is moved into the adapter, so the returned channel is its only owner.
    return std::make_unique<PlatformChild>(std::move(*child));
  };
}

std::unique_ptr<StubChannel> PlatformStandardStreams() { return std::make_unique<PlatformStreams>(); }

std::unique_ptr<RunnerWatchdog> CreatePlatformWatchdog(bool supervisor) {
  return CreateWatchdogEnd(supervisor, PlatformChildStarter(), PlatformStandardStreams());
}

RunnerHooks PlatformRunnerHooks() {
  RunnerHooks hooks;
  hooks.createWatchdog = CreatePlatformWatchdog;
  hooks.createStatistics = CreateStatisticsCommands;
  hooks.deleteStatisticsRoot = DeleteStatisticsRoot;
  return hooks;
}

}  // namespace korvalume
