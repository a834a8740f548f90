// RunApplication: the one entry through which every program of the framework starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/framework_string.h"

namespace korvalume {

class Watchdog;

/// The runner's view of the watchdog end it creates: the two questions it asks while settling
/// the command line, and the end itself, which it hands to the factory. The supervision layer
/// wraps its Watchdog in this so the runner needs nothing above the framework.
class RunnerWatchdog {
 public:
  virtual ~RunnerWatchdog() = default;
  /// The end handed to the factory.
  virtual Watchdog& End() = 0;
  /// True for the supervisor end.
  virtual bool IsServer() = 0;
  /// The parameters the supervisor holds for this (supervised) process; empty on failure.
  virtual std::string GetParameters() = 0;
};

/// Creates and runs the program: (module instance, show command, effective command line,
/// watchdog end) -> exit code. The watchdog is null only when the hooks create no end.
using ApplicationFactory = std::function<int(void* moduleInstance, int showCommand,
                                             const FrameworkString& commandLine, Watchdog* watchdog)>;

/// The pieces of start-up that layers above the framework provide. Every hook is optional;
/// a missing one leaves its step out.
struct RunnerHooks {
  /// Runs the body under the crash filter and returns its result; a fault inside the body is
  /// the filter's to report and end. Missing: the framework's own (RunUnderCrashFilter).
  std::function<int(const std::function<int()>& body)> crashFilter;
  /// Creates the process-wide description of the machine and returns the system's name,
  /// which the runner logs as "Detected System: <name>" (level 2) before anything else.
  std::function<std::string()> detectSystem;
  /// Creates the watchdog end: the supervisor when the argument is true, else the supervised
  /// end. Missing or null: there is no end and the command line is kept as it is.
  std::function<std::unique_ptr<RunnerWatchdog>(bool supervisor)> createWatchdog;
  /// Creates the framework's statistics console commands; the result lives until the factory
  /// has returned.
  std::function<std::shared_ptr<void>()> createStatistics;
  /// Deletes the statistics root after the log targets are closed.
  std::function<void()> deleteStatisticsRoot;
  /// The process command line. Missing: the command line the system gives the process.
  std::function<std::string()> processCommandLine;
};

/// Prepares the process (x87 control word 0x27F, the framework log `logFileName` as default
/// target), settles the effective command line, refuses a second instance under
/// `instanceName` (unless "-multistart 1" is given; where the named lock cannot be created the
/// file InstanceLock::FileNameFor(name) in the working folder is locked instead, and a lock
/// that cannot be created at all does not stop the start), calls the factory and tears everything
/// down. Returns the factory's result; 0 without calling it when another instance holds the
/// name ("instance already running" logged at level 0); 4 when the factory throws (logged).
/// A log file that cannot be opened does not stop the run.
int RunApplication(const ApplicationFactory& factory, const std::string& logFileName,
                   const std::optional<std::u16string>& instanceName, bool supervisor,
                   const RunnerHooks& hooks = {});

/// The value the option "magic" must have to keep a command line: the MD5 of MagicConstant()
/// in its little-endian byte form, as 32 lower-case hexadecimal digits.
std::string MagicAccessToken();

/// The command line the program gets. With "-magic" and the right token: unchanged; with a
/// wrong token: only the first non-option argument (normally the program path), or "exe".
/// Without "magic" in a supervised process (watchdog not the server): the first non-option
/// argument, a blank and the supervisor's parameters (or the parameters alone). Otherwise
/// unchanged. An argument containing a blank or tab is put in double quotes so that it
/// stays one token.
FrameworkString EffectiveCommandLine(const FrameworkString& commandLine, RunnerWatchdog* watchdog);

}  // namespace korvalume
