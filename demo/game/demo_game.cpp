// The demo game: a supervised program on the framework that shows what a game gets from the
// updater. It asks for its parameters, logs through the updater's console, may start a helper
// program through the supervisor, writes game.log and ends with the code it was told to.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "framework/log.h"
#include "framework/option_parser.h"
#include "framework/runner.h"
#include "framework/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "supervision/platform_channels.h"
#include "supervision/watchdog.h"

namespace {

using korvalume::FrameworkString;

// The crash report reads game.log as UTF-16 little-endian, so that is how the game writes it.
void WriteGameLog(const std::vector<std::string>& lines) {
  std::vector<uint8_t> bytes;
  for (const std::string& line : lines) {
    const std::u16string wide = korvalume::Utf8ToWide((line + "\n").c_str());
    for (char16_t unit : wide) {
      bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
  }
  korvalume::platform::SaveFile("game.log", bytes.data(), bytes.size());
}

std::string Value(korvalume::OptionParser& options, const char* name) {
  FrameworkString value;
  return options.GetValue(name, value) != 0 ? value.Str() : std::string();
}

int DemoGame(void* /*moduleInstance*/, int /*showCommand*/, const FrameworkString& commandLine,
             korvalume::Watchdog* watchdog) {
  korvalume::OptionParser options(commandLine);
  std::vector<std::string> log = {"demo game started", "command line: " + commandLine.Str()};
  const std::string version = Value(options, "versionhash");
  log.push_back("version: " + (version.empty() ? std::string("(none)") : version));
  if (watchdog != nullptr) {
    watchdog->LogToConsole(u"demo game: started with " + korvalume::Utf8ToWide(commandLine.Text()));
  }

  // A helper program started through the supervisor, as a game starts its own tools.
  const std::string child = Value(options, "demo_child");
  if (!child.empty() && watchdog != nullptr) {
    if (watchdog->Execute("child", child.c_str(), "", "child.log")) {
      bool finished = false;
      int32_t code = -1;
      const uint32_t start = korvalume::platform::TickCount();
      while (watchdog->IsProcessFinished("child", finished, code) && !finished &&
             korvalume::platform::TickCount() - start < 10000) {
        korvalume::platform::SleepMs(50);
      }
      log.push_back("helper " + child + (finished ? " ended with " + std::to_string(code) : " still runs"));
    } else {
      log.push_back("helper " + child + " could not be started");
    }
  }

  const std::string exitText = Value(options, "demo_exit");
  const int exitCode = exitText.empty() ? 0 : std::atoi(exitText.c_str());
  log.push_back("exit code " + std::to_string(exitCode));
  WriteGameLog(log);
  if (watchdog != nullptr)
    watchdog->LogToConsole(u"demo game: ends with " +
                           korvalume::Utf8ToWide(std::to_string(exitCode).c_str()));
  return exitCode;
}

}  // namespace

int main() {
  // Its own framework log: the updater beside it keeps "watchdog.log".
  return korvalume::RunApplication(DemoGame, "demo_game_framework.log", std::nullopt, false,
                                   korvalume::PlatformRunnerHooks());
}
