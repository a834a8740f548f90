// WinWatchdogStub: commands sent and replies read, the wait's end, requests answered; and the
// two ends talking to each other.
#include "supervision/watchdog_stub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/console_command.h"
#include "framework/statistics.h"
#include "supervision/fake_channels.h"
#include "supervision/watchdog_server.h"
#include "support/captured_log.h"

namespace korvalume {
namespace {

using testing::FakeChild;
using testing::FakeStdio;
using testing::Texts;

// A stub whose supervisor answers every command with the same line.
struct AnsweredStub {
  // The answer is queued inside the stub's own write, so it is already waiting when the stub
  // starts to read and no second thread is needed. Each write gets the same answer again.
  explicit AnsweredStub(std::string answer) {
    auto channel = std::make_unique<FakeStdio>();
    // Taken before the channel is moved into the stub; it is valid only as long as the stub lives.
    stdio = channel.get();
    // The answer is captured by value because the function outlives the constructor's parameter.
    stdio->onWrite = [answer](FakeStdio& self) { self.input += answer; };
    stub = std::make_unique<WinWatchdogStub>(std::move(channel));
  }
  FakeStdio* stdio;
  std::unique_ptr<WinWatchdogStub> stub;
};

TEST(WatchdogStubTest, SendCommandReadsTheStatus) {
  struct Case {
    const char* answer;
    bool ok;
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {"<OK\n", true, {}},
      {"<OK;a\\59b;\n", true, {"a;b", ""}},
      {"<ERROR;\n", false, {"ERROR", ""}},
      {"<ERROR;;invalid number of arguments\n", false, {"ERROR", "", "invalid number of arguments"}},
      {"\n>Ping\nnoise\r\n<OK;x\\9y\n", true, {"x\\9y"}},  // a field that does not decode stays
  };
  // After OK the status is removed and only the values remain; after an error the status stays in
  // front as the first result. In the last case everything before the line starting with "<" is
  // passed over, and the undecodable field does not turn success into failure.
  for (const Case& c : cases) {
    AnsweredStub end(c.answer);
    StringArray arguments;
    arguments.Append("a;b=c");
    arguments.Append("");
    StringArray results;
    EXPECT_EQ(end.stub->SendCommand("Cmd", arguments, results), c.ok) << c.answer;
    EXPECT_EQ(Texts(results), c.results) << c.answer;
    // The argument a;b=c travels as a\59b\61c, and the empty second argument leaves just the
    // trailing semicolon.
    EXPECT_EQ(end.stdio->output, "<Cmd;a\\59b\\61c;\n") << c.answer;
  }
}

TEST(WatchdogStubTest, OperationsReadTheirResults) {
  testing::CapturedLog log;
  EXPECT_EQ(AnsweredStub("<OK;-language de\n").stub->GetParameters().Str(), "-language de");
  // A name that was never set is answered with OK and no value, which the caller sees as an empty
  // text.
  EXPECT_EQ(AnsweredStub("<OK\n").stub->GetParameter("never").Str(), "");
  EXPECT_FALSE(AnsweredStub("<ERROR;\n").stub->Execute("a", "b", "c", "d"));

  bool finished = false;
  int32_t code = 7;
  // One value where two are needed counts as failure, and the 7 put in beforehand shows that the
  // output was not written.
  EXPECT_FALSE(AnsweredStub("<OK;1\n").stub->IsProcessFinished("game", finished, code));
  EXPECT_EQ(code, 7) << "outputs untouched";
  AnsweredStub finishedEnd("<OK;1;-5\n");
  EXPECT_TRUE(finishedEnd.stub->IsProcessFinished("game", finished, code));
  EXPECT_TRUE(finished);
  EXPECT_EQ(code, -5);
  EXPECT_EQ(finishedEnd.stdio->output, "<IsProcessFinished;game\n");

  EXPECT_EQ(AnsweredStub("<OK;4\n").stub->SendRequest("game", "Ping", {}), 4);
  // With two values the id is the last one, 12, not the first. An error gives -1, the same value
  // the supervisor's own SendRequest uses for failure.
  EXPECT_EQ(AnsweredStub("<OK;9;12\n").stub->SendRequest("game", "Ping", {}), 12);
  EXPECT_EQ(AnsweredStub("<ERROR;;unknown command\n").stub->SendRequest("game", "Ping", {}), -1);

  bool failed = false;
  StringArray results;
  // Two statuses are nested here: the outer OK says that a response was available, the inner one
  // tells how the request itself ended. So "<OK;ERROR;r" returns true with failed set, while an
  // outer ERROR returns false.
  AnsweredStub response("<OK;OK;r1;r2\n");
  EXPECT_TRUE(response.stub->GetResponse(3, failed, results));
  EXPECT_EQ(response.stdio->output, "<GetResponse;3\n");
  EXPECT_FALSE(failed);
  EXPECT_EQ(Texts(results), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(AnsweredStub("<OK;ERROR;r\n").stub->GetResponse(3, failed, results));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(AnsweredStub("<ERROR;\n").stub->GetResponse(3, failed, results));

  AnsweredStub console("<OK\n");
  console.stub->LogToConsole(u"gr\u00fc\u00df");
  // Half of a surrogate pair has no UTF-8 form and is left out, so the command still goes out with
  // one empty argument.
  console.stub->LogToConsole(std::u16string(1, char16_t{0xD800}));
  EXPECT_EQ(console.stdio->output, "<LogToConsole;gr\xc3\xbc\xc3\x9f\n<LogToConsole;\n");
  EXPECT_FALSE(console.stub->IsServer());
  EXPECT_EQ(console.stub->Timeout(), 3000);
}

TEST(WatchdogStubTest, WaitEndsAtEofOrTimeout) {
  testing::CapturedLog log;
  StringArray results;
  {
    // An empty answer leaves the input open but silent: Available returns 0, not -1, so only the
    // timeout can end the wait.
    AnsweredStub silent("");
    silent.stub->SetTimeout(30);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.stub->SendCommand("GetParameters", {}, results));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Only the lower bound is checked, since a busy machine may take longer than 30 milliseconds.
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    EXPECT_TRUE(log.Contains("WinWatchdogStub: timeout "));
    EXPECT_FALSE(log.Contains("WinWatchdogStub: eof"));
  }
  AnsweredStub ended("");
  // With no input left, Available now returns -1, and the wait ends as end of file, not as a
  // timeout.
  ended.stdio->ended = true;
  EXPECT_FALSE(ended.stub->SendCommand("GetParameters", {}, results));
  EXPECT_TRUE(log.Contains("WinWatchdogStub: eof"));
  EXPECT_EQ(results.Count(), 0);
}

class EchoCommand final : public ConsoleCommand {
 public:
  // Registered with -1, the command is run below both with two arguments and with none.
  EchoCommand() : ConsoleCommand("Echo", -1, "Echo;<text>...") {}
  bool RunCommand(const StringArray& arguments, StringArray& reply) override {
    for (int32_t i = 0; i < arguments.Count(); ++i) reply.Append(arguments[i]);
    return true;
  }
};

TEST(WatchdogStubTest, HandleRequestRunsConsoleCommands) {
  testing::CapturedLog log;
  // Nothing passes this object to the stub: constructing it makes the name known. It and the
  // statistics commands therefore have to live until the last request is handled.
  EchoCommand echo;
  auto statistics = CreateStatisticsCommands();
  auto channel = std::make_unique<FakeStdio>();
  FakeStdio& stdio = *channel;
  WinWatchdogStub stub(std::move(channel));

  stub.HandleRequest();
  EXPECT_EQ(stdio.output, "") << "nothing waiting, nothing answered";

  stdio.input = ">Echo;a\\59b;\n>Echo\n>GetStat;net\n>Nope;x\n>\nbad\n";
  // Each call answers one request, in the order received, which matters because replies carry no
  // id. A missing statistic is still OK with a text, while an unknown or empty command is an
  // ERROR. The line "bad" is logged but gets no answer.
  const char* answers[] = {">OK;a\\59b;\n", ">OK\n", ">OK;statistics not found\n", ">ERROR\n", ">ERROR\n"};
  for (const char* answer : answers) {
    stdio.output.clear();
    stub.HandleRequest();
    EXPECT_EQ(stdio.output, answer);
  }
  EXPECT_TRUE(log.Contains("got request line Echo;a\\59b;"));
  EXPECT_TRUE(log.Contains("unknown console command: Nope"));
  EXPECT_TRUE(log.Contains("command 'Nope' failed, ''"));
  EXPECT_TRUE(log.Contains("got line with wrong format bad"));
}

// The two ends over doubles that carry each end's writes to the other: what the supervised
// program sends arrives as it was meant, whatever bytes it holds.
TEST(WatchdogStubTest, TalksToTheSupervisor) {
  // Filled in by Execute, which therefore has to run before the stub's first write, as the
  // function below uses the pointer unchecked.
  FakeChild* child = nullptr;
  WinWatchdogServer server([&](const std::string&) -> std::unique_ptr<ChildChannel> {
    auto made = std::make_unique<FakeChild>();
    child = made.get();
    return made;
  });
  ASSERT_TRUE(server.Execute("game", "game.exe", "-window 1", "game.log"));
  server.SetParameter("language", "de");
  auto channel = std::make_unique<FakeStdio>();
  // Performs the whole exchange inside one write: the stub's line goes to the child's output, one
  // poll handles it, and the reply is in the stub's input before the write returns. Both buffers
  // are cleared so that nothing is delivered twice.
  channel->onWrite = [&](FakeStdio& self) {
    child->output += self.output;
    self.output.clear();
    server.PollChildren();
    self.input += child->input;
    child->input.clear();
  };
  WinWatchdogStub stub(std::move(channel));

  // Holds each character the encoding escapes: semicolon, equals sign, ampersand, backslash and
  // newline.
  const FrameworkString value("a;b=c&d\\e\nf");
  stub.SetParameter("key", value);
  EXPECT_EQ(stub.GetParameter("key").Str(), value.Str());
  // The supervisor's parameters come first, in the order they were set, and the child's own
  // arguments follow.
  EXPECT_EQ(stub.GetParameters().Str(), "-language de -key " + value.Str() + " -window 1");
  // Both start with values opposite to the expected ones, so the checks prove that the call wrote
  // them: not finished, and -1 as the code of a running process.
  bool finished = true;
  int32_t code = 0;
  EXPECT_TRUE(stub.IsProcessFinished("game", finished, code));
  EXPECT_FALSE(finished);
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(stub.IsProcessFinished("nobody", finished, code));
}

TEST(WatchdogEndTest, EitherEndForTheRunner) {
  auto supervisor = CreateWatchdogEnd(true, nullptr, nullptr);
  ASSERT_NE(supervisor, nullptr);
  EXPECT_TRUE(supervisor->IsServer());
  supervisor->End().SetParameter("language", "de");
  EXPECT_EQ(supervisor->GetParameters(), "-language de");

  // The supervised end exists only with a channel to its supervisor; without one the result is
  // null, which a caller has to check.
  EXPECT_EQ(CreateWatchdogEnd(false, nullptr, nullptr), nullptr);
  auto channel = std::make_unique<FakeStdio>();
  // The supervised end asks for its parameters over the channel, and \61 in the reply decodes to
  // an equals sign.
  channel->onWrite = [](FakeStdio& self) { self.input += "<OK;-language fr\\61x\n"; };
  auto supervised = CreateWatchdogEnd(false, nullptr, std::move(channel));
  ASSERT_NE(supervised, nullptr);
  EXPECT_FALSE(supervised->IsServer());
  EXPECT_EQ(supervised->GetParameters(), "-language fr=x");
}

}  // namespace
}  // namespace korvalume
