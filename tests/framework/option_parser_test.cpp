// OptionParser: tokens, entry 0, every lookup with its failure messages, pairs and query text.
#include "framework/option_parser.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace korvalume {
namespace {

std::string Message(const OptionParser& p) { return p.Message() ? p.Message() : "(none)"; }

TEST(OptionParser, EmptyTextHasNoEntries) {
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    OptionParser p(text);
    EXPECT_EQ(p.Count(), 0);
    EXPECT_EQ(p.RawText(), nullptr);
    bool flag = true;
    FrameworkString s("kept");
    EXPECT_EQ(p.GetFlag("a", flag), 0);
    EXPECT_FALSE(flag);
    EXPECT_EQ(p.GetString("a", s), 0);
    EXPECT_EQ(s.Str(), "kept");
    EXPECT_EQ(p.GetArgument(s), 0);
    EXPECT_EQ(Message(p), "filename not found");
    int32_t pos = 0;
    FrameworkString name, value;
    EXPECT_FALSE(p.NextOption(pos, name, value));
    EXPECT_EQ(p.AsQuery().Str(), "");
  }
}

// Entry 0 is the text up to the end of the first token: a quoted program path keeps its
// opening quote there, while entry 1 is the bare path.
TEST(OptionParser, EntriesOfAQuotedCommandLine) {
  OptionParser p("\"C:\\Program Files\\up.exe\" -game \"two words\"\t-n\r\n1 ");
  ASSERT_EQ(p.Count(), 6);
  EXPECT_EQ(p.Entry(0).Str(), "\"C:\\Program Files\\up.exe");
  EXPECT_EQ(p.Entry(1).Str(), "C:\\Program Files\\up.exe");
  EXPECT_EQ(p.Entry(2).Str(), "-game");
  EXPECT_EQ(p.Entry(3).Str(), "two words");
  EXPECT_EQ(p.Entry(5).Str(), "1");
  EXPECT_STREQ(p.RawText(), "\"C:\\Program Files\\up.exe\" -game \"two words\"\t-n\r\n1 ");
  FrameworkString argument;
  EXPECT_EQ(p.GetArgument(argument), 1);
  EXPECT_EQ(argument.Str(), "C:\\Program Files\\up.exe");
  EXPECT_TRUE(p.IsUsed(1));
  EXPECT_FALSE(p.IsUsed(2));

  OptionParser blanks("  prog -a 1");
  EXPECT_EQ(blanks.Entry(0).Str(), "  prog");
}

TEST(OptionParser, FlagLookups) {
  struct Case {
    const char* text;
    const char* name;
    int32_t index;
    bool value;
    const char* message;
  } cases[] = {
      {"prog -a 1", "a", 2, true, "(none)"},
      {"prog -a yes", "a", 2, true, "(none)"},
      {"prog -a 0", "a", 2, false, "(none)"},
      {"prog -a 00", "a", 2, true, "(none)"},  // only exactly "0" is false
      {"prog -a", "a", 0, false, "option requires an argument"},
      {"prog -a -b 1", "a", 0, false, "option requires an argument"},
      {"prog -b 1", "a", 0, false, "option not found"},
      {"prog -Game 1", "game", 0, false, "option not found"},  // case-sensitive
      {"prog --a 1", "a", 0, false, "option not found"},       // one dash only is stripped
      {"a 1", "a", 0, false, "option not found"},
  };
  for (const Case& c : cases) {
    OptionParser p(c.text);
    bool value = !c.value;
    EXPECT_EQ(p.GetFlag(c.name, value), c.index) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(Message(p), c.message) << c.text;
    EXPECT_EQ(p.IsSet(c.name), c.index > 0 && c.value) << c.text;
  }
  OptionParser used("prog -a 1 x");
  bool value = false;
  used.GetFlag("a", value);
  EXPECT_TRUE(used.IsUsed(2) && used.IsUsed(3));
  EXPECT_FALSE(used.IsUsed(4));
}

