// The watchdog ends over the operating system's pipes: children started by the platform layer,
// and this process's own standard input and output.
#pragma once

#include <memory>

#include "framework/runner.h"
#include "supervision/watchdog.h"

namespace korvalume {

/// Starts each supervised child with its standard input and output on pipes.
ChildStarter PlatformChildStarter();

/// This process's standard input and output, for the supervised end.
std::unique_ptr<StubChannel> PlatformStandardStreams();

/// The runner's watchdog end over the platform: the supervisor or the supervised end.
std::unique_ptr<RunnerWatchdog> CreatePlatformWatchdog(bool supervisor);

/// The runner hooks every program on the framework starts with: the watchdog end over the
/// platform and the statistics console commands.
RunnerHooks PlatformRunnerHooks();

}  // namespace korvalume
