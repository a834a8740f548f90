// Process entry of the updater: everything runs inside the application runner.
#include <optional>

#include "framework/runner.h"
#include "supervision/hardware_info.h"
#include "supervision/platform_channels.h"
#include "updater/win_updater.h"

namespace {

// Starts the updater: main adds hardware detection to the platform's hooks and hands
// RunApplication this factory, which keeps the updater on its stack, so it is destroyed before the
// result of Run reaches the caller.
int UpdaterFactory(void* /*moduleInstance*/, int showCommand, const korvalume::FrameworkString& commandLine,
                   korvalume::Watchdog* watchdog) {
  korvalume::WinUpdater updater;
  return updater.Run(showCommand, commandLine.Str(), watchdog);
}

}  // namespace

int main() {
  korvalume::RunnerHooks hooks = korvalume::PlatformRunnerHooks();
  hooks.detectSystem = korvalume::DetectSystem;
  return korvalume::RunApplication(UpdaterFactory, "watchdog.log", std::nullopt, true, hooks);
}
