// Starting the follow-up program: the game under the supervisor, or a program on its own.
#pragma once

#include <cstdint>
#include <string>

namespace korvalume {

class Application;
class Watchdog;

/// What StartProgramm did.
enum class StartResult : int32_t {
  Started = 0,         // started directly, or handed to the supervisor
  DirectFailed = 1,    // the user has been told through the shell's error report
  NothingToStart = 3,  // the program text is empty
};

/// Starts `program`. Supervised: handed to the watchdog as "game" with the argument text and
/// "game.log" (the game gets its arguments from the supervisor, not on its command line).
/// Direct: the program text immediately followed by the argument text (at most 511 bytes) is
/// started and not waited for; a failure shows the system's error text and the program's
/// first word through `shell`.
StartResult StartProgramm(const std::string& program, const std::string& arguments, bool supervised,
                          Watchdog* watchdog, Application& shell);

}  // namespace korvalume
