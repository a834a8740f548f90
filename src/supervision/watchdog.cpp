// The watchdog end the runner keeps.
#include "supervision/watchdog.h"

#include <utility>

#include "supervision/watchdog_server.h"
#include "supervision/watchdog_stub.h"

namespace korvalume {
namespace {

// Wraps whichever end of the supervision pipes CreateWatchdogEnd picks in the one object the
// runner holds. The wrapper owns that end and forwards to it, handing its parameters out as a
// std::string.
class WatchdogEnd final : public RunnerWatchdog {
 public:
  explicit WatchdogEnd(std::unique_ptr<Watchdog> end) : end_(std::move(end)) {}
  Watchdog& End() override { return *end_; }
  bool IsServer() override { return end_->IsServer(); }
  std::string GetParameters() override { return end_->GetParameters().Str(); }

 private:
  std::unique_ptr<Watchdog> end_;
};

}  // namespace

std::unique_ptr<RunnerWatchdog> CreateWatchdogEnd(bool supervisor, ChildStarter starter,
                                                  std::unique_ptr<StubChannel> stdio) {
  if (supervisor)
    return std::make_unique<WatchdogEnd>(std::make_unique<WinWatchdogServer>(std::move(starter)));
  // Checked after the supervisor branch, which ignores `stdio`; a supervisor can therefore be
  // created with a null channel.
  if (stdio == nullptr) return nullptr;
  return std::make_unique<WatchdogEnd>(std::make_unique<WinWatchdogStub>(std::move(stdio)));
}

}  // namespace korvalume
