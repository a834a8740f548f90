// WinWatchdogServer: commands, parameters, children and requests of the supervisor end.
#include "supervision/watchdog_server.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "framework/log.h"
#include "framework/text.h"
#include "platform/clock.h"

namespace korvalume {
namespace {

// Runs the supervisor end: it starts children, polls their pipes, carries out the commands they
// send and matches their replies to its own requests. PollChildren drives it all; each pass notes
// exits and reads the running children, whose bytes become lines in the record's LineAssembler and
// go through HandleLine to either Dispatch or MatchReply. The command line's "command" options
// take the same path into Dispatch, with no caller. Nothing here locks, so the maps, the process
// list and the exit callback rely on calls not overlapping.
void WriteToStandardOutput(std::u16string_view text) {
  const std::string utf8 = WideToUtf8(text);
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

constexpr const char* kWrongCount = "invalid number of arguments";

// Enough of a name to recognise it in the log; a child chooses its length.
std::string LogExcerpt(const FrameworkString& text) {
  constexpr size_t kShown = 64;
  std::string excerpt(text.View().substr(0, kShown));
  if (text.View().size() > kShown) excerpt += "...";
  return excerpt;
}

}  // namespace

WinWatchdogServer::WinWatchdogServer(ChildStarter starter, ConsoleWriter console)
    : starter_(std::move(starter)),
      console_(console ? std::move(console) : ConsoleWriter(WriteToStandardOutput)),
      clock_(platform::TickCount) {}

void WinWatchdogServer::SetParameter(const FrameworkString& name, const FrameworkString& value) {
  const size_t size = name.View().size() + value.View().size();
  if (size > kParameterBytes - parameterBytes_) {
    // Logged once: a child that keeps sending would otherwise flood the log instead.
    if (!parametersFull_) {
      LogError(
          "SetParameter: parameter '%s' dropped, parameters are limited to %u bytes (later drops not logged)",
          LogExcerpt(name).c_str(), static_cast<unsigned>(kParameterBytes));
      parametersFull_ = true;
    }
    return;
  }
  parameterBytes_ += size;
  parameters_.emplace_back(name, value);
}

// SetParameter appends without looking for an existing name, so after setting "a" to 1 and then to
// 2 this still returns 1, while ParameterText lists both.
FrameworkString WinWatchdogServer::GetParameter(const FrameworkString& name) {
  for (const auto& [key, value] : parameters_) {
    if (key.Equals(name)) return value;
  }
  return {};
}

// Joins the shared parameters and then the caller's own raw argument text. With a=1 and b=2 stored
// and a caller started with "-c 3", the result is "-a 1 -b 2 -c 3".
FrameworkString WinWatchdogServer::ParameterText(const ProcessRecord* caller) const {
  std::string text;
  bool first = true;
  for (const auto& [name, value] : parameters_) {
    text += first ? "-" : " -";
    first = false;
    text += name.View();
    text += ' ';
    text += value.View();
  }
  if (caller != nullptr && caller->arguments != nullptr) {
    const char* raw = caller->arguments->RawText();
    if (raw != nullptr && *raw != '\0') {
      if (!text.empty()) text += ' ';
      text += raw;
    }
  }
  return FrameworkString(text);
}

std::unique_ptr<ProcessRecord> WinWatchdogServer::MakeRecord(const FrameworkString& name,
                                                             const FrameworkString& program,
                                                             const FrameworkString& argumentText,
                                                             const FrameworkString& logName) {
  auto record = std::make_unique<ProcessRecord>();
  record->name = name;
  record->program = program;
  record->arguments = std::make_unique<OptionParser>(argumentText);
  record->logName = logName;
  return record;
}

// Only records with a channel enter `processes_`, which is why the polling and sending code uses
// the channel without a null check. A record that fails to start is destroyed on return, after the
// callback has read it.
bool WinWatchdogServer::Start(std::unique_ptr<ProcessRecord> record) {
  record->channel = starter_ ? starter_(record->program.Str()) : nullptr;
  if (record->channel == nullptr) {
    LogError("WinWatchdogServer: could not create process");
    if (exitCallback_)
      exitCallback_(record->program, ParameterText(record.get()), kStartFailed, record->logName);
    return false;
  }
  processes_.push_back(std::move(record));
  return true;
}

bool WinWatchdogServer::Execute(const FrameworkString& name, const FrameworkString& program,
                                const FrameworkString& argumentText, const FrameworkString& logName) {
  return Start(MakeRecord(name, program, argumentText, logName));
}

void WinWatchdogServer::Schedule(const FrameworkString& name, const FrameworkString& program,
                                 const FrameworkString& argumentText, const FrameworkString& logName) {
  schedule_.push_back(MakeRecord(name, program, argumentText, logName));
  // A game that hands over to a scheduled program has ended on purpose; its exit and what
  // follows are no crash to report.
  exitCallback_ = nullptr;
}

bool WinWatchdogServer::IsProcessFinished(const FrameworkString& name, bool& finished, int32_t& exitCode) {
  for (const auto& record : processes_) {
    if (!record->name.Equals(name)) continue;
    finished = record->finished;
    // -1 stands in while the child runs, so callers must look at `finished` before trusting the
    // code.
    exitCode = record->finished ? static_cast<int32_t>(record->exitCode) : -1;
    return true;
  }
  return false;
}

int32_t WinWatchdogServer::SendRequest(const FrameworkString& processName, const FrameworkString& requestName,
                                       const StringArray& arguments) {
  // Searches from the back because records of ended children stay in the list; a restarted program
  // is found before its predecessor of the same name.
  auto newest = std::find_if(processes_.rbegin(), processes_.rend(),
                             [&](const auto& record) { return record->name.Equals(processName); });
  if (newest == processes_.rend()) {
    LogError("process %s not found", processName.Text());
    return -1;
  }
  ChildChannel& channel = *(*newest)->channel;
  // Builds everything after the leading ">". Request "Ping" with the arguments "a;b" and "c" goes
  // out as ">Ping;a\59b;c" and a line feed.
  std::string tail(EncodeField(requestName).View());
  const FrameworkString encoded = EncodeFields(arguments);
  if (!encoded.IsEmpty()) {
    tail += ';';
    tail += encoded.View();
  }
  tail += '\n';
  if (!channel.Write(">", 1) || !channel.Write(tail.data(), tail.size()) || !channel.Flush()) {
    LogError("could not send request!");
    return -1;
  }
  // Registered only once the write has succeeded, so a failed send uses up no id and leaves no
  // entry that would absorb a later reply.
  auto request = std::make_unique<PendingRequest>();
  request->id = nextRequestId_++;
  request->processName = processName;
  request->requestName = requestName;
  // This list only borrows the pointer; `requestsById_` owns the request, so an entry must leave
  // both maps together.
  requestsByProcess_[processName.Str()].push_back(request.get());
  const int32_t id = request->id;
  requestsById_.emplace(id, std::move(request));
  return id;
}

bool WinWatchdogServer::GetResponse(int32_t id, bool& failed, StringArray& results) {
  auto found = requestsById_.find(id);
  if (found == requestsById_.end()) {
    LogError("invalid request ID queried");
    return false;
  }
  PendingRequest& request = *found->second;
  if (!request.answered) return false;
  for (int32_t i = 0; i < request.results.Count(); ++i) results.Append(request.results[i]);
  failed = request.failed;
  // The borrowed pointer has to go first: erasing from `requestsById_` below destroys the request,
  // and its process name is still needed for this lookup.
  auto list = requestsByProcess_.find(request.processName.Str());
  if (list != requestsByProcess_.end()) {
    std::erase(list->second, &request);
    if (list->second.empty()) requestsByProcess_.erase(list);
  }
  requestsById_.erase(found);
  return true;
}

// Replies carry no id, so each one answers the oldest unanswered request for that process name.
// With ids 0 and 1 outstanding, the first reply settles 0 and the second 1; this holds only if the
// child replies in the order it was asked. Answered requests stay listed until GetResponse
// collects them, hence the search.
void WinWatchdogServer::MatchReply(const ProcessRecord& record, const StringArray& fields) {
  auto list = requestsByProcess_.find(record.name.Str());
  if (list == requestsByProcess_.end()) return;
  auto waiting = std::find_if(list->second.begin(), list->second.end(),
                              [](const PendingRequest* request) { return !request->answered; });
  if (waiting == list->second.end()) return;
  PendingRequest& request = **waiting;
  request.answered = true;
  // "OK;7" yields failed = false and the single result "7"; a reply without fields counts as
  // failed.
  request.failed = fields.Count() == 0 || !fields[0].Equals("OK");
  for (int32_t i = 1; i < fields.Count(); ++i) request.results.Append(fields[i]);
}

void WinWatchdogServer::StartSupervision(const FrameworkString& ownName, const FrameworkString& commandLine,
                                         ExitCallback exitCallback) {
  ownName_ = ownName;
  commandLine_ = commandLine;
  // Must be set before the commands run: a failed Execute reports through it, and a Schedule
  // command clears it, which a later assignment would undo.
  exitCallback_ = std::move(exitCallback);
  OptionParser options(commandLine_);
  FrameworkString command;
  // The returned position is passed back in to find the next "command" option; a value of 0 or
  // less ends the loop.
  for (int32_t at = options.GetValue("command", command); at > 0;
       at = options.GetValue("command", command, at)) {
    LogInfo("executing '%s'", command.Text());
    FrameworkString response;
    RunCommandText(nullptr, command, response);
    LogInfo("response '%s'", response.Text());
  }
}

bool WinWatchdogServer::Dispatch(ProcessRecord* caller, const FrameworkString& command,
                                 const StringArray& arguments, StringArray& results) {
  const int32_t count = arguments.Count();
  const std::string_view name = command.View();
  if (name == "Execute" || name == "Schedule") {
    if (count != 4) {
      results.Append(kWrongCount);
      return false;
    }
    if (name == "Schedule") {
      Schedule(arguments[0], arguments[1], arguments[2], arguments[3]);
      return true;
    }
    return Execute(arguments[0], arguments[1], arguments[2], arguments[3]);
  }
  if (name == "SetParameter") {
    if (count != 2) {
      results.Append(kWrongCount);
      return false;
    }
    SetParameter(arguments[0], arguments[1]);
    return true;
  }
  if (name == "GetParameters") {
    results.Append(ParameterText(caller));
    return true;
  }
  if (name == "GetParameter") {
    if (count != 1) {
      results.Append(kWrongCount);
      return false;
    }
    results.Append(GetParameter(arguments[0]));
    return true;
  }
  if (name == "OpenHelpCMS") {
    OpenHelp(caller);
    return true;
  }
  if (name == "LogToConsole") {
    if (count != 1) {
      results.Append(kWrongCount);
      return false;
    }
    console_(Utf8ToWide(arguments[0].Text()));
    return true;
  }
  if (name == "IsProcessFinished") {
    if (count != 1) {
      results.Append(kWrongCount);
      return false;
    }
    bool finished = false;
    int32_t exitCode = 0;
    if (!IsProcessFinished(arguments[0], finished, exitCode)) return false;
    results.Append(finished ? "1" : "0");
    results.Append(FrameworkString(std::to_string(exitCode)));
    return true;
  }
  LogError("unknown command %s", command.Text());
  results.Append("unknown command");
  return false;
}

void WinWatchdogServer::OpenHelp(const ProcessRecord* caller) {
  if (!exitCallback_) return;
  const uint32_t now = clock_();
  if (lastHelpAt_.has_value() && now - *lastHelpAt_ < kHelpIntervalMs) {
    LogError("OpenHelpCMS: help page opened less than %u ms ago, request dropped",
             static_cast<unsigned>(kHelpIntervalMs));
    return;
  }
  lastHelpAt_ = now;
  exitCallback_(caller != nullptr ? caller->program : FrameworkString(), "TODO", 0,
                caller != nullptr ? caller->logName : FrameworkString());
}

bool WinWatchdogServer::DecodeAndDispatch(ProcessRecord* caller, const FrameworkString& text,
                                          StringArray& results) {
  StringArray fields;
  if (!DecodeFields(text, fields)) {
    results.Append("could not decode");
    return false;
  }
  if (fields.Count() == 0) {
    results.Append("empty command");
    return false;
  }
  const FrameworkString command = fields[0];
  fields.RemoveAt(0);
  return Dispatch(caller, command, fields, results);
}

bool WinWatchdogServer::RunCommandText(ProcessRecord* caller, const FrameworkString& text,
                                       FrameworkString& resultText) {
  StringArray results;
  const bool ok = DecodeAndDispatch(caller, text, results);
  resultText = EncodeFields(results);
  return ok;
}

bool WinWatchdogServer::PollChildren() {
  size_t running = 0;
  // By index: a command of a child may start further children, which join this pass.
  for (size_t i = 0; i < processes_.size(); ++i) {
    ProcessRecord& record = *processes_[i];
    if (record.finished) continue;
    const std::optional<uint32_t> code = record.channel->ExitCode();
    if (code.has_value()) {
      if (*code != 0 && exitCallback_) {
        exitCallback_(record.program, "TODO", static_cast<int32_t>(*code), record.logName);
      }
      record.finished = true;
      record.exitCode = *code;
      continue;
    }
    ++running;
    ReadChild(record);
  }
  // What was scheduled starts once nothing supervised runs, as one batch; entries scheduled
  // while a batch runs form the next one.
  if (running == 0 && due_.empty()) {
    if (schedule_.empty()) return false;
    for (auto& record : schedule_) due_.push_back(std::move(record));
    schedule_.clear();
  }
  // True on the poll that starts scheduled programs, also when none of them could start.
  const bool starting = !due_.empty();
  StartScheduled(running);
  return running > 0 || starting;
}

void WinWatchdogServer::StartScheduled(size_t running) {
  while (!due_.empty() && running < kScheduledAtOnce) {
    std::unique_ptr<ProcessRecord> record = std::move(due_.front());
    due_.pop_front();
    if (Start(std::move(record))) ++running;
  }
}

void WinWatchdogServer::ReadChild(ProcessRecord& record) {
  ChildChannel& channel = *record.channel;
  const int64_t available = channel.Available();
  if (available < 0) {
    LogError("could not peek pipe");
    return;
  }
  if (available == 0) return;
  readBuffer_.resize(kReadChunk);
  // Until the pipe is empty: a child that floods it moves at the pipe's pace, not at one
  // piece per poll.
  for (size_t total = 0; total < kReadPerPoll;) {
    const size_t size = std::min(kReadChunk, kReadPerPoll - total);
    const int64_t got = channel.Read(readBuffer_.data(), size);
    if (got < 0) {
      LogError("could not read from pipe");
      return;
    }
    if (got == 0) return;
    const size_t count = std::min(static_cast<size_t>(got), size);
    total += count;
    record.lines.Feed(
        readBuffer_.data(), count, [&](const FrameworkString& line) { HandleLine(record, line); },
        [] {
          LogError("WinWatchdogServer::PollChildren: line from client longer than 1048576 bytes dropped");
        });
  }
}

// The first character gives the direction: "<" starts a command from the child, answered at once
// on its input, and ">" starts its reply to an earlier SendRequest. With a=1 stored,
// "<GetParameter;a" is answered with "<OK;1".
void WinWatchdogServer::HandleLine(ProcessRecord& record, const FrameworkString& line) {
  if (line.IsEmpty()) {
    LogError("got empty line from client");
    return;
  }
  const FrameworkString rest = line.Tail(1);
  if (line.At(0) == '<') {
    StringArray results;
    const bool ok = DecodeAndDispatch(&record, rest, results);
    const FrameworkString joined = EncodeFields(results);
    if (!ok) LogError("command '%s' failed, '%s'", rest.Text(), joined.Text());
    std::string reply = ok ? "<OK" : "<ERROR;";
    if (!joined.IsEmpty()) {
      reply += ';';
      reply += joined.View();
    }
    reply += '\n';
    if (!record.channel->Write(reply.data(), reply.size()) || !record.channel->Flush()) {
      LogError("could not write response!");
    }
    return;
  }
  if (line.At(0) == '>') {
    StringArray fields;
    // The result is ignored on purpose of matching: a field that cannot be decoded is kept as it
    // came, and the reply still settles its request, so later replies stay in step.
    DecodeFields(rest, fields);
    MatchReply(record, fields);
    return;
  }
  LogError("got invalid line from client '%s'", line.Text());
}

}  // namespace korvalume
