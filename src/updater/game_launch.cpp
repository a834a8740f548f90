// The follow-up program's start.
#include "updater/game_launch.h"

#include <string>
#include <vector>

#include "framework/ascii.h"
#include "framework/log.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/process.h"
#include "supervision/watchdog.h"
#include "ui/application.h"

namespace korvalume {

namespace {

// Packets make their programs runnable as they install them, but a game folder installed
// before that (or by hand) may hold the game without its execute bits. Only a file inside the
// game folder is touched: the program text may name anything on the system.
void MakeRunnableInGameFolder(const std::string& program) {
  const std::vector<std::string> tokens = platform::SplitCommandLine(program);
  if (tokens.empty()) return;
  const std::string& name = tokens.front();
  // A name without a folder is looked up in the working folder first, as the start does.
  const bool bare = name.find_first_of("/\\") == std::string::npos;
  const std::string real = platform::ResolvedPath(bare ? "./" + name : name);
  const std::string folder = platform::ResolvedPath(".");
  if (real.empty() || folder.empty() || !real.starts_with(folder + platform::PathSeparator()) ||
      !platform::FileExists(real)) {
    return;
  }
  if (!platform::MakeExecutable(real)) LogError("could not make executable %s", name.c_str());
}

}  // namespace

StartResult StartProgramm(const std::string& program, const std::string& arguments, bool supervised,
                          Watchdog* watchdog, Application& shell) {
  if (program.empty()) return StartResult::NothingToStart;
  LogInfo("startProgramm %s, %s, %i", program.c_str(), arguments.c_str(), supervised ? 1 : 0);
  if (supervised) {
    LogInfo("executing %s %s", program.c_str(), arguments.c_str());
    MakeRunnableInGameFolder(program);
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
