// WinWatchdogStub: the supervised end of the watchdog pipes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/framework_string.h"
#include "framework/string_array.h"
#include "supervision/watchdog.h"
#include "supervision/watchdog_fields.h"

namespace korvalume {

/// Sends every operation to the supervisor as a command and waits for its reply; answers the
/// supervisor's requests with the framework's console commands.
class WinWatchdogStub final : public Watchdog {
 public:
  static constexpr int32_t kDefaultTimeoutMs = 3000;
  /// The wait for a reply sleeps this long between looks at the pipe.
  static constexpr uint32_t kPollMs = 5;

  explicit WinWatchdogStub(std::unique_ptr<StubChannel> channel);

  void SetTimeout(int32_t milliseconds) override { timeout_ = milliseconds; }
  void SetParameter(const FrameworkString& name, const FrameworkString& value) override;
  FrameworkString GetParameter(const FrameworkString& name) override;
  FrameworkString GetParameters() override;
  bool Execute(const FrameworkString& name, const FrameworkString& program,
               const FrameworkString& argumentText, const FrameworkString& logName) override;
  void Schedule(const FrameworkString& name, const FrameworkString& program,
                const FrameworkString& argumentText, const FrameworkString& logName) override;
  bool IsProcessFinished(const FrameworkString& name, bool& finished, int32_t& exitCode) override;
  void OpenHelpCMS() override;
  void HandleRequest() override;
  void LogToConsole(std::u16string_view text) override;
  int32_t SendRequest(const FrameworkString& processName, const FrameworkString& requestName,
                      const StringArray& arguments) override;
  bool GetResponse(int32_t id, bool& failed, StringArray& results) override;
  bool IsServer() override { return false; }

  /// Sends the command and waits for its reply. True when the reply's status is "OK"; the
  /// results after it are appended. Otherwise false with every field of the reply, status
  /// first; nothing when the input ended ("WinWatchdogStub: eof") or no reply came in time
  /// ("WinWatchdogStub: timeout <ms>").
  bool SendCommand(const FrameworkString& name, const StringArray& arguments, StringArray& results);
  /// Files the complete lines waiting on standard input; false when it cannot be queried or read.
  bool ReadPipe();

  int32_t Timeout() const { return timeout_; }

 private:
  FrameworkString FirstResult(const char* command, const StringArray& arguments);
  FrameworkString WaitForReply();
  void FileLine(const FrameworkString& line);

  std::unique_ptr<StubChannel> channel_;
  LineAssembler lines_;
  StringArray replies_;
  StringArray requests_;
  int32_t timeout_ = kDefaultTimeoutMs;
};

}  // namespace korvalume
