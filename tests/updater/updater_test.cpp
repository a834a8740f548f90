// The updater object: initialization and its modes, exit codes, texts, argument texts, lock.
#include <gtest/gtest.h>

#include <string>

#include "framework/option_parser.h"
#include "framework/settings.h"
#include "platform/instance_lock.h"
#include "ui/text_tables.h"
#include "updater/updater_test_support.h"

// The updater's own program name on each system (its role follows from the name).
#if defined(_WIN32)
#define KORVALUME_TEST_UPDATER "/x/updater.exe"
#define KORVALUME_TEST_UPDATER_CAPITALS "/x/UPDATER.EXE"
#else
#define KORVALUME_TEST_UPDATER "/x/updater"
#define KORVALUME_TEST_UPDATER_CAPITALS "/x/UPDATER"
#endif

namespace korvalume {
namespace {

using testing::TestUpdater;
using testing::WorkingFolder;

// Checks an updater from its command line to its exit code: how argument text is rebuilt, what a
// language loads, and which modes and failures end without the instance lock. Tests that call Init
// or Run create a WorkingFolder first, because the log, the hash file and the locks land there. A
// run is then judged by its result, by the updater's state and by log lines matched from the
// leading bar to the line end.
bool LogHas(const WorkingFolder& folder, const std::string& line) {
  return folder.Dir().Read("updater.log").find("|" + line + "\r\n") != std::string::npos;
}

// Tokens are re-joined with one blank each; only tokens with a blank get quotes back.
TEST(BuildArgumentsTest, JoinsTokensOfTheRawText) {
  // Each token brings its own leading blank, so the result starts with one even after an empty
  // prefix, and empty raw text leaves "pre" unchanged. In the last case the tab neither splits a
  // token nor calls for quotes, and the doubled line feed adds no empty token.
  struct Case {
    const char* prefix;
    const char* raw;
    const char* expected;
  } cases[] = {
      {"", "\"/games/kv/updater\"\n-language de\n-nick\n\"John Smith\"",
       " /games/kv/updater -language de -nick \"John Smith\""},
      {" -delete \"tmp_updater\"", "updater -game g", " -delete \"tmp_updater\" updater -game g"},
      {"pre", "", "pre"},
      {"", "a\tb\n\nc", " a\tb c"},
  };
  for (const auto& c : cases) {
    OptionParser parser(c.raw);
    EXPECT_EQ(c.expected, Updater::BuildArguments(c.prefix, parser)) << c.raw;
  }
}

TEST(LoadTextsTest, FetchesTheElevenTextsInIndexOrder) {
  TestUpdater u;
  u.MutableConfig().language = "de";
  u.LoadTexts();
  // The position here is the UpdaterText value it is compared with, so reordering the enum means
  // reordering this list.
  const char16_t* expected[kUpdaterTextCount] = {
      u"Fehler",
      u"\u00dcberpr\u00fcfe Version",
      u"Neuer Updater",
      u"Spielen",
      u"Bitte warten, das Update wird ausgef\u00fchrt...\nPakete",
      u"\u00dcberspringen",
      u"Restzeit",
      u"Die Datei konnte nicht angelegt werden.",
      u"Fehler beim Erneuern des Updaters.",
      u"\u00dcberpr\u00fcfe Szene",
      u"\u00dcbertrage Szenen-Update",
  };
  for (int i = 0; i < kUpdaterTextCount; ++i)
    EXPECT_EQ(expected[i], u.Text(static_cast<UpdaterText>(i))) << i;
  EXPECT_EQ("de", TextTables::Instance().Language());
}

TEST(InitTest, NormalModeTakesTheLockAndBuildsTheVersionPath) {
  WorkingFolder folder;
  // The platform part is the deployment's folder: "pc" for the Windows build, "linux" for this one.
  const std::string platform = PlatformFolder();
  struct Case {
    const char* commandLine;
    std::string versionPath;
  } cases[] = {
      {KORVALUME_TEST_UPDATER " -check 1 -language en -edition ed -game gm",
       "/gm/" + platform + "/live/ed/_main.txt.bin"},
      {KORVALUME_TEST_UPDATER_CAPITALS
       " -check 1 -language en -edition ed -game gm -module a -module b -module a -test 1",
       "/gm/" + platform + "/test/ed/_a.b.txt.bin"},
  };
  for (const auto& c : cases) {
    TestUpdater u;
    ASSERT_TRUE(u.Init(c.commandLine)) << c.commandLine;
    EXPECT_EQ(c.versionPath, u.VersionPath()) << c.commandLine;
    EXPECT_TRUE(u.LockHeld());
    EXPECT_EQ(u"Checking Version", u.Text(UpdaterText::CheckingVersion));
  }
  EXPECT_TRUE(LogHas(folder, "init"));
  EXPECT_TRUE(LogHas(folder, "connect"));
}

TEST(InitTest, FailuresEndWithExitCodeFour) {
  WorkingFolder folder;
  struct Case {
    const char* commandLine;
    const char* why;
  } cases[] = {
      {KORVALUME_TEST_UPDATER " -language de", "no config.bin"},
      {KORVALUME_TEST_UPDATER " -check 1 -language de -edition e", "a required option is missing"},
      {KORVALUME_TEST_UPDATER " -check 0 -language de -edition e -game g -execute",
       "no execute, release or install"},
  };
  for (const auto& c : cases) {
    TestUpdater u;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(4, u.Run(1, c.commandLine, nullptr)) << c.why;
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(u.LockHeld()) << c.why;
  }
  EXPECT_TRUE(LogHas(folder, "return error RETURN_INIT"));
}

TEST(RunTest, ModesEndWithoutTheWindowOrTheLock) {
  WorkingFolder folder;
  folder.Dir().Write("updater.exe", std::string("binary"));

  TestUpdater hash;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, hash.Run(1, KORVALUME_TEST_UPDATER " -hash updater.exe", nullptr));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(64u, folder.Dir().Read("updater.hash").size());
  EXPECT_EQ(folder.Dir().Read("updater.hash") + "\n", out);
  EXPECT_FALSE(hash.LockHeld());

  // "-check 0" selects the command line without the check's error, so this runs the
  // installation mode without a config.bin. A missing packet fails it; the error text goes
  // to the log through the shell's error report.
  TestUpdater install;
  EXPECT_EQ(4,
            install.Run(1, KORVALUME_TEST_UPDATER " -check 0 -language de -edition e -game g -install p.gar",
                        nullptr));
  EXPECT_EQ(RunMode::Install, install.Config().mode);
  EXPECT_FALSE(install.LockHeld());
  const std::string log = folder.Dir().Read("updater.log");
  EXPECT_NE(std::string::npos, log.find("|installing p.gar\r\n"));
  EXPECT_EQ(std::string::npos, log.find("|reading\r\n"));
  EXPECT_NE(std::string::npos, log.find("|install error\r\n"));
  EXPECT_NE(std::string::npos, log.find("|LastErrorMessage()\r\n"));
  EXPECT_NE(std::string::npos, log.find("\nFile Error: could not open packet file\nArchive: p.gar\r\n"));
  EXPECT_TRUE(LogHas(folder, "return error RETURN_INIT"));
  std::u16string installError;
  InstallPacketFile("p.gar", installError);
  EXPECT_EQ(u"File Error: could not open packet file\nArchive: p.gar", installError);
}

}  // namespace
}  // namespace korvalume
