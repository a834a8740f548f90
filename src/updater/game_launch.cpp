// The follow-up program's start.
#include "updater/game_launch.h"

#include "framework/ascii.h"
#include "framework/log.h"
#include "platform/process.h"
#include "supervision/watchdog.h"
#include "ui/application.h"

namespace korvalume {

StartResult StartProgramm(const std::string& program, const std::string& arguments, bool supervised,
                          Watchdog* watchdog, Application& shell) {
  if (program.empty()) return StartResult::NothingToStart;
  LogInfo("startProgramm %s, %s, %i", program.c_str(), arguments.c_str(), supervised ? 1 : 0);
  if (supervised) {
    LogInfo("executing %s %s", program.c_str(), arguments.c_str());
    // A failed start is the supervisor's to log and to report as a crash.
    if (watchdog != nullptr) {
      watchdog->Execute("game", FrameworkString(program), FrameworkString(arguments), "game.log");
    }
    return StartResult::Started;
  }
  // The argument text brings its own leading blank; the start takes what a wide command line
  // of 511 units holds.
  const std::string commandLine = (program + arguments).substr(0, 511);
  if (platform::StartDetached(commandLine)) return StartResult::Started;
  const std::string firstWord = program.substr(0, program.find(' '));
  shell.LastErrorMessage(WidenName(firstWord));
  return StartResult::DirectFailed;
}

}  // namespace korvalume
