// Watchdog: the one interface of both ends of the supervision pipes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework_string.h"
#include "framework/runner.h"
#include "framework/string_array.h"

namespace korvalume {

/// The operations a supervised program and its supervisor share. The supervisor acts on them
/// itself; the supervised end sends each as a command and waits for the reply. The order of
/// the operations is kept because peers built on the same framework rely on it.
class Watchdog {
 public:
  virtual ~Watchdog() = default;
  /// How long the supervised end waits for a reply; the supervisor only keeps the value.
  virtual void SetTimeout(int32_t milliseconds) = 0;
  virtual void SetParameter(const FrameworkString& name, const FrameworkString& value) = 0;
  /// The value of the first parameter of that name; empty when there is none.
  virtual FrameworkString GetParameter(const FrameworkString& name) = 0;
  /// The parameters as option text ("-name value -name value ..."); empty on failure.
  virtual FrameworkString GetParameters() = 0;
  /// Starts the program under `name` supervised; false when it could not be started.
  virtual bool Execute(const FrameworkString& name, const FrameworkString& program,
                       const FrameworkString& argumentText, const FrameworkString& logName) = 0;
  /// Starts the program once nothing supervised runs any longer.
  virtual void Schedule(const FrameworkString& name, const FrameworkString& program,
                        const FrameworkString& argumentText, const FrameworkString& logName) = 0;
  /// For the oldest started program of that name; false (outputs untouched) when none is known.
  virtual bool IsProcessFinished(const FrameworkString& name, bool& finished, int32_t& exitCode) = 0;
  virtual void OpenHelpCMS() = 0;
  /// Answers one request of the supervisor, when one is waiting.
  virtual void HandleRequest() = 0;
  virtual void LogToConsole(std::u16string_view text) = 0;
  /// The id under which GetResponse finds the reply; -1 on failure.
  virtual int32_t SendRequest(const FrameworkString& processName, const FrameworkString& requestName,
                              const StringArray& arguments) = 0;
  /// False while the reply is outstanding or for an unknown id; true hands out the reply once.
  virtual bool GetResponse(int32_t id, bool& failed, StringArray& results) = 0;
  virtual bool IsServer() = 0;
};

/// A supervised child as the supervisor sees it: its two pipe ends and its exit.
class ChildChannel {
 public:
  virtual ~ChildChannel() = default;
  /// Bytes readable now; -1 when the query fails.
  virtual int64_t Available() = 0;
  /// Reads what is there without waiting; -1 on failure.
  virtual int64_t Read(uint8_t* into, size_t size) = 0;
  /// Never blocks: a bounded queue stands between the caller and the pipe.
  virtual bool Write(const void* data, size_t size) = 0;
  virtual bool Flush() = 0;
  /// Nothing while the child runs.
  virtual std::optional<uint32_t> ExitCode() = 0;
};

/// Starts a child whose command line is the program text; null when it cannot be started.
using ChildStarter = std::function<std::unique_ptr<ChildChannel>(const std::string& program)>;

/// The supervised program's own standard input and output.
class StubChannel {
 public:
  virtual ~StubChannel() = default;
  /// Bytes readable now on standard input; -1 when the query fails (also once it has ended).
  virtual int64_t Available() = 0;
  /// Reads what is there without waiting; -1 on failure.
  virtual int64_t Read(uint8_t* into, size_t size) = 0;
  /// Writes to standard output and flushes; false on failure.
  virtual bool WriteText(std::string_view text) = 0;
};

/// The watchdog end the runner keeps: the supervisor over `starter`, or the supervised end
/// over `stdio`. Null when the supervised end is asked for without a channel.
std::unique_ptr<RunnerWatchdog> CreateWatchdogEnd(bool supervisor, ChildStarter starter,
                                                  std::unique_ptr<StubChannel> stdio);

}  // namespace korvalume
