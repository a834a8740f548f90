// The process's own command line and executable path.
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

}  // namespace
