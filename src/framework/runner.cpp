// The application runner: start-up, the effective command line, single instance, tear-down.
#include "framework/runner.h"

#include <cstdint>
#include <exception>
#include <string>

#include "framework/crash_filter.h"
#include "framework/log.h"
#include "framework/option_parser.h"
#include "framework/settings.h"
#include "framework/text.h"
#include "platform/command_line.h"
#include "platform/fp_control.h"
#include "platform/instance_lock.h"
#include "platform/module_instance.h"

namespace korvalume {

namespace {

// All exceptions masked, 53-bit precision, rounding to nearest.
constexpr uint16_t kControlWord = 0x27F;
constexpr int kShowCommand = 1;
constexpr int kFailedExitCode = 4;

// Tokenizing removed the quotes, so an argument with a blank or tab must get them back or the next
// parser would split it.
FrameworkString QuotedIfNeeded(const FrameworkString& argument) {
  return FrameworkString(platform::QuotedIfSplit(argument.View(), " \t"));
}

}  // namespace

// The bytes are taken out by shifts, which gives the same token on any byte order: 0x12345678 is
// hashed as 78 56 34 12.
std::string MagicAccessToken() {
  uint32_t magic = MagicConstant();
  const uint8_t bytes[4] = {static_cast<uint8_t>(magic), static_cast<uint8_t>(magic >> 8),
                            static_cast<uint8_t>(magic >> 16), static_cast<uint8_t>(magic >> 24)};
  return Md5Hex(bytes, sizeof bytes);
}

// The "magic" test comes before the watchdog test, so a right token keeps the line even in a
// supervised process, and a wrong one leaves out the supervisor's parameters too. A "-magic"
// without a value fails the lookup and is treated as absent.
FrameworkString EffectiveCommandLine(const FrameworkString& commandLine, RunnerWatchdog* watchdog) {
  OptionParser parser(commandLine);
  FrameworkString magic;
  if (parser.GetValue("magic", magic, 0) > 0) {
    if (magic.View() == MagicAccessToken()) return commandLine;
    FrameworkString argument;
    if (parser.GetArgument(argument, 0) > 0) return QuotedIfNeeded(argument);
    return FrameworkString("exe");
  }
  // The process's own options are replaced, not merged: "prog -x 1" with the parameters "-y 2"
  // becomes "prog -y 2".
  if (watchdog != nullptr && !watchdog->IsServer()) {
    std::string parameters = watchdog->GetParameters();
    FrameworkString argument;
    if (parser.GetArgument(argument, 0) > 0)
      return FrameworkString(QuotedIfNeeded(argument).Str() + " " + parameters);
    return FrameworkString(parameters);
  }
  return commandLine;
}

int RunApplication(const ApplicationFactory& factory, const std::string& logFileName,
                   const std::optional<std::u16string>& instanceName, bool supervisor,
                   const RunnerHooks& hooks) {
  platform::SetFloatingPointControlWord(kControlWord);
  OpenDefaultLog(logFileName);

  platform::InstanceLock instanceLock;
  auto body = [&]() -> int {
    int result = 0;
    try {
      if (hooks.detectSystem) LogInfo("Detected System: %s", hooks.detectSystem().c_str());
      // Declared before the watchdog end so that the end goes first at the close of the run.
      std::shared_ptr<void> statistics;
      std::unique_ptr<RunnerWatchdog> watchdog;
      if (hooks.createWatchdog) watchdog = hooks.createWatchdog(supervisor);
      void* moduleInstance = platform::ModuleInstance();
      if (hooks.createStatistics) statistics = hooks.createStatistics();

      FrameworkString commandLine(hooks.processCommandLine ? hooks.processCommandLine()
                                                           : platform::ProcessCommandLine());
      FrameworkString effective = EffectiveCommandLine(commandLine, watchdog.get());
      OptionParser effectiveOptions(effective);
      bool multistart = false;
      effectiveOptions.GetFlag("multistart", multistart, 0);

      // Only a lock that someone else holds stops the start. Where the named lock cannot be made
      // (a lock folder someone else planted), a file in the working folder is locked instead;
      // when even that cannot be made the program runs unguarded.
      bool alone = true;
      if (instanceName.has_value() && !multistart) {
        const std::string name = WideToUtf8(*instanceName);
        const std::string fallback = platform::InstanceLock::FileNameFor(name);
        const platform::InstanceLock::Attempt attempt = instanceLock.Acquire(name, fallback);
        alone = attempt != platform::InstanceLock::Attempt::HeldElsewhere;
        if (!alone) LogError("instance already running");
        if (attempt == platform::InstanceLock::Attempt::Unavailable) {
          LogInfo("instance lock unavailable, running without it");
        } else if (instanceLock.Where() == platform::InstanceLock::Place::File) {
          LogInfo("instance lock folder not usable, locked %s in the working folder", fallback.c_str());
        }
      }
      if (alone && factory) {
        result = factory(moduleInstance, kShowCommand, effective, watchdog ? &watchdog->End() : nullptr);
      }
    } catch (const std::exception& e) {
      LogError("RunApplication: unhandled exception: %s", e.what());
      result = kFailedExitCode;
    } catch (...) {
      LogError("RunApplication: unhandled exception");
      result = kFailedExitCode;
    }
    return result;
  };
  int result = hooks.crashFilter ? hooks.crashFilter(body) : RunUnderCrashFilter(body);

  CloseLogTargets();
  if (hooks.deleteStatisticsRoot) hooks.deleteStatisticsRoot();
  instanceLock.Release();
  return result;
}

}  // namespace korvalume
