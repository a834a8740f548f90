// Console commands: the name table, execution by name, and the statistics commands.
#include "framework/console_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/statistics.h"
#include "support/captured_log.h"

namespace korvalume {
namespace {

// Answers with a tag and its arguments, so a test sees which of two same-named commands ran.
class TagCommand final : public ConsoleCommand {
 public:
  // tag_ copies the text into a std::string, so the test against "fails" in RunCommand compares
  // characters and not pointers.
  TagCommand(const char* name, const char* tag) : ConsoleCommand(name, -1, "usage"), tag_(tag) {}
  bool RunCommand(const StringArray& arguments, StringArray& reply) override {
    reply.Append(tag_);
    for (int32_t i = 0; i < arguments.Count(); ++i) reply.Append(arguments[i]);
    // A command tagged "fails" appends its reply first and then returns false, which lets a test
    // tell a command that ran and failed from a name that was not found.
    return tag_ != "fails";
  }

 private:
  std::string tag_;
};

StringArray List(const std::vector<std::string>& texts) {
  StringArray list;
  for (const std::string& text : texts) list.Append(FrameworkString(text));
  return list;
}

std::vector<std::string> Texts(const StringArray& list) {
  std::vector<std::string> texts;
  for (int32_t i = 0; i < list.Count(); ++i) texts.push_back(list[i].Str());
  return texts;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ConsoleCommandTest, TableByName) {
  testing::CapturedLog log;
  StringArray reply = List({"kept"});
  {
    TagCommand first("Tag", "first");
    // Held on the heap so that it can be destroyed while the first command, which has the same
    // name, is still alive.
    auto loser = std::make_unique<TagCommand>("Tag", "second");
    EXPECT_TRUE(ExecuteConsoleCommand("Tag", List({"a", ""}), reply));
    // The reply is only appended to; the earlier command keeps the name.
    EXPECT_EQ(Texts(reply), (std::vector<std::string>{"kept", "first", "a", ""}));

    // The loser leaving takes the winner's entry with it.
    loser.reset();
    // The reply is emptied first, so the count of 0 below proves that a failed lookup appends
    // nothing.
    reply.Clear();
    EXPECT_FALSE(ExecuteConsoleCommand("Tag", {}, reply));
    EXPECT_EQ(reply.Count(), 0);
  }
  // Both earlier commands are gone here, and the name can be taken again.
  TagCommand again("Tag", "fails");
  EXPECT_FALSE(ExecuteConsoleCommand("Tag", {}, reply));
  EXPECT_EQ(Texts(reply), (std::vector<std::string>{"fails"}));
  EXPECT_FALSE(ExecuteConsoleCommand("tag", {}, reply)) << "names are case-sensitive";

  const std::string text = log.Text();
  // Of the three runs of "Tag", one found no command. The run that returned false from its own
  // RunCommand must not log this message, so the log tells the two kinds of false apart.
  EXPECT_EQ(Occurrences(text, "unknown console command: Tag"), 1u) << text;
  EXPECT_EQ(Occurrences(text, "unknown console command: tag"), 1u) << text;
}

struct StatCase {
  const char* command;
  std::vector<std::string> arguments;
  std::vector<std::string> reply;
};

// Relies on no statistics root being set, which is why the tree test below deletes its root before
// it ends.
TEST(StatisticsTest, CommandsWithoutTree) {
  // The returned object keeps the commands registered. Resetting it further down takes their names
  // out of the table again.
  auto commands = CreateStatisticsCommands();
  const StatCase cases[] = {
      {"GetStat", {}, {"statistics not found"}},
      {"GetStat", {"net", "bytes"}, {"statistics not found"}},
      {"ListStat", {}, {}},
      {"ListStat", {"net"}, {}},
      {"ResetStat", {"ignored"}, {}},
      {"FreezeStat", {}, {}},
  };
  for (const StatCase& c : cases) {
    StringArray reply;
    // A missing tree is reported in the reply text, not in the return value: the commands still
    // return true.
    EXPECT_TRUE(ExecuteConsoleCommand(c.command, List(c.arguments), reply)) << c.command;
    EXPECT_EQ(Texts(reply), c.reply) << c.command;
  }
  // The flag is stored even though no tree receives it.
  StringArray reply;
  // The last table row froze the statistics by giving no argument, so reading 0 here shows a real
  // change.
  ExecuteConsoleCommand("FreezeStat", List({"0"}), reply);
  EXPECT_EQ(StatisticsFreezeFlag(), 0);

  commands.reset();
  testing::CapturedLog log;
  EXPECT_FALSE(ExecuteConsoleCommand("GetStat", {}, reply));
  EXPECT_TRUE(log.Contains("unknown console command: GetStat"));
}

TEST(StatisticsTest, CommandsOverTree) {
  auto root = std::make_unique<StatisticsNode>("root");
  StatisticsNode& net = root->AddChild(std::make_unique<StatisticsNode>("net"));
  StatisticsNode& bytes = net.AddChild(std::make_unique<StatisticsNode>("bytes"));
  // A child with its parent's name: each argument must go down one level, so the path "net" stops
  // at the parent and lists "bytes" and "net".
  net.AddChild(std::make_unique<StatisticsNode>("net"));
  root->AddChild(std::make_unique<StatisticsNode>("net"));  // shadowed: the first match wins
  bytes.Counters() = {7, 9};
  net.Counters() = {3};
  // The move hands over the pointer and leaves the nodes where they are, so the references net and
  // bytes stay valid until DeleteStatisticsRoot.
  SetStatisticsRoot(std::move(root));
  auto commands = CreateStatisticsCommands();

  // The path {"net", "bytes"} goes from the root to the first "net" and on to "bytes", giving the
  // name and its counters, "bytes 7 9". An empty path stays at the root, which has no counters.
  // ListStat answers an unknown path as it does a leaf, with an empty reply.
  const StatCase cases[] = {
      {"ListStat", {}, {"net", "net"}},
      {"ListStat", {"net"}, {"bytes", "net"}},
      {"ListStat", {"net", "bytes"}, {}},
      {"ListStat", {"disk"}, {}},
      {"GetStat", {"net", "bytes"}, {"bytes 7 9"}},
      {"GetStat", {"net", "disk"}, {"statistics not found"}},
      {"GetStat", {}, {"root"}},
  };
  for (const StatCase& c : cases) {
    StringArray reply;
    EXPECT_TRUE(ExecuteConsoleCommand(c.command, List(c.arguments), reply))
        << c.command << " " << c.arguments.size();
    EXPECT_EQ(Texts(reply), c.reply) << c.command << " " << c.arguments.size();
  }

  // Only the exact text "0" unfreezes.
  const std::pair<std::vector<std::string>, bool> freezes[] = {
      {{}, true}, {{"0"}, false}, {{"00"}, true}, {{"0", "x"}, false}, {{"1"}, true}};
  // From the second row on, each row flips the state left by the one before, so a command that did
  // nothing would be noticed.
  for (const auto& [arguments, frozen] : freezes) {
    StringArray reply;
    EXPECT_TRUE(ExecuteConsoleCommand("FreezeStat", List(arguments), reply));
    EXPECT_EQ(StatisticsFreezeFlag(), frozen ? 1 : 0) << arguments.size();
    // The node lies two levels below the root, so the flag has to reach the whole depth of the
    // tree.
    EXPECT_EQ(bytes.Frozen(), frozen) << arguments.size();
  }

  StringArray reply;
  // The last freeze row left the tree frozen, and a reset must work even then. It zeroes the
  // values but keeps the number of counters.
  EXPECT_TRUE(ExecuteConsoleCommand("ResetStat", {}, reply));
  EXPECT_EQ(bytes.Counters(), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(net.Counters(), (std::vector<int32_t>{0}));

  DeleteStatisticsRoot();
  EXPECT_EQ(StatisticsRoot(), nullptr);
  ExecuteConsoleCommand("GetStat", {}, reply);
  // The reply was not cleared after ResetStat, so this single text also proves that ResetStat
  // appended nothing.
  EXPECT_EQ(Texts(reply), (std::vector<std::string>{"statistics not found"}));
}

}  // namespace
}  // namespace korvalume
