// The process's own command line and executable path, and the quoting of its tokens.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(CommandLine, NamesThisProgram) {
  std::string line = korvalume::platform::ProcessCommandLine();
  EXPECT_NE(line.find("platform_tests"), std::string::npos) << line;

  std::string exe = korvalume::platform::ExecutablePath();
  std::filesystem::path path = std::filesystem::u8path(exe);
  EXPECT_EQ(path.stem().string(), "platform_tests") << exe;
  EXPECT_TRUE(path.is_absolute()) << exe;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << exe;
}

// Each caller names the bytes its reader splits at; only those bring quotes, and an empty
// token keeps its place only when quoted.
TEST(CommandLine, QuotesATokenThatWouldBeSplit) {
  const struct {
    const char* text;
    const char* splitters;
    bool quoteEmpty;
    const char* expected;
  } cases[] = {
      {"John Smith", " ", false, "\"John Smith\""},
      {"a\tb", " ", false, "a\tb"},
      {"a\tb", " \t", false, "\"a\tb\""},
      {"line\nend", " \t\r\n", false, "\"line\nend\""},
      {"plain", " \t\r\n", false, "plain"},
      {"", " \t", false, ""},
      {"", " \t", true, "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, korvalume::platform::QuotedIfSplit(c.text, c.splitters, c.quoteEmpty))
        << c.text << " / " << c.quoteEmpty;
  }
}

}  // namespace