TEST(OptionParser, ValueLookups) {
  struct Case {
    const char* text;
    const char* name;
    int32_t index;
    const char* value;
    const char* message;
  } cases[] = {
      {"prog -a x", "a", 2, "x", "(none)"},
      {"prog -a", "a", 0, "", "option requires an argument"},
      {"prog -a -b x", "a", 0, "", "option requires an argument"},
      {"prog -a -b x", "b", 3, "x", "(none)"},
      {"prog -b x", "a", 0, "", "option not found"},
      {"prog x -a \"quoted value\"", "a", 3, "quoted value", "(none)"},
  };
  for (const Case& c : cases) {
    OptionParser p(c.text);
    FrameworkString value("stale");
    EXPECT_EQ(p.GetValue(c.name, value), c.index) << c.text;
    EXPECT_EQ(value.Str(), c.value) << c.text;
    EXPECT_EQ(Message(p), c.message) << c.text;
  }
}

// A previous result continues the search after that option and its value; a failed lookup
// leaves the string as it was.
TEST(OptionParser, RepeatedOptionsWithFrom) {
  OptionParser p("prog -m x -m y");
  FrameworkString s;
  EXPECT_EQ(p.GetString("m", s, 0), 2);
  EXPECT_EQ(s.Str(), "x");
  EXPECT_EQ(p.GetString("m", s, 2), 4);
  EXPECT_EQ(s.Str(), "y");
  EXPECT_EQ(p.GetString("m", s, 4), 0);
  EXPECT_EQ(s.Str(), "y");
  EXPECT_EQ(Message(p), "option not found");

  // Any position a caller hands back, however far out, ends the search without overflow.
  constexpr int32_t kFar = std::numeric_limits<int32_t>::max();
  bool flag = true;
  EXPECT_EQ(p.GetFlag("m", flag, kFar), 0);
  EXPECT_EQ(p.GetString("m", s, kFar - 1), 0);
  EXPECT_EQ(p.GetArgument(s, kFar), 0);
  EXPECT_EQ(p.GetString("m", s, -7), 2);
}

TEST(OptionParser, Arguments) {
  OptionParser p("prog -game x file -n 1");
  FrameworkString argument;
  EXPECT_EQ(p.GetArgument(argument, 0), 1);
  EXPECT_EQ(argument.Str(), "prog");
  // Option values are not skipped.
  EXPECT_EQ(p.GetArgument(argument, 1), 3);
  EXPECT_EQ(argument.Str(), "x");
  EXPECT_EQ(p.GetArgument(argument, 3), 4);
  EXPECT_EQ(argument.Str(), "file");
  EXPECT_EQ(p.GetArgument(argument, 4), 6);
  EXPECT_EQ(p.GetArgument(argument, 6), 0);
  EXPECT_EQ(argument.Str(), "");
  EXPECT_EQ(Message(p), "filename not found");
}

TEST(OptionParser, NextOptionPairsTokens) {
  auto pairs = [](const char* text) {
    OptionParser p(text);
    std::string out;
    int32_t pos = 0;
    FrameworkString name, value;
    while (p.NextOption(pos, name, value)) out += "(" + name.Str() + "," + value.Str() + ")";
    return out;
  };
  EXPECT_EQ(pairs("prog -a x -b y"), "(a,x)(b,y)");
  EXPECT_EQ(pairs("prog -a x -b"), "(a,x)");
  // A stray token shifts the pairing: "-b" now stands where a value is expected.
  EXPECT_EQ(pairs("prog stray -b y"), "");
  EXPECT_EQ(pairs("prog -a stray -b y"), "(a,stray)(b,y)");
}

TEST(OptionParser, AsQueryEncodesValues) {
  // Pairs are taken by position, so a stray token pairs with the option after it.
  EXPECT_EQ(OptionParser("prog -game Name X -lang de").AsQuery().Str(), "&game=Name&X=-lang&de=de");
  EXPECT_EQ(OptionParser("prog -game \"a b/\xC3\xA4\" -n 1").AsQuery().Str(), "&game=a%20b%2F%C3%A4&n=1");
  // A trailing option without value stands in for its own value.
  EXPECT_EQ(OptionParser("prog -a 1 -b").AsQuery().Str(), "&a=1&b=-b");
  EXPECT_EQ(OptionParser("prog").AsQuery().Str(), "");
}

}  // namespace
}  // namespace korvalume
