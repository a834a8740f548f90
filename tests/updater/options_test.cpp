// The effective options from config.bin and the command line, and ReadOptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/option_parser.h"
#include "updatedata/scramble.h"
#include "updater/updater_config.h"
#include "updater/updater_test_support.h"

namespace korvalume {
namespace {

using testing::WorkingFolder;

std::string ReadConfig(const std::string& path) {
  auto bytes = ReadScrambledFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

void WriteConfig(const std::string& path, const std::string& text) {
  ASSERT_TRUE(WriteScrambledFile(std::vector<uint8_t>(text.begin(), text.end()), path));
}

std::string Raw(const OptionParser& parser) { return parser.RawText() ? parser.RawText() : "<none>"; }

// The effective options of a command line for the program "updater".
std::unique_ptr<OptionParser> AssembleFor(const std::string& commandLine, UpdaterConfig& config) {
  OptionParser c(commandLine.c_str());
  config.programPath = "updater";
  return AssembleOptions(c, config);
}

class AssembleOptionsTest : public ::testing::Test {
 protected:
  bool Assemble(const std::string& commandLine) {
    options = AssembleFor(commandLine, updaterConfig);
    return options != nullptr;
  }
  WorkingFolder folder;
  UpdaterConfig updaterConfig;
  std::unique_ptr<OptionParser> options;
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
  const std::string raw = Raw(*options);
  ASSERT_EQ(expectedStart, raw.substr(0, expectedStart.size()));
  const std::string id = raw.substr(expectedStart.size());
  EXPECT_EQ(24u, id.size()) << id;
  EXPECT_EQ(config + "\n-installation " + id, ReadConfig("config.bin"));

  FrameworkString value;
  EXPECT_GT(options->GetValue("language", value), 0);
  EXPECT_EQ("de", value.Str());  // the configuration wins over the allowed flag
  EXPECT_GT(options->GetValue("nick", value), 0);
  EXPECT_EQ("John Smith", value.Str());
  EXPECT_EQ(0, options->GetValue("edition", value));

  // A second run finds the id and leaves the file alone.
  UpdaterConfig secondConfig;
  const auto second = AssembleFor("updater", secondConfig);
  ASSERT_TRUE(second);
  EXPECT_EQ(config + "\n-installation " + id, ReadConfig("config.bin"));
  EXPECT_EQ("\"updater\"\n" + config + "\n-installation " + id + "\n-quibpath\nquib/", Raw(*second));
}

// A quote in a passed-through value could close the quoting and smuggle in options the
// configuration does not allow.
TEST_F(AssembleOptionsTest, RefusesFlagValuesWithQuotes) {
  WriteConfig("config.bin", "-installation x -allowedgameflags nick");
  ASSERT_TRUE(Assemble("updater -nick \"a\"\" -nohash 1 \""));
  EXPECT_EQ("\"updater\"\n-installation x -allowedgameflags nick\n-quibpath\nquib/", Raw(*options));
  EXPECT_FALSE(options->IsSet("nohash"));
}

TEST_F(AssembleOptionsTest, ConfigPathOptionAndCheck) {
  WriteConfig("other.bin", "-installation y");
  ASSERT_TRUE(Assemble("updater -config other.bin"));
  EXPECT_EQ("other.bin", updaterConfig.configPath.Str());
  EXPECT_EQ("\"updater\"\n-installation y\n-quibpath\nquib/", Raw(*options));

  // "check" on the command line makes the command line the options, config or not.
  UpdaterConfig checkedConfig;
  const auto checked = AssembleFor("updater -config other.bin -check 0 -game g", checkedConfig);
  ASSERT_TRUE(checked);
  EXPECT_EQ("updater -config other.bin -check 0 -game g", Raw(*checked));
}

// Any readable file can be named with "-config"; only one below the working folder gets the
// installation id appended.
TEST_F(AssembleOptionsTest, WritesTheIdBackOnlyBelowTheWorkingFolder) {
  testing::TempDir elsewhere;
  const std::string outside = elsewhere.Path("config.bin");
  const std::string climbing = "../" + elsewhere.Root().filename().string() + "/climb.bin";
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
    UpdaterConfig caseConfig;
    const auto assembled = AssembleFor("updater -config " + c.path, caseConfig);
    ASSERT_TRUE(assembled) << c.path;
    FrameworkString id;
    EXPECT_GT(assembled->GetValue("installation", id), 0) << c.path;
    const std::string stored = ReadConfig(c.path);
    EXPECT_EQ(c.written ? c.text + "\n-installation " + id.Str() : c.text, stored) << c.path;
  }
}

TEST_F(AssembleOptionsTest, UnreadableConfiguration) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Assemble("updater -game g"));
  EXPECT_EQ("bad config file", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(nullptr, options);
  EXPECT_NE(std::string::npos, folder.Dir().Read("updater.log").find("|bad config file\r\n"));

  for (const char* line : {"updater -release 1 -tag t", "updater -hash updater"}) {
    UpdaterConfig toolConfig;
    const auto tool = AssembleFor(line, toolConfig);
    ASSERT_TRUE(tool) << line;
    EXPECT_EQ(line, Raw(*tool));
  }
  EXPECT_NE(std::string::npos, folder.Dir().Read("updater.log").find("|bad config file ignored.\r\n"));
  EXPECT_FALSE(folder.Dir().Exists("config.bin"));
}

// The configuration text ends at a NUL, as a file descrambled under the wrong key may hold.
TEST_F(AssembleOptionsTest, GarbageConfigurationParsesWithoutOptions) {
  const std::vector<uint8_t> garbage = {0x9c, 0x00, 0x2d, 0x67, 0x61, 0x6d, 0x65, 0xff, 0x0a};
  folder.Dir().Write("config.bin", garbage);
  ASSERT_TRUE(Assemble("updater"));
  FrameworkString value;
  EXPECT_EQ(0, options->GetValue("game", value));
  EXPECT_FALSE(ReadOptions(*options, updaterConfig));
}

// An id written after a NUL would never be read (a new one every run), and cutting the
// file there could destroy a configuration only read under the wrong key: the file stays.
TEST_F(AssembleOptionsTest, ConfigurationWithANulIsNotWrittenBack) {
  const std::vector<uint8_t> stored = [] {
    std::vector<uint8_t> bytes = {'-', 'g', 'a', 'm', 'e', ' ', 'g', 0x00, 'x', 'y'};
    Scramble("config.bin", bytes);
    return bytes;
  }();
  folder.Dir().Write("config.bin", stored);
  ASSERT_TRUE(Assemble("updater"));
  FrameworkString id;
  EXPECT_GT(options->GetValue("installation", id), 0);
  EXPECT_EQ(std::string(stored.begin(), stored.end()), folder.Dir().Read("config.bin"));
  EXPECT_NE(std::string::npos,
            folder.Dir().Read("updater.log").find("installation id not saved: config.bin"));
}

// The log text written since the last call.
std::string NewLogText(const WorkingFolder& folder, size_t& seen) {
  const std::string log = folder.Dir().Exists("updater.log") ? folder.Dir().Read("updater.log") : "";
  const std::string added = log.substr(std::min(seen, log.size()));
  seen = log.size();
  return added;
}

// Each required option, missing in turn, stops the reading at its place and is named in the
// log; otherwise the options decide the mode once, "execute" or "check" outranking a one-shot
// option that then only ends the run early.
TEST(ReadOptionsTest, RequiredOptionsAndTheMode) {
  WorkingFolder folder;
  const std::string base = "updater -language de -edition e -game g";
  const struct {
    std::string text;
    const char* missing;  // the log line of a failed read, null when the read succeeds
    RunMode mode;
  } cases[] = {
      {"", "missing program path", RunMode::Update},
      {"updater -edition e -game g -execute x", "missing option -language", RunMode::Update},
      {"updater -language de -game g -execute x", "missing option -edition", RunMode::Update},
      {"updater -language de -edition e -execute x", "missing option -game", RunMode::Update},
      {base, "missing option: one of -execute, -install or -release", RunMode::Update},
      {base + " -install", "missing option: one of -execute, -install or -release", RunMode::Update},
      {base + " -release 1 -old_version ov", "missing option -old_hashes", RunMode::Update},
      {base + " -execute x", nullptr, RunMode::Update},
      {base + " -check 1", nullptr, RunMode::Update},
      {base + " -install p.gar", nullptr, RunMode::Install},
      {"updater -hash f.exe", nullptr, RunMode::Hash},
      {base + " -execute x -hash f.exe", nullptr, RunMode::Hash},
      {base + " -execute x -install p.gar", nullptr, RunMode::PrepareOnly},
      {base + " -execute x -release 1", nullptr, RunMode::PrepareOnly},
      {base + " -check 1 -install p.gar", nullptr, RunMode::PrepareOnly},
      {base + " -release 0 -install p.gar", nullptr, RunMode::Install},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    UpdaterConfig config;
    OptionParser p(c.text.c_str());
    const bool read = ReadOptions(p, config);
    const std::string logged = NewLogText(folder, seen);
    EXPECT_EQ(c.missing == nullptr, read) << c.text;
    if (c.missing != nullptr) {
      EXPECT_NE(std::string::npos, logged.find("|" + std::string(c.missing) + "\r\n")) << c.text << logged;
    } else {
      EXPECT_EQ(std::string::npos, logged.find("|missing")) << c.text << logged;
      EXPECT_EQ(c.mode, config.mode) << c.text;
    }
  }

  UpdaterConfig partial;
  OptionParser p("updater -language fr -edition e");
  EXPECT_FALSE(ReadOptions(p, partial));
  EXPECT_EQ("fr", partial.language.Str());
  EXPECT_EQ("e", partial.edition.Str());
  EXPECT_EQ("updater", partial.programPath);
}

TEST(ReadOptionsTest, NormalModeFields) {
  WorkingFolder folder;
  UpdaterConfig u;
  u.noHash = true;  // flags never go back to false
  OptionParser q(
      "updater -language es -edition gold -game kv -execute game.exe -install p.gar -gamelogfile g2.log "
      "-bugreport http://b/x? -installation id24 -module a -module b -module a -test 1 -local v.txt "
      "-nohash 0 -updater up.exe -quibpath scene/");
  ASSERT_TRUE(ReadOptions(q, u));
  EXPECT_EQ("es", u.language.Str());
  EXPECT_EQ("gold", u.edition.Str());
  EXPECT_EQ("kv", u.gameName.Str());
  EXPECT_EQ("game.exe", u.executeOption.value_or(""));
  EXPECT_TRUE(u.installFile.empty());
  EXPECT_EQ("g2.log", u.gameLogFile.Str());
  EXPECT_EQ("http://b/x?", u.bugReportAddress.Str());
  EXPECT_EQ("id24", u.installationId.value_or(""));
  ASSERT_EQ(2u, u.modules.size());
  EXPECT_EQ("a", u.modules[0].Str());
  EXPECT_EQ("b", u.modules[1].Str());
  EXPECT_TRUE(u.testStage);
  EXPECT_EQ("v.txt", u.localVersionFile.value_or("<none>"));
  EXPECT_TRUE(u.noHash);
  EXPECT_EQ("up.exe", u.updaterName.value_or(""));
  EXPECT_EQ("scene/", u.sceneFolder.Str());
  EXPECT_TRUE(u.sceneEnabled);
  EXPECT_TRUE(u.hashFile.empty());

  // The hash option short-circuits everything after the program path.
  UpdaterConfig h;
  OptionParser p("\"C:\\Games\\up dater\" -language es -hash later");
  ASSERT_TRUE(ReadOptions(p, h));
  EXPECT_EQ(RunMode::Hash, h.mode);
  EXPECT_EQ("later", h.hashFile);
  EXPECT_TRUE(h.language.IsEmpty());
  EXPECT_EQ("C:\\Games\\up dater", h.programPath);
}

TEST(ReadOptionsTest, InstallCheckAndDefaults) {
  WorkingFolder folder;
  UpdaterConfig install;
  OptionParser p("updater -language de -edition e -game g -install p.gar -installation id -module m");
  ASSERT_TRUE(ReadOptions(p, install));
  EXPECT_EQ("p.gar", install.installFile);
  EXPECT_FALSE(install.installationId.has_value());  // not read in installation mode
  EXPECT_TRUE(install.modules.empty());
  EXPECT_EQ("game.log", install.gameLogFile.Str());
  EXPECT_EQ("quib/", install.sceneFolder.Str());
  EXPECT_FALSE(install.testStage);

  UpdaterConfig checked;
  OptionParser c("updater -language de -edition e -game g -check 1 -execute x -install p -module m");
  ASSERT_TRUE(ReadOptions(c, checked));
  EXPECT_FALSE(checked.executeOption.has_value());
  EXPECT_TRUE(checked.installFile.empty());
  ASSERT_EQ(1u, checked.modules.size());
  EXPECT_NE(std::string::npos, folder.Dir()
                                   .Read("updater.log")
                                   .find("|ERROR: commandline option \"check\" does not exist anymore!\r\n"));
}

TEST(ReadOptionsTest, ReleaseToolOptions) {
  WorkingFolder folder;
  const std::string tools =
      "updater -language de -edition e -game g -release 1 -old_version ov -old_hashes oh -new_version nv "
      "-new_hashes nh -source src -target tgt\\ -tag v2 -url http://u -platform pc";
  UpdaterConfig u;
  OptionParser p((tools + " -module m1 -module m2 -installation id").c_str());
  ASSERT_TRUE(ReadOptions(p, u));
  EXPECT_EQ(RunMode::Release, u.mode);
  EXPECT_EQ("ov", u.release.oldVersion);
  EXPECT_EQ("oh", u.release.oldHashes);
  EXPECT_EQ("nv", u.release.newVersion);
  EXPECT_EQ("nh", u.release.newHashes);
  EXPECT_EQ("src/", u.release.source);
  EXPECT_EQ("tgt\\", u.release.target);
  EXPECT_EQ("v2", u.release.tag);
  EXPECT_EQ("http://u", u.release.url);
  EXPECT_EQ("pc", u.release.platform);
  EXPECT_EQ("m1", u.release.module.value_or(""));  // the first module only
  EXPECT_TRUE(u.modules.empty());
  EXPECT_FALSE(u.installationId.has_value());

  UpdaterConfig slash;
  OptionParser s(
      "updater -language de -edition e -game g -release 1 -old_version ov -old_hashes oh "
      "-new_version nv -new_hashes nh -source src/ -target t -tag v -url u -platform pc");
  ASSERT_TRUE(ReadOptions(s, slash));
  EXPECT_EQ("src/", slash.release.source);
  EXPECT_EQ("t/", slash.release.target);
  EXPECT_FALSE(slash.release.module.has_value());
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
