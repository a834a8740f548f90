// WinWatchdogServer: commands and their reply lines, children's lines, requests, exits.
#include "supervision/watchdog_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervision/fake_channels.h"
#include "support/captured_log.h"

namespace korvalume {
namespace {

using testing::FakeChild;

// One call of the exit callback copied into plain strings and a number, so a whole sequence of
// reports can be compared with a single == in order and content.
struct Call {
  std::string program;
  std::string note;
  int32_t code;
  std::string logName;
  bool operator==(const Call&) const = default;
};

// Drives a real WinWatchdogServer against fake children. A test puts text into a child's output,
// polls, and looks at what the server wrote to the child's input, to the log or to the callback.
// Nothing moves between the two sides without a call to PollChildren.
class WatchdogServerTest : public ::testing::Test {
 protected:
  // Reports land in calls only in tests that pass this to StartSupervision; elsewhere calls stays
  // empty whatever the children do.
  ExitCallback Recorder() {
    return [this](const FrameworkString& program, const FrameworkString& note, int32_t code,
                  const FrameworkString& logName) {
      calls.push_back({program.Str(), note.Str(), code, logName.Str()});
    };
  }
  // Every child started here carries the name "game", so calling it twice gives two processes of
  // one name, which the tests on name lookup rely on.
  FakeChild& StartGame(const char* arguments = "") {
    EXPECT_TRUE(server.Execute("game", "game.exe", arguments, "game.log"));
    return *children.back();
  }
  // What the supervisor answers to the child's lines within one poll.
  std::string Exchange(FakeChild& child, const std::string& lines) {
    // Appending keeps output an earlier poll left unread, while clearing the input makes the
    // result hold just what this single poll wrote.
    child.output += lines;
    child.input.clear();
    server.PollChildren();
    return child.input;
  }

