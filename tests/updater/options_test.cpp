// The effective options from config.bin and the command line, and ReadOptions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/option_parser.h"
#include "updatedata/scramble.h"
#include "updater/updater_test_support.h"

namespace korvalume {
namespace {

using testing::TestUpdater;
using testing::WorkingFolder;

std::string ReadConfig(const std::string& path) {
  auto bytes = ReadScrambledFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

void WriteConfig(const std::string& path, const std::string& text) {
  ASSERT_TRUE(WriteScrambledFile(std::vector<uint8_t>(text.begin(), text.end()), path));
}

std::string Raw(const OptionParser& parser) { return parser.RawText() ? parser.RawText() : "<none>"; }

class AssembleOptionsTest : public ::testing::Test {
 protected:
  bool Assemble(const std::string& commandLine) {
    OptionParser c(commandLine.c_str());
    updater.programPath = "updater";
    return updater.AssembleOptions(c);
  }
  WorkingFolder folder;
  TestUpdater updater;
};

// The configuration comes first, allowed flags follow in list order (others are dropped), a
// value with blanks stays one option value, and the first run adds an installation id that
// is written back to the file once.
TEST_F(AssembleOptionsTest, MergesConfigurationAllowedFlagsAndInstallationId) {
  const std::string config = "-language de\n-allowedgameflags language,nick,absent\n";
  WriteConfig("config.bin", config);
  ASSERT_TRUE(Assemble("updater -nick \"John Smith\" -edition other -language fr -absentee 1"));

  const std::string expectedStart =
      "\"updater\"\n" + config + "\n-language\nfr\n-nick\n\"John Smith\"\n-quibpath\nquib/\n-installation ";
  const std::string raw = Raw(*updater.options);
  ASSERT_EQ(expectedStart, raw.substr(0, expectedStart.size()));
  const std::string id = raw.substr(expectedStart.size());
  EXPECT_EQ(24u, id.size()) << id;
  EXPECT_EQ(config + "\n-installation " + id, ReadConfig("config.bin"));

  FrameworkString value;
  EXPECT_GT(updater.options->GetValue("language", value), 0);
  EXPECT_EQ("de", value.Str());  // the configuration wins over the allowed flag
  EXPECT_GT(updater.options->GetValue("nick", value), 0);
  EXPECT_EQ("John Smith", value.Str());
  EXPECT_EQ(0, updater.options->GetValue("edition", value));

  // A second run finds the id and leaves the file alone.
  TestUpdater second;
  second.programPath = "updater";
  OptionParser c("updater");
  ASSERT_TRUE(second.AssembleOptions(c));
  EXPECT_EQ(config + "\n-installation " + id, ReadConfig("config.bin"));
  EXPECT_EQ("\"updater\"\n" + config + "\n-installation " + id + "\n-quibpath\nquib/", Raw(*second.options));
}

// A quote in a passed-through value could close the quoting and smuggle in options the
// configuration does not allow.
TEST_F(AssembleOptionsTest, RefusesFlagValuesWithQuotes) {
  WriteConfig("config.bin", "-installation x -allowedgameflags nick");
  ASSERT_TRUE(Assemble("updater -nick \"a\"\" -nohash 1 \""));
  EXPECT_EQ("\"updater\"\n-installation x -allowedgameflags nick\n-quibpath\nquib/", Raw(*updater.options));
  EXPECT_FALSE(updater.options->IsSet("nohash"));
}

TEST_F(AssembleOptionsTest, ConfigPathOptionAndCheck) {
  WriteConfig("other.bin", "-installation y");
  ASSERT_TRUE(Assemble("updater -config other.bin"));
  EXPECT_EQ("other.bin", updater.configPath.Str());
  EXPECT_EQ("\"updater\"\n-installation y\n-quibpath\nquib/", Raw(*updater.options));

  // "check" on the command line makes the command line the options, config or not.
  TestUpdater checked;
  checked.programPath = "updater";
  OptionParser c("updater -config other.bin -check 0 -game g");
  ASSERT_TRUE(checked.AssembleOptions(c));
  EXPECT_EQ("updater -config other.bin -check 0 -game g", Raw(*checked.options));
}

// Any readable file can be named with "-config"; only one below the working folder gets the
// installation id appended.
TEST_F(AssembleOptionsTest, WritesTheIdBackOnlyBelowTheWorkingFolder) {
  testing::TempDir elsewhere;
  const std::string outside = elsewhere.Path("config.bin");
  const std::string climbing = "../" + elsewhere.path().filename().string() + "/climb.bin";
  WriteConfig(outside, "-game g");
  WriteConfig(climbing, "-game h");
  std::filesystem::create_directory("sub");
  WriteConfig("sub/inside.bin", "-game i");
  const struct {
    std::string path;
    std::string text;
    bool written;
  } cases[] = {
      {outside, "-game g", false}, {climbing, "-game h", false}, {"sub/inside.bin", "-game i", true}};
  for (const auto& c : cases) {
    TestUpdater u;
    u.programPath = "updater";
    OptionParser line(("updater -config " + c.path).c_str());
    ASSERT_TRUE(u.AssembleOptions(line)) << c.path;
    FrameworkString id;
    EXPECT_GT(u.options->GetValue("installation", id), 0) << c.path;
    const std::string stored = ReadConfig(c.path);
    EXPECT_EQ(c.written ? c.text + "\n-installation " + id.Str() : c.text, stored) << c.path;
  }
}

TEST_F(AssembleOptionsTest, UnreadableConfiguration) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Assemble("updater -game g"));
  EXPECT_EQ("bad config file", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(nullptr, updater.options);
  EXPECT_NE(std::string::npos, folder.dir().Read("updater.log").find("|bad config file\r\n"));

  for (const char* line : {"updater -release 1 -tag t", "updater -hash updater"}) {
    TestUpdater tool;
    tool.programPath = "updater";
    OptionParser c(line);
    ASSERT_TRUE(tool.AssembleOptions(c)) << line;
    EXPECT_EQ(line, Raw(*tool.options));
  }
  EXPECT_NE(std::string::npos, folder.dir().Read("updater.log").find("|bad config file ignored.\r\n"));
  EXPECT_FALSE(folder.dir().Exists("config.bin"));
}

// The configuration text ends at a NUL, as a file descrambled under the wrong key may hold.
TEST_F(AssembleOptionsTest, GarbageConfigurationParsesWithoutOptions) {
  const std::vector<uint8_t> garbage = {0x9c, 0x00, 0x2d, 0x67, 0x61, 0x6d, 0x65, 0xff, 0x0a};
  folder.dir().Write("config.bin", garbage);
  ASSERT_TRUE(Assemble("updater"));
  FrameworkString value;
  EXPECT_EQ(0, updater.options->GetValue("game", value));
  EXPECT_FALSE(updater.ReadOptions(*updater.options));
}

// An id written after a NUL would never be read (a new one every run), and cutting the
// file there could destroy a configuration only read under the wrong key: the file stays.
TEST_F(AssembleOptionsTest, ConfigurationWithANulIsNotWrittenBack) {
  const std::vector<uint8_t> stored = [] {
    std::vector<uint8_t> bytes = {'-', 'g', 'a', 'm', 'e', ' ', 'g', 0x00, 'x', 'y'};
    Scramble("config.bin", bytes);
    return bytes;
  }();
  folder.dir().Write("config.bin", stored);
  ASSERT_TRUE(Assemble("updater"));
  FrameworkString id;
  EXPECT_GT(updater.options->GetValue("installation", id), 0);
  EXPECT_EQ(std::string(stored.begin(), stored.end()), folder.dir().Read("config.bin"));
  EXPECT_NE(std::string::npos,
            folder.dir().Read("updater.log").find("installation id not saved: config.bin"));
}

struct ReadCase {
  const char* text;
  bool result;
};

TEST(ReadOptionsTest, RequiredOptionsInOrder) {
  WorkingFolder folder;
  // Each required option, missing in turn, stops the reading at its place.
  const ReadCase cases[] = {
      {"", false},
      {"updater -edition e -game g -execute x", false},
      {"updater -language de -game g -execute x", false},
      {"updater -language de -edition e -execute x", false},
      {"updater -language de -edition e -game g", false},  // no execute, release or install
      {"updater -language de -edition e -game g -install", false},
      {"updater -language de -edition e -game g -execute x", true},
      {"updater -language de -edition e -game g -install p.gar", true},
      {"updater -language de -edition e -game g -check 1", true},
      {"updater -hash f.exe", true},
  };
  for (const auto& c : cases) {
    TestUpdater u;
    OptionParser p(c.text);
    EXPECT_EQ(c.result, u.ReadOptions(p)) << c.text;
  }

  TestUpdater partial;
  OptionParser p("updater -language fr -edition e");
  EXPECT_FALSE(partial.ReadOptions(p));
  EXPECT_EQ("fr", partial.language.Str());
  EXPECT_EQ("e", partial.edition.Str());
  EXPECT_EQ("updater", partial.programPath.value_or(""));
}

TEST(ReadOptionsTest, NormalModeFields) {
  WorkingFolder folder;
  TestUpdater u;
  u.noHash = true;  // flags never go back to false
  OptionParser q(
      "updater -language es -edition gold -game kv -execute game.exe -install p.gar -gamelogfile g2.log "
      "-bugreport http://b/x? -installation id24 -module a -module b -module a -test 1 -local v.txt "
      "-nohash 0 -updater up.exe -quibpath scene/");
  ASSERT_TRUE(u.ReadOptions(q));
  EXPECT_EQ("es", u.language.Str());
  EXPECT_EQ("gold", u.edition.Str());
  EXPECT_EQ("kv", u.gameName.Str());
  EXPECT_EQ("game.exe", u.executeOption.value_or(""));
  EXPECT_FALSE(u.installFile.has_value());
  EXPECT_EQ("g2.log", u.gameLogFile.Str());
  EXPECT_EQ("http://b/x?", u.bugReportAddress.Str());
  EXPECT_EQ("id24", u.installationId.value_or(""));
  ASSERT_EQ(2u, u.modules.size());
  EXPECT_EQ("a", u.modules[0].Str());
  EXPECT_EQ("b", u.modules[1].Str());
  EXPECT_TRUE(u.testStage);
  EXPECT_TRUE(u.useLocal);
  EXPECT_EQ("v.txt", u.localVersionFile.value_or(""));
  EXPECT_TRUE(u.noHash);
  EXPECT_EQ("up.exe", u.updaterName.value_or(""));
  EXPECT_EQ("scene/", u.sceneFolder.Str());
  EXPECT_TRUE(u.sceneEnabled);
  EXPECT_FALSE(u.hashFile.has_value());

  // The hash option short-circuits everything after the program path.
  TestUpdater h;
  OptionParser p("\"C:\\Games\\up dater\" -language es -hash later");
  ASSERT_TRUE(h.ReadOptions(p));
  EXPECT_EQ("later", h.hashFile.value_or(""));
  EXPECT_TRUE(h.language.IsEmpty());
  EXPECT_EQ("C:\\Games\\up dater", h.programPath.value_or(""));
}

TEST(ReadOptionsTest, InstallCheckAndDefaults) {
  WorkingFolder folder;
  TestUpdater install;
  OptionParser p("updater -language de -edition e -game g -install p.gar -installation id -module m");
  ASSERT_TRUE(install.ReadOptions(p));
  EXPECT_EQ("p.gar", install.installFile.value_or(""));
  EXPECT_FALSE(install.installationId.has_value());  // not read in installation mode
  EXPECT_TRUE(install.modules.empty());
  EXPECT_EQ("game.log", install.gameLogFile.Str());
  EXPECT_EQ("quib/", install.sceneFolder.Str());
  EXPECT_FALSE(install.testStage);

  TestUpdater checked;
  OptionParser c("updater -language de -edition e -game g -check 1 -execute x -install p -module m");
  ASSERT_TRUE(checked.ReadOptions(c));
  EXPECT_FALSE(checked.executeOption.has_value());
  EXPECT_FALSE(checked.installFile.has_value());
  ASSERT_EQ(1u, checked.modules.size());
  EXPECT_NE(std::string::npos, folder.dir()
                                   .Read("updater.log")
                                   .find("|ERROR: commandline option \"check\" does not exist anymore!\r\n"));
}

TEST(ReadOptionsTest, ReleaseToolOptions) {
  WorkingFolder folder;
  const std::string tools =
      "updater -language de -edition e -game g -release 1 -old_version ov -old_hashes oh -new_version nv "
      "-new_hashes nh -source src -target tgt\\ -tag v2 -url http://u -platform pc";
  TestUpdater u;
  OptionParser p((tools + " -module m1 -module m2 -installation id").c_str());
  ASSERT_TRUE(u.ReadOptions(p));
  EXPECT_TRUE(u.releaseMode);
  EXPECT_EQ("ov", u.tool.oldVersion.value_or(""));
  EXPECT_EQ("oh", u.tool.oldHashes.value_or(""));
  EXPECT_EQ("nv", u.tool.newVersion.value_or(""));
  EXPECT_EQ("nh", u.tool.newHashes.value_or(""));
  EXPECT_EQ("src/", u.tool.source.value_or(""));
  EXPECT_EQ("tgt\\", u.tool.target.value_or(""));
  EXPECT_EQ("v2", u.tool.tag.value_or(""));
  EXPECT_EQ("http://u", u.tool.url.value_or(""));
  EXPECT_EQ("pc", u.tool.platform.value_or(""));
  ASSERT_EQ(1u, u.modules.size());  // the first module only
  EXPECT_EQ("m1", u.modules[0].Str());
  EXPECT_FALSE(u.installationId.has_value());

  TestUpdater slash;
  OptionParser s(
      "updater -language de -edition e -game g -release 1 -old_version ov -old_hashes oh "
      "-new_version nv -new_hashes nh -source src/ -target t -tag v -url u -platform pc");
  ASSERT_TRUE(slash.ReadOptions(s));
  EXPECT_EQ("src/", slash.tool.source.value_or(""));
  EXPECT_EQ("t/", slash.tool.target.value_or(""));

  TestUpdater missing;
  OptionParser m("updater -language de -edition e -game g -release 1 -old_version ov");
  EXPECT_FALSE(missing.ReadOptions(m));
}

TEST(InstallationIdTest, IsPaddedBase64OfSixteenBytes) {
  const std::string id = GenerateInstallationId();
  ASSERT_EQ(24u, id.size());
  EXPECT_EQ("==", id.substr(22));
  EXPECT_EQ(std::string::npos, id.substr(0, 22).find_first_not_of(
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
      << id;
}

}  // namespace
}  // namespace korvalume
