// WinWatchdogServer: the supervisor end of the watchdog pipes, with its commands, parameters,
// children and requests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework_string.h"
#include "framework/option_parser.h"
#include "framework/string_array.h"
#include "supervision/watchdog.h"
#include "supervision/watchdog_fields.h"

namespace korvalume {

/// One started or scheduled child.
struct ProcessRecord {
  FrameworkString name;
  FrameworkString program;
  /// Built from the argument text; its raw text is what the child's parameters end with.
  std::unique_ptr<OptionParser> arguments;
  FrameworkString logName;
  bool finished = false;
  uint32_t exitCode = 0;
  /// Null while the record waits on the schedule.
  std::unique_ptr<ChildChannel> channel;
  LineAssembler lines;
};

/// Called with (program, note, exit code, log name) when a child ends with a code other than
/// 0, a program cannot be started (-1000) or a child asks for the help page (0).
using ExitCallback = std::function<void(const FrameworkString& program, const FrameworkString& note,
                                        int32_t exitCode, const FrameworkString& logName)>;

/// Writes a line of text to the supervisor's own console.
using ConsoleWriter = std::function<void(std::u16string_view text)>;

class WinWatchdogServer final : public Watchdog {
 public:
  /// The code handed to the exit callback when a program cannot be started.
  static constexpr int32_t kStartFailed = -1000;
  /// A child's pipe is read in pieces of this size until it would block...
  static constexpr size_t kReadChunk = size_t{64} << 10;
  /// ...or this much has been read in one poll, so one child cannot hold the others' turn.
  static constexpr size_t kReadPerPoll = size_t{4} << 20;
  /// Names and values of all parameters together; later ones are dropped, so a child cannot
  /// grow the supervisor's memory without bound.
  static constexpr size_t kParameterBytes = size_t{1} << 20;
  /// At most one help page per this many milliseconds; a child asking in a loop would
  /// otherwise start a browser per request.
  static constexpr uint32_t kHelpIntervalMs = 5000;
  /// Scheduled programs that run at once; the others wait for one of them to end.
  static constexpr size_t kScheduledAtOnce = 8;

  /// Milliseconds from any fixed point (the platform's tick count unless a test sets one).
  using Clock = std::function<uint32_t()>;

  /// Missing `console`: standard output, as UTF-8.
  explicit WinWatchdogServer(ChildStarter starter, ConsoleWriter console = {});

  void SetTimeout(int32_t milliseconds) override { timeout_ = milliseconds; }
  void SetParameter(const FrameworkString& name, const FrameworkString& value) override;
  FrameworkString GetParameter(const FrameworkString& name) override;
  FrameworkString GetParameters() override { return ParameterText(nullptr); }
  bool Execute(const FrameworkString& name, const FrameworkString& program,
               const FrameworkString& argumentText, const FrameworkString& logName) override;
  void Schedule(const FrameworkString& name, const FrameworkString& program,
                const FrameworkString& argumentText, const FrameworkString& logName) override;
  bool IsProcessFinished(const FrameworkString& name, bool& finished, int32_t& exitCode) override;
  void OpenHelpCMS() override {}
  void HandleRequest() override {}
  void LogToConsole(std::u16string_view text) override { console_(text); }
  /// Addresses the newest child of that name; -1 when there is none ("process %s not found")
  /// or the request cannot be written ("could not send request!").
  int32_t SendRequest(const FrameworkString& processName, const FrameworkString& requestName,
                      const StringArray& arguments) override;
  /// An unknown id logs "invalid request ID queried".
  bool GetResponse(int32_t id, bool& failed, StringArray& results) override;
  bool IsServer() override { return true; }

  /// Keeps the three, then runs every "command" option of the command line in order.
  void StartSupervision(const FrameworkString& ownName, const FrameworkString& commandLine,
                        ExitCallback exitCallback);
  /// One supervision step: notes exits, answers the running children's lines, and once
  /// nothing runs starts the schedule. False when nothing supervised is busy any more.
  bool PollChildren();
  /// Runs one command on behalf of `caller` (null: the supervisor's own command line).
  bool Dispatch(ProcessRecord* caller, const FrameworkString& command, const StringArray& arguments,
                StringArray& results);
  /// Decodes the fields, then dispatches; "could not decode" or "empty command" fail it.
  bool DecodeAndDispatch(ProcessRecord* caller, const FrameworkString& text, StringArray& results);
  /// DecodeAndDispatch with the results joined in their encoded form.
  bool RunCommandText(ProcessRecord* caller, const FrameworkString& text, FrameworkString& resultText);

  const FrameworkString& OwnName() const { return ownName_; }
  int32_t Timeout() const { return timeout_; }
  const std::vector<std::unique_ptr<ProcessRecord>>& Processes() const { return processes_; }
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  struct PendingRequest {
    int32_t id = 0;
    FrameworkString processName;
    FrameworkString requestName;
    bool failed = false;
    bool answered = false;
    StringArray results;
  };

  std::unique_ptr<ProcessRecord> MakeRecord(const FrameworkString& name, const FrameworkString& program,
                                            const FrameworkString& argumentText,
                                            const FrameworkString& logName);
  /// Starts the child of the record and keeps it; reports a failed start to the callback.
  bool Start(std::unique_ptr<ProcessRecord> record);
  FrameworkString ParameterText(const ProcessRecord* caller) const;
  void ReadChild(ProcessRecord& record);
  void HandleLine(ProcessRecord& record, const FrameworkString& line);
  void MatchReply(const ProcessRecord& record, const StringArray& fields);
  void OpenHelp(const ProcessRecord* caller);
  /// Starts what waits on the schedule as far as the limit of programs at once allows.
  void StartScheduled(size_t running);

  ChildStarter starter_;
  ConsoleWriter console_;
  std::vector<std::unique_ptr<ProcessRecord>> processes_;
  FrameworkString commandLine_;
  ExitCallback exitCallback_;
  std::vector<std::pair<FrameworkString, FrameworkString>> parameters_;
  std::vector<std::unique_ptr<ProcessRecord>> schedule_;
  /// Taken from the schedule once nothing supervised ran; started oldest first, a few at once.
  std::deque<std::unique_ptr<ProcessRecord>> due_;
  size_t parameterBytes_ = 0;
  bool parametersFull_ = false;
  Clock clock_;
  std::optional<uint32_t> lastHelpAt_;
  std::map<int32_t, std::unique_ptr<PendingRequest>> requestsById_;
  std::map<std::string, std::vector<PendingRequest*>> requestsByProcess_;
  int32_t nextRequestId_ = 0;
  FrameworkString ownName_;
  int32_t timeout_ = 0;
  std::vector<uint8_t> readBuffer_;
};

}  // namespace korvalume
