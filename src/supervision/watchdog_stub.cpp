// WinWatchdogStub: commands to the supervisor and answers to its requests.
#include "supervision/watchdog_stub.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "framework/console_command.h"
#include "framework/log.h"
#include "framework/text.h"
#include "platform/clock.h"

namespace korvalume {
namespace {

// Speaks a line protocol with the supervisor over one channel, in both directions. An operation
// becomes a '<' line in SendCommand, which then blocks in WaitForReply until a '<' line comes
// back; the supervisor's own requests arrive as '>' lines and HandleRequest answers them with '>'
// lines. ReadPipe takes in the bytes and FileLine sorts the finished lines into replies_ and
// requests_, so a request that arrives during a wait for a reply stays queued until HandleRequest
// is called. Replies are paired with commands by their order alone.
constexpr size_t kReadChunk = size_t{64} << 10;

int32_t DecimalValue(const FrameworkString& text) {
  // Text without a leading number gives 0, and parsing stops at the first character that does not
  // fit: "12x" gives 12.
  return static_cast<int32_t>(std::strtol(text.Text(), nullptr, 10));
}

StringArray Arguments(std::initializer_list<FrameworkString> texts) {
  StringArray list;
  for (const FrameworkString& text : texts) list.Append(text);
  return list;
}

}  // namespace

WinWatchdogStub::WinWatchdogStub(std::unique_ptr<StubChannel> channel) : channel_(std::move(channel)) {}

bool WinWatchdogStub::ReadPipe() {
  // A negative count means the query failed; 0 skips the loop and still counts as success.
  int64_t available = channel_->Available();
  if (available < 0) return false;
  std::vector<uint8_t> buffer;
  while (available > 0) {
    // The buffer stays within kReadChunk: 100000 waiting bytes are read as 65536 and then 34464.
    const size_t size = std::min(static_cast<size_t>(available), kReadChunk);
    buffer.resize(size);
    const int64_t got = channel_->Read(buffer.data(), size);
    if (got < 0) {
      LogError("could not read from pipe");
      return false;
    }
    if (got == 0) break;
    // The cap keeps Feed inside the buffer and stops the remaining count from dropping below 0.
    const size_t used = std::min(static_cast<size_t>(got), size);
    lines_.Feed(
        buffer.data(), used, [this](const FrameworkString& line) { FileLine(line); },
        [] { LogError("WinWatchdogStub::ReadPipe: line from server longer than 1048576 bytes dropped"); });
    available -= static_cast<int64_t>(used);
  }
  return true;
}

// The first character tells who began the exchange: '<' marks the answer to a command sent from
// here, '>' a request from the supervisor. The marker is cut off, so "<OK;5" is queued as "OK;5".
// Other lines are logged and dropped.
void WinWatchdogStub::FileLine(const FrameworkString& line) {
  if (line.IsEmpty()) {
    LogError("got empty line from server");
  } else if (line.At(0) == '<') {
    replies_.Append(line.Tail(1));
  } else if (line.At(0) == '>') {
    requests_.Append(line.Tail(1));
  } else {
    LogError("got line with wrong format %s", line.Text());
  }
}

FrameworkString WinWatchdogStub::WaitForReply() {
  int64_t last = platform::PerformanceCounter();
  double elapsed = 0;
  // A reply that is already queued is returned at once, without a look at the pipe or a sleep.
  while (replies_.Count() == 0) {
    if (!ReadPipe()) {
      LogError("WinWatchdogStub: eof");
      break;
    }
    platform::SleepMs(kPollMs);
    const int64_t now = platform::PerformanceCounter();
    // The counter difference divided by its frequency gives seconds, while timeout_ is in
    // milliseconds, hence the factor 1000 below.
    elapsed += static_cast<double>(now - last) / static_cast<double>(platform::PerformanceFrequency());
    last = now;
    if (timeout_ < elapsed * 1000) {
      LogError("WinWatchdogStub: timeout %d", static_cast<int>(elapsed * 1000));
      break;
    }
  }
  // The queue decides, not the way the loop ended: a reply filed in the same pass that ran into
  // the timeout is still returned.
  if (replies_.Count() == 0) return {};
  FrameworkString reply = replies_[0];
  replies_.RemoveAt(0);
  return reply;
}

bool WinWatchdogStub::SendCommand(const FrameworkString& name, const StringArray& arguments,
                                  StringArray& results) {
  // Builds for example "<GetParameter;name" and a line feed. The command name is written as it is;
  // the arguments go through EncodeField.
  std::string line = "<";
  line += name.View();
  for (int32_t i = 0; i < arguments.Count(); ++i) {
    line += ';';
    line += EncodeField(arguments[i]).View();
  }
  line += '\n';
  channel_->WriteText(line);
  const FrameworkString reply = WaitForReply();
  StringArray fields;
  // A field that does not decode is kept as it came, so the caller still sees the reply.
  DecodeFields(reply, fields);
  const bool ok = fields.Count() > 0 && fields[0].Equals("OK");
  // On success the status is skipped, so "OK;5" appends just "5"; otherwise copying starts at the
  // status itself.
  for (int32_t i = ok ? 1 : 0; i < fields.Count(); ++i) results.Append(fields[i]);
  return ok;
}

// For commands that answer with a single value. A reply without fields, as after a timeout, gives
// an empty text.
FrameworkString WinWatchdogStub::FirstResult(const char* command, const StringArray& arguments) {
  StringArray results;
  SendCommand(command, arguments, results);
  return results.Count() > 0 ? results[0] : FrameworkString();
}

void WinWatchdogStub::SetParameter(const FrameworkString& name, const FrameworkString& value) {
  StringArray results;
  SendCommand("SetParameter", Arguments({name, value}), results);
}

FrameworkString WinWatchdogStub::GetParameter(const FrameworkString& name) {
  return FirstResult("GetParameter", Arguments({name}));
}

FrameworkString WinWatchdogStub::GetParameters() { return FirstResult("GetParameters", {}); }

bool WinWatchdogStub::Execute(const FrameworkString& name, const FrameworkString& program,
                              const FrameworkString& argumentText, const FrameworkString& logName) {
  StringArray results;
  return SendCommand("Execute", Arguments({name, program, argumentText, logName}), results);
}

void WinWatchdogStub::Schedule(const FrameworkString& name, const FrameworkString& program,
                               const FrameworkString& argumentText, const FrameworkString& logName) {
  StringArray results;
  SendCommand("Schedule", Arguments({name, program, argumentText, logName}), results);
}

bool WinWatchdogStub::IsProcessFinished(const FrameworkString& name, bool& finished, int32_t& exitCode) {
  StringArray results;
  // Both outputs keep their old values unless the command succeeds with exactly two results.
  // "OK;1;3" means finished, with exit code 3.
  if (!SendCommand("IsProcessFinished", Arguments({name}), results) || results.Count() != 2) return false;
  finished = DecimalValue(results[0]) != 0;
  exitCode = DecimalValue(results[1]);
  return true;
}

void WinWatchdogStub::OpenHelpCMS() {
  StringArray results;
  SendCommand("OpenHelpCMS", {}, results);
}

void WinWatchdogStub::LogToConsole(std::u16string_view text) {
  bool ok = true;
  const std::string utf8 = WideToUtf8(text, &ok);
  StringArray results;
  // A text that does not convert to UTF-8 is sent as an empty argument; the command itself still
  // goes out.
  SendCommand("LogToConsole", Arguments({ok ? FrameworkString(utf8) : FrameworkString()}), results);
}

int32_t WinWatchdogStub::SendRequest(const FrameworkString& processName, const FrameworkString& requestName,
                                     const StringArray& arguments) {
  StringArray sent = Arguments({processName, requestName});
  for (int32_t i = 0; i < arguments.Count(); ++i) sent.Append(arguments[i]);
  StringArray results;
  if (!SendCommand("SendRequest", sent, results) || results.Count() == 0) return -1;
  // The number is the second result when there are several, else the first: "OK;7" and "OK;OK;7"
  // both give 7.
  return DecimalValue(results[results.Count() > 1 ? 1 : 0]);
}

// Two statuses are involved. SendCommand consumes the one for the command itself, and the first
// field left in reply is that of the request: "OK;OK;a" appends "a", while "OK;ERROR;a" sets
// failed and leaves results alone. Both return true.
bool WinWatchdogStub::GetResponse(int32_t id, bool& failed, StringArray& results) {
  StringArray reply;
  if (!SendCommand("GetResponse", Arguments({FrameworkString(std::to_string(id))}), reply)) return false;
  if (reply.Count() == 0 || !reply[0].Equals("OK")) {
    failed = true;
    return true;
  }
  for (int32_t i = 1; i < reply.Count(); ++i) results.Append(reply[i]);
  return true;
}

// Handles at most one request per call, the oldest; others wait in requests_ for later calls.
void WinWatchdogStub::HandleRequest() {
  ReadPipe();
  if (requests_.Count() == 0) return;
  const FrameworkString request = requests_[0];
  // The request is copied and taken off the queue before its command runs, so it is not handled
  // twice.
  requests_.RemoveAt(0);
  LogInfo("got request line %s", request.Text());
  StringArray fields;
  DecodeFields(request, fields);
  const FrameworkString name = fields.Count() > 0 ? fields[0] : FrameworkString();
  if (fields.Count() > 0) fields.RemoveAt(0);
  StringArray results;
  const bool ok = ExecuteConsoleCommand(name, fields, results);
  const FrameworkString joined = EncodeFields(results);
  if (!ok) LogError("command '%s' failed, '%s'", name.Text(), joined.Text());
  std::string reply = ok ? ">OK" : ">ERROR";
  // Without results the separator is left out too, and the answer is just ">OK" or ">ERROR".
  if (results.Count() > 0) {
    reply += ';';
    reply += joined.View();
  }
  reply += '\n';
  channel_->WriteText(reply);
}

}  // namespace korvalume
