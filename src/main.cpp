// Process entry of the updater: everything runs inside the application runner.
#include <optional>

#include "framework/runner.h"
#include "framework/statistics.h"
#include "supervision/hardware_info.h"
#include "supervision/platform_channels.h"
#include "updater/win_updater.h"

namespace {

int UpdaterFactory(void* /*moduleInstance*/, int showCommand, const korvalume::FrameworkString& commandLine,
                   korvalume::Watchdog* watchdog) {
  korvalume::WinUpdater updater;
  return updater.Run(showCommand, commandLine.Str(), watchdog);
}

}  // namespace

int main() {
  korvalume::RunnerHooks hooks;
  hooks.detectSystem = korvalume::DetectSystem;
  hooks.createWatchdog = korvalume::CreatePlatformWatchdog;
  hooks.createStatistics = korvalume::CreateStatisticsCommands;
  hooks.deleteStatisticsRoot = korvalume::DeleteStatisticsRoot;
  return korvalume::RunApplication(UpdaterFactory, "watchdog.log", std::nullopt, true, hooks);
}