  testing::CapturedLog log;
  std::vector<std::string> started;
  // Not owning: the server holds the channels. The tests still look at children that have ended,
  // so these pointers rely on the server keeping a channel after its exit.
  std::vector<FakeChild*> children;
  std::vector<std::u16string> console;
  std::vector<Call> calls;
  // Declared last because both lambdas write to the members above: the server is built after them
  // and destroyed before them. The program name "missing" stands for a failed start, and it is
  // recorded in started before the null channel is returned, so attempts count as well as
  // successes.
  WinWatchdogServer server{[this](const std::string& program) -> std::unique_ptr<ChildChannel> {
                             started.push_back(program);
                             if (program == "missing") return nullptr;
                             auto child = std::make_unique<FakeChild>();
                             children.push_back(child.get());
                             return child;
                           },
                           [this](std::u16string_view text) { console.emplace_back(text); }};
};

TEST_F(WatchdogServerTest, CommandsAndTheirReplies) {
  server.SetParameter("language", "de");
  server.SetParameter("versionhash", "5f2a");
  FakeChild& game = StartGame("x y");
  // The lines are raw protocol text with their line feed, and the replies must match to the byte.
  // A missing parameter gives a bare "<OK", and a failure has an empty field before its message.
  struct Case {
    const char* line;
    const char* reply;
  };
  // In order: later cases see what earlier ones set.
  const Case cases[] = {
      {"<GetParameters\n", "<OK;-language de -versionhash 5f2a x y\n"},
      {"<GetParameter;versionhash\n", "<OK;5f2a\n"},
      {"<GetParameter;never\n", "<OK\n"},
      {"<GetParameter\n", "<ERROR;;invalid number of arguments\n"},
      {"<SetParameter;language\n", "<ERROR;;invalid number of arguments\n"},
      {"<SetParameter;language;fr\n", "<OK\n"},
      {"<GetParameter;language\n", "<OK;de\n"},
      {"<SetParameter;k\\59\\61;a\\59b\\61c\\10d\\92\n", "<OK\n"},
      {"<GetParameter;k\\59\\61\n", "<OK;a\\59b\\61c\\10d\\92\n"},
      {"<Execute;tool;tool.exe;\n", "<ERROR;;invalid number of arguments\n"},
      {"<Schedule;tool;tool.exe;\n", "<ERROR;;invalid number of arguments\n"},
      {"<LogToConsole\n", "<ERROR;;invalid number of arguments\n"},
      {"<LogToConsole;gr\xc3\xbc\xc3\x9f \xff\n", "<OK\n"},
      {"<IsProcessFinished;game\n", "<OK;0;-1\n"},
      {"<IsProcessFinished;nobody\n", "<ERROR;\n"},
      {"<IsProcessFinished\n", "<ERROR;;invalid number of arguments\n"},
      {"<OpenHelpCMS;any;thing\n", "<OK\n"},
      {"<SendRequest;game;Ping\n", "<ERROR;;unknown command\n"},
      {"<execute;a;b;c;d\n", "<ERROR;;unknown command\n"},
      {"<\n", "<ERROR;;empty command\n"},
      {"<GetParameter;x\\62\n", "<ERROR;;could not decode\n"},
      {"<GetParameter;x\\\n", "<ERROR;;could not decode\n"},
      {"<Get\rParameter;language\r\n", "<OK;de\n"},
  };
  // All cases share one child and one server, so reordering them changes the results. Setting
  // language to "fr" still leaves "de" as the answer, because lookup takes the first entry of a
  // name.
  for (const Case& c : cases) EXPECT_EQ(Exchange(game, c.line), c.reply) << c.line;

  // The Execute and Schedule cases carry three fields, the last one empty, where four are needed,
  // so they are refused before any program is started.
  EXPECT_EQ(started, (std::vector<std::string>{"game.exe"}));
  // The console receives UTF-16; the byte \xff is not valid UTF-8 and arrives as a question mark.
  EXPECT_EQ(console, (std::vector<std::u16string>{u"gr\u00fc\u00df ?"}));
  // Setting a name again appends an entry instead of replacing the old one, so both languages
  // appear, in the order they were set.
  EXPECT_EQ(server.GetParameters().Str(), "-language de -versionhash 5f2a -language fr -k;= a;b=c\nd\\");
  EXPECT_TRUE(log.Contains("command 'SetParameter;language' failed, 'invalid number of arguments'"));
  EXPECT_TRUE(log.Contains("unknown command SendRequest"));
  EXPECT_TRUE(log.Contains("command 'IsProcessFinished;nobody' failed, ''"));
}

TEST_F(WatchdogServerTest, ChildLinesThatAreNotCommands) {
  FakeChild& game = StartGame();
  // Four lines, no answers: two are empty once the carriage return is gone, one has no command
  // prefix, and the last is a reply although no request is waiting.
  EXPECT_EQ(Exchange(game, "\n\r\nhello\n>OK;stray\n"), "");
  EXPECT_TRUE(log.Contains("got empty line from client"));
  EXPECT_TRUE(log.Contains("got invalid line from client 'hello'"));

  // A line cut across polls is put together.
  EXPECT_EQ(Exchange(game, "<GetParam"), "");
  EXPECT_EQ(Exchange(game, "eters\n"), "<OK\n");

  // An over-long line is dropped as a whole; the next line is read normally.
  const std::string longLine = "<SetParameter;a;" + std::string(LineAssembler::kMaxLine, 'x') + "\n";
  // The prefix "<SetParameter;a;" is 16 bytes, so this line is 16 over the limit before its line
  // feed.
  game.output = longLine + "<GetParameter;a\n";
  game.input.clear();
  // One poll may not read everything, hence the loop; the count of 40 keeps a server that stops
  // reading from hanging the test.
  for (int poll = 0; poll < 40 && !game.output.empty(); ++poll) server.PollChildren();
  // A single "<OK" shows two things: the dropped line got no reply, and the parameter it would
  // have set is still empty.
  EXPECT_EQ(game.input, "<OK\n");
  EXPECT_LE(game.largestRead, WinWatchdogServer::kReadChunk);
  EXPECT_TRUE(log.Contains("line from client longer than 1048576 bytes dropped"));

  // A line of exactly the limit is still a line.
  const std::string fits = "<SetParameter;b;" + std::string(LineAssembler::kMaxLine - 16, 'y') + "\n";
  // 16 bytes of prefix plus 1048560 of value make exactly 1048576, the longest line that is kept.
  game.output = fits;
  for (int poll = 0; poll < 40 && !game.output.empty(); ++poll) server.PollChildren();
  EXPECT_EQ(server.GetParameter("b").Length(), static_cast<int32_t>(LineAssembler::kMaxLine - 16));
}

TEST_F(WatchdogServerTest, ReadsThePipeEmptyUpToALimitPerPoll) {
  FakeChild& game = StartGame();
  // Without a line feed no line is ever complete, so this measures reading alone: one poll goes on
  // reading in chunks until the pipe is empty.
  game.output = std::string(200 * 1024, 'z');
  server.PollChildren();
  EXPECT_TRUE(game.output.empty());
  game.output = std::string(WinWatchdogServer::kReadPerPoll + 1000, 'z');
  server.PollChildren();
  // The limit per poll is exact to the byte: the 1000 beyond it wait for the next poll.
  EXPECT_EQ(game.output.size(), 1000u);
  EXPECT_LE(game.largestRead, WinWatchdogServer::kReadChunk);
}

// What a child can ask for without end stays bounded: parameters by their bytes, help pages
// by time; the commands are answered as always.
TEST_F(WatchdogServerTest, ParametersAndHelpPagesAreBounded) {
  uint32_t now = 1000;
  // The clock reads the local variable, so assigning to now is all it takes to move the server's
  // time.
  server.SetClock([&] { return now; });
  server.StartSupervision("server", "updater.exe", Recorder());
  server.SetParameter("language", "de");
  FakeChild& game = StartGame();
  // A quarter of the limit, 262144 bytes. Three such values fit beside the short ones; a fourth
  // would reach 1048576 with its values alone, and the names push it over.
  const std::string value(WinWatchdogServer::kParameterBytes / 4, 'v');
  for (int i = 0; i < 5; ++i) {
    // A dropped parameter is still answered with "<OK", so the child cannot tell from the reply
    // that its value was not kept.
    EXPECT_EQ(Exchange(game, "<SetParameter;p" + std::to_string(i) + ";" + value + "\n"), "<OK\n");
  }
  EXPECT_EQ(Exchange(game, "<SetParameter;small;1\n"), "<OK\n") << "still room for a small one";
  EXPECT_EQ(server.GetParameter("p2").Length(), static_cast<int32_t>(value.size()));
  EXPECT_TRUE(server.GetParameter("p3").IsEmpty());
  EXPECT_TRUE(server.GetParameter("p4").IsEmpty());
  EXPECT_EQ(server.GetParameter("small").Str(), "1");
  EXPECT_LE(server.GetParameters().Length(), static_cast<int32_t>(WinWatchdogServer::kParameterBytes + 64));
  const std::string text = log.Text();
  const size_t first = text.find("parameters are limited to 1048576 bytes");
  ASSERT_NE(first, std::string::npos);
  // Searching on from behind the first hit shows that the refusal of p4 did not repeat the
  // message.
  EXPECT_EQ(text.find("parameters are limited", first + 1), std::string::npos) << "logged once";
  EXPECT_TRUE(log.Contains("SetParameter: parameter 'p3' dropped"));

  struct Help {
    uint32_t at;
    bool opened;
  };
  // The 5000 ms count from the last page opened, not from the last request: 6000 opens although
  // 5999 was just refused, 10999 is only 4999 after 6000, and 11000 opens again.
  for (const Help& help : {Help{1000, true}, Help{1001, false}, Help{5999, false}, Help{6000, true},
                           Help{10999, false}, Help{11000, true}}) {
    calls.clear();
    now = help.at;
    EXPECT_EQ(Exchange(game, "<OpenHelpCMS\n"), "<OK\n");
    EXPECT_EQ(calls.size(), help.opened ? 1u : 0u) << help.at;
  }
  EXPECT_TRUE(log.Contains("OpenHelpCMS: help page opened less than 5000 ms ago, request dropped"));
}

TEST_F(WatchdogServerTest, PipeFailures) {
  FakeChild& game = StartGame();
  game.failAvailable = true;
  EXPECT_EQ(Exchange(game, "<GetParameters\n"), "");
  EXPECT_TRUE(log.Contains("could not peek pipe"));
  game.failAvailable = false;
  game.failRead = true;
  EXPECT_EQ(Exchange(game, ""), "");
  EXPECT_TRUE(log.Contains("could not read from pipe"));

  // A reply that cannot be written is lost, the command's effect stays.
  game.failRead = false;
  game.failWrite = true;
  // Assigned, not appended, so nothing left from the failed reads above runs before this command.
  game.output = "<SetParameter;k;v\n";
  server.PollChildren();
  EXPECT_TRUE(log.Contains("could not write response!"));
  EXPECT_EQ(server.GetParameter("k").Str(), "v");
}

TEST_F(WatchdogServerTest, RequestsMatchedInOrder) {
  // No process has this name yet. The failure uses no id, which is why the first request that
  // succeeds below gets 0.
  EXPECT_EQ(server.SendRequest("game", "Ping", {}), -1);
  EXPECT_TRUE(log.Contains("process game not found"));

  FakeChild& game = StartGame();
  StringArray arguments;
  arguments.Append("a;b");
  arguments.Append("");
  EXPECT_EQ(server.SendRequest("game", "Ping", arguments), 0);
  EXPECT_EQ(server.SendRequest("game", "Get;Stat", {}), 1);
  // Requests go out with ">" and are encoded like replies: the semicolon in the command name is
  // escaped too, and the empty second argument shows as a trailing semicolon.
  EXPECT_EQ(game.input, ">Ping;a\\59b;\n>Get\\59Stat\n");

  bool failed = false;
  StringArray results;
  EXPECT_FALSE(server.GetResponse(0, failed, results)) << "not answered yet";
  EXPECT_FALSE(log.Contains("invalid request ID queried"));

  // Replies carry no id, so the first belongs to request 0 and the second to request 1; the third
  // finds nothing waiting and is discarded.
  Exchange(game, ">OK;r\\591;\n>ERROR;why\n>OK;dropped\n");
  // Collected in reverse to show that an id finds its own answer whatever order the caller asks
  // in.
  ASSERT_TRUE(server.GetResponse(1, failed, results));
  EXPECT_TRUE(failed);
  ASSERT_EQ(results.Count(), 1);
  EXPECT_EQ(results[0].Str(), "why");
  results.Clear();
  ASSERT_TRUE(server.GetResponse(0, failed, results));
  EXPECT_FALSE(failed);
  ASSERT_EQ(results.Count(), 2);
  EXPECT_EQ(results[0].Str(), "r;1");
  EXPECT_EQ(results[1].Str(), "");

  // An answer can be collected once. Afterwards its id is unknown and is logged as invalid, unlike
  // an id still waiting for its reply, which returned false without that message.
  EXPECT_FALSE(server.GetResponse(0, failed, results));
  EXPECT_TRUE(log.Contains("invalid request ID queried"));

  // A failed write records nothing and uses no id; the newest child of a name is addressed.
  game.failWrite = true;
  EXPECT_EQ(server.SendRequest("game", "Ping", {}), -1);
  EXPECT_TRUE(log.Contains("could not send request!"));
  FakeChild& second = StartGame();
  // The older child still fails every write, so success proves that the newer one was addressed.
  // The id is 2 because the failed attempt took none.
  EXPECT_EQ(server.SendRequest("game", "Ping", {}), 2);
  EXPECT_EQ(second.input, ">Ping\n");
  Exchange(second, ">\n");
  ASSERT_TRUE(server.GetResponse(2, failed, results));
  EXPECT_TRUE(failed) << "a reply without status is a failure";
}

TEST_F(WatchdogServerTest, ExitsAndTheCallback) {
  server.StartSupervision("server", "updater.exe", Recorder());
  server.SetParameter("language", "de");
  FakeChild& clean = StartGame();
  FakeChild& crashing = StartGame();
  EXPECT_TRUE(server.PollChildren());

  clean.exit = 0;
  // An exit with 0 is not reported, and the poll stays true because the other child still runs.
  EXPECT_TRUE(server.PollChildren());
  EXPECT_TRUE(calls.empty());
  crashing.exit = 0xC0000005u;
  EXPECT_FALSE(server.PollChildren());
  // The unsigned exit code is above the int32_t range and reaches the callback as -1073741819.
  EXPECT_EQ(calls, (std::vector<Call>{{"game.exe", "TODO", static_cast<int32_t>(0xC0000005u), "game.log"}}));
  bool finished = false;
  int32_t code = 0;
  ASSERT_TRUE(server.IsProcessFinished("game", finished, code));
  EXPECT_TRUE(finished);
  // IsProcessFinished takes the oldest process of a name, here the one that ended with 0, whereas
  // SendRequest takes the newest.
  EXPECT_EQ(code, 0) << "the oldest of the name answers";

  calls.clear();
  EXPECT_FALSE(server.Execute("tool", "missing", "x y", "tool.log"));
  EXPECT_TRUE(log.Contains("WinWatchdogServer: could not create process"));
  // A failed start is reported at once from within Execute, with the full parameter text as its
  // note, and leaves no process entry behind.
  EXPECT_EQ(calls, (std::vector<Call>{{"missing", "-language de x y", -1000, "tool.log"}}));
  EXPECT_FALSE(server.IsProcessFinished("tool", finished, code));
  EXPECT_FALSE(server.PollChildren());

  calls.clear();
  FakeChild& game = StartGame();
  EXPECT_EQ(Exchange(game, "<OpenHelpCMS\n"), "<OK\n");
  // A help request goes through the same callback as an exit, with code 0, while the child is
  // still running.
  EXPECT_EQ(calls, (std::vector<Call>{{"game.exe", "TODO", 0, "game.log"}}));
}

TEST_F(WatchdogServerTest, ScheduleStartsLaterAndSilencesReports) {
  server.StartSupervision("server", "updater.exe", Recorder());
  FakeChild& game = StartGame();
  // The help request comes after the Schedule lines in the same poll: it is answered as usual but
  // no longer reaches the callback.
  EXPECT_EQ(Exchange(game, "<Schedule;next;next.exe;;next.log\n<Schedule;bad;missing;;\n<OpenHelpCMS\n"),
            "<OK\n<OK\n<OK\n");
  EXPECT_EQ(started, (std::vector<std::string>{"game.exe"})) << "nothing starts while the game runs";
  bool finished = false;
  int32_t code = 0;
  // A scheduled program is not a known process until it has been started.
  EXPECT_FALSE(server.IsProcessFinished("next", finished, code));

  game.exit = 3;
  EXPECT_TRUE(server.PollChildren()) << "the poll that starts the schedule";
  EXPECT_EQ(started, (std::vector<std::string>{"game.exe", "next.exe", "missing"}));
  EXPECT_TRUE(calls.empty()) << "neither the exit, the failed start nor the help request";
  EXPECT_TRUE(server.PollChildren());
  // The failed start added no child, so the last one is next.exe.
  children.back()->exit = 1;
  EXPECT_FALSE(server.PollChildren());
  EXPECT_TRUE(calls.empty());
}

// 300 scheduled programs run at most 8 at a time, oldest first, and the supervisor stays until
// the last of them has ended; one scheduled while they run waits for the whole batch.
TEST_F(WatchdogServerTest, ScheduledProgramsRunAFewAtATime) {
  FakeChild& game = StartGame();
  std::string lines;
  for (int i = 0; i < 300; ++i)
    lines += "<Schedule;s" + std::to_string(i) + ";s" + std::to_string(i) + ".exe;;\n";
  Exchange(game, lines);
  game.exit = 0;
  // Starts at 1 for the game itself, which has just ended.
  size_t ended = 1;
  int polls = 0;
  bool sentLate = false;
  while (server.PollChildren()) {
    ASSERT_LT(++polls, 1000);
    size_t running = 0;
    for (FakeChild* child : children) running += child->exit.has_value() ? 0 : 1;
    EXPECT_LE(running, WinWatchdogServer::kScheduledAtOnce);
    // Waits until the first scheduled programs exist, then lets the newest send the line; the
    // three oldest are ended below, so the sender is still running when it is read.
    if (!sentLate && children.size() > 1) {
      children.back()->output += "<Schedule;late;late.exe;;\n";
      sentLate = true;
    }
    // Three end per poll, the oldest running first.
    int toEnd = 3;
    for (FakeChild* child : children) {
      // The counter goes down only for children still running, because the left side of && is
      // tested first.
      if (!child->exit.has_value() && toEnd-- > 0) {
        child->exit = 0;
        ++ended;
      }
    }
  }
  // The game, 300 scheduled programs and the late one. The game holds index 0, so program s0 is at
  // 1 and s299 at 300.
  ASSERT_EQ(started.size(), 302u);
  EXPECT_EQ(started[1], "s0.exe");
  EXPECT_EQ(started[300], "s299.exe");
  EXPECT_EQ(started[301], "late.exe") << "after the batch it was scheduled in";
  EXPECT_EQ(ended, started.size());
}

TEST_F(WatchdogServerTest, CommandLineCommandsRunInOrder) {
  server.StartSupervision(
      "server",
      "updater.exe -language de -command SetParameter;a;1\\592 -command GetParameter;a -command OpenHelpCMS",
      Recorder());
  EXPECT_EQ(server.OwnName().Str(), "server");
  // An escape is a backslash and two digits, so "1\592" reads as 1, a semicolon and 2.
  EXPECT_EQ(server.GetParameter("a").Str(), "1;2");
  // These commands come from no child, so the program and log name in the report are empty.
  EXPECT_EQ(calls, (std::vector<Call>{{"", "TODO", 0, ""}}));
  const std::string text = log.Text();
  // Each search starts where the previous one hit, which ties every response to its own command
  // and shows that one finishes before the next begins.
  const size_t first = text.find("executing 'SetParameter;a;1\\592'");
  const size_t firstResponse = text.find("response ''", first);
  const size_t second = text.find("executing 'GetParameter;a'", first);
  const size_t secondResponse = text.find("response '1\\592'", second);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(first, firstResponse);
  EXPECT_LT(firstResponse, second);
  ASSERT_NE(secondResponse, std::string::npos) << text;
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(server.PollChildren());
}

}  // namespace
}  // namespace korvalume
