// Process entry of the updater: everything runs inside the application runner.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "framework/runner.h"
#include "platform/command_line.h"
#include "platform/environment.h"
#include "supervision/hardware_info.h"
#include "supervision/platform_channels.h"
#include "updater/usage.h"
#include "updater/win_updater.h"
#if defined(KORVALUME_HAVE_GUI)
#include "gui/win_application.h"
#endif

namespace {

enum class ShellChoice { Console, Window, WhereDisplayed };

// KORVALUME_UI=console or =window forces a shell; anything else takes the window when a display
// can be opened.
ShellChoice ChosenShell() {
  const std::optional<std::string> value = korvalume::platform::GetEnvironment("KORVALUME_UI");
  if (value == "console") return ShellChoice::Console;
  if (value == "window") return ShellChoice::Window;
  return ShellChoice::WhereDisplayed;
}

int UpdaterFactory(void* /*moduleInstance*/, int showCommand, const korvalume::FrameworkString& commandLine,
                   korvalume::Watchdog* watchdog) {
  korvalume::WinUpdater updater;
  const ShellChoice choice = ChosenShell();
#if defined(KORVALUME_HAVE_GUI)
  if (choice == ShellChoice::Window ||
      (choice == ShellChoice::WhereDisplayed && korvalume::DisplayAvailable())) {
    updater.SetApplication(std::make_unique<korvalume::WinApplication>());
  }
#else
  if (choice == ShellChoice::Window) {
    std::fprintf(stderr, "updater: this build has no window; KORVALUME_UI=console runs without one\n");
    return 4;
  }
#endif
  return updater.Run(showCommand, commandLine.Str(), watchdog);
}

}  // namespace

int main() {
  // Asked for before anything else, so that help needs no config.bin and writes no log.
  if (korvalume::AsksForHelp(
          korvalume::platform::SplitCommandLine(korvalume::platform::ProcessCommandLine()))) {
    std::fputs(korvalume::UpdaterUsage(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 4;
  }
  korvalume::RunnerHooks hooks = korvalume::PlatformRunnerHooks();
  hooks.detectSystem = korvalume::DetectSystem;
  return korvalume::RunApplication(UpdaterFactory, "watchdog.log", std::nullopt, true, hooks);
}
