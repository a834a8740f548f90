// updater-publish release and verify end to end: releases built by the command, served from its
// folder, a fresh game folder brought to the newest by the real updater, and published faults
// that verify must find.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_updater.h"
#include "support/fixture_server.h"
#include "support/temp_dir.h"
#include "updatedata/hashes.h"
#include "updatedata/packed_blob.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using testing::BuiltProgram;
using testing::FixtureServer;
using testing::Reply;
using testing::ShellQuote;
using testing::TempDir;

const std::string kVersions = "g/pc/live/e/";

// Every path the tool is given lies below a folder named beyond ASCII, as a publisher's home or
// project folder may be: the key, the trees, the updater program and every OUT.
const std::string kKeyFolder = "cl\xC3\xA9s/";
const std::string kWorkFolder =
    "donn\xC3\xA9"
    "es";

using testing::ReadAll;
using testing::WriteAll;

// Two releases of a small game: a changed, an unchanged, a new and a dropped file, a file of a
// scrambled kind, nested folders and a name beyond ASCII.
const std::map<std::string, std::string> kTrees[2] = {
    {{"VERSION", "1"},
     {"readme.txt", "release one"},
     {"data/level1.map", "meadow"},
     {"data/settings.ini", "volume=3"},
     {"B\xC3\xBC"
      "cher/stra\xC3\x9F"
      "e.txt",
      "unchanged"},
     {"dropped.txt", "only in one"}},
    {{"VERSION", "2"},
     {"readme.txt", "release two"},
     {"data/level1.map", "meadow"},
     {"data/settings.ini", "volume=7"},
     {"B\xC3\xBC"
      "cher/stra\xC3\x9F"
      "e.txt",
      "unchanged"},
     {"data/deep/level2.map", "forest"}},
};

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class ReleaseCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new TempDir();
    fs::create_directories(keys->Root() / kKeyFolder);
    ASSERT_EQ(0, std::system((testing::StartCommand(BuiltProgram("updater-publish")) + " keygen " +
                              ShellQuote(keys->Path(kKeyFolder + "key")) + " >/dev/null && " +
                              testing::StartCommand(BuiltProgram("updater-publish")) + " keygen " +
                              ShellQuote(keys->Path(kKeyFolder + "other")) + " >/dev/null")
                                 .c_str()));
  }
  static void TearDownTestSuite() { delete keys; }

  void SetUp() override {
    ASSERT_TRUE(server.Listening());
    for (int k = 0; k < 2; ++k) {
      for (const auto& [name, content] : kTrees[k])
        WriteAll(Base() / ("r" + std::to_string(k + 1)) / name, content);
    }
    // The server's root is whichever folder the test serves at the moment.
    server.SetHandler([this](const testing::ReceivedRequest& request) {
      const std::lock_guard<std::mutex> lock(servedMutex);
      const fs::path file = served / request.path.substr(1);
      if (request.path.find("..") != std::string::npos || !fs::is_regular_file(file))
        return Reply::NotFound();
      return Reply::WithLength(ReadAll(file));
    });
  }

  void Serve(const fs::path& folder) {
    const std::lock_guard<std::mutex> lock(servedMutex);
    served = folder;
  }

  RunResult Publish(const std::vector<std::string>& args) {
    std::string command = testing::StartCommand(BuiltProgram("updater-publish"));
    for (const std::string& arg : args) command += " " + ShellQuote(arg);
    command += " >" + ShellQuote(outputs.Path("stdout")) + " 2>" + ShellQuote(outputs.Path("stderr"));
    const int status = std::system(command.c_str());
    RunResult result;
    result.exitCode = status == -1 ? -1 : (status >> 8) & 0xFF;
    result.out = testing::ProgramOutput(outputs.Read("stdout"));
    result.err = testing::ProgramOutput(outputs.Read("stderr"));
    return result;
  }

  // Release k (1 or 2) of the trees from `previous` ("-" for the first) into `out`.
  RunResult Release(int k, const std::string& previous, const fs::path& out,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"release",
                                  keys->Path(kKeyFolder + "key"),
                                  BasePath("r" + std::to_string(k)),
                                  previous,
                                  out.string(),
                                  "--game",
                                  "g",
                                  "--edition",
                                  "e",
                                  "--platform",
                                  "pc",
                                  "--url",
                                  Address() + "/p/r" + std::to_string(k)};
    if (k == 1 && previous == "-")
      extra.insert(extra.end(), {"--updater", BuiltProgram("updater"), Address() + "/bin/updater"});
    args.insert(args.end(), extra.begin(), extra.end());
    return Publish(args);
  }

  RunResult Verify(const std::string& where) {
    return Publish({"verify", keys->Path(kKeyFolder + "key.pub"), where, "--game", "g", "--edition", "e",
                    "--platform", "pc"});
  }

  std::string Address() const { return server.Address(); }
  fs::path Base() const { return dir.Root() / kWorkFolder; }
  std::string BasePath(const std::string& relative) const { return dir.Path(kWorkFolder + "/" + relative); }

  static TempDir* keys;
  TempDir dir;
  TempDir outputs;
  // Declared before the server, so they outlive the connections it still serves while it stops.
  std::mutex servedMutex;
  fs::path served;
  FixtureServer server;
};

TempDir* ReleaseCommandTest::keys = nullptr;

bool HasLineStartingWith(const std::string& text, const std::string& start) {
  return text.starts_with(start) || text.find("\n" + start) != std::string::npos;
}

// Where each text stands in `text`; npos for a missing one.
std::vector<size_t> Positions(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<size_t> positions;
  for (const std::string& part : parts) positions.push_back(text.find(part));
  return positions;
}

TEST_F(ReleaseCommandTest, TwoReleasesServedFromTheirFolderBringAFreshGameToTheSecond) {
  const fs::path first = Base() / "site1", second = Base() / "site2";
  RunResult run = Release(1, "-", first);
  ASSERT_EQ(0, run.exitCode) << run.err;
  run = Release(2, first.string(), second);
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  // Only what the release adds is to be uploaded, the newest version file last.
  const std::vector<size_t> order = Positions(
      run.out, {"p/r2/g_patch_pc.gar", "p/r2/g_install_pc_01.gar", kVersions + "v2.manifest.bin",
                kVersions + "v2.txt.bin", kVersions + "_main.manifest.bin", kVersions + "_main.txt.bin"});
  for (size_t i = 0; i < order.size(); ++i) ASSERT_NE(std::string::npos, order[i]) << i << "\n" << run.out;
  EXPECT_LT(std::max(order[0], order[1]), order[2]) << run.out;
  EXPECT_LT(order[2], order[3]) << run.out;
  EXPECT_LT(order[3], order[4]) << run.out;
  EXPECT_LT(order[4], order[5]) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("p/r1/")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find(".release/")) << run.out;
  // The second release's folder holds the whole chain; the first's is left as it was.
  EXPECT_TRUE(fs::exists(second / "p/r1/g_patch_pc.gar"));
  EXPECT_TRUE(fs::exists(second / kVersions / "v0.txt.bin"));
  EXPECT_FALSE(fs::exists(first / kVersions / "v2.txt.bin"));
  EXPECT_FALSE(fs::exists(second / ".release/work"));

  Serve(second);
  TempDir game;
  game.Write("plain.cfg", "-language en\n-edition e\n-game g\n-execute " + testing::NoOpGame() + "\n");
  ASSERT_EQ(0, Publish({"scramble", "config.bin", game.Path("plain.cfg"), game.Path("config.bin")}).exitCode);
  fs::remove(game.Root() / "plain.cfg");
  std::string publicKey = keys->Read(kKeyFolder + "key.pub");
  while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == '\r')) publicKey.pop_back();
  const testing::UpdaterRun update =
      testing::RunUpdater(game, {},
                          "KORVALUME_UPDATE_SERVER=" + Address() +
                              " KORVALUME_PUBLIC_KEY=" + ShellQuote(publicKey) + " KORVALUME_PLATFORM=pc");
  ASSERT_EQ(0, update.exitCode) << update.out << update.err << update.log;
  EXPECT_NE(std::string::npos, update.out.find("set versionhash 2.g\n")) << update.out;
  for (const auto& [name, content] : kTrees[1]) {
    const std::optional<Sha256Digest> expected = InstalledFormSha256(BasePath("r2/" + name), name);
    ASSERT_TRUE(expected.has_value()) << name;
    EXPECT_EQ(expected, FileSha256(game.Path(name))) << name;
  }

  for (const std::string& where : {first.string(), second.string(), "http://" + Address()}) {
    const RunResult check = Verify(where);
    EXPECT_EQ(0, check.exitCode) << where << "\n" << check.out << check.err;
    const std::string expected =
        where == first.string() ? "verified: update 1 of g/pc/live/e" : "verified: update 2 of g/pc/live/e";
    EXPECT_NE(std::string::npos, check.out.find(expected)) << where << "\n" << check.out;
  }
}

// A first release of a game too big for one compressor's pace: its one patch packet, compressed
// block by block on every core, is still one bzip2 stream that the system's tool takes whole, and
// a fresh updater installs it.
TEST_F(ReleaseCommandTest, ABigPatchPacketIsOneStreamForTheSystemToolAndTheUpdater) {
  std::mt19937 rng(21);
  std::string big;
  while (big.size() < (size_t{10} << 20)) big += "vertex " + std::to_string(rng() % 1000) + " ";
  for (int i = 0; i < (2 << 20); ++i) big.push_back(static_cast<char>(rng()));
  const fs::path tree = Base() / "big";
  WriteAll(tree / "VERSION", "1");
  WriteAll(tree / "data/world", big);  // no extension: it lies plain on disk
  const fs::path site = Base() / "site";
  std::vector<std::string> args{"release",
                                keys->Path(kKeyFolder + "key"),
                                tree.string(),
                                "-",
                                site.string(),
                                "--game",
                                "g",
                                "--edition",
                                "e",
                                "--platform",
                                "pc",
                                "--url",
                                Address() + "/p/r1",
                                "--updater",
                                BuiltProgram("updater"),
                                Address() + "/bin/updater"};
  const RunResult run = Publish(args);
  ASSERT_EQ(0, run.exitCode) << run.err;
  ASSERT_EQ(1, std::distance(fs::directory_iterator(site / "p/r1"), fs::directory_iterator())) << run.out;

  // Descrambled with its name, the packet is its unpacked size and one stream of that size.
  std::string packet = ReadAll(site / "p/r1/g_patch_pc.gar");
  Scramble("g_patch_pc.gar", reinterpret_cast<uint8_t*>(packet.data()), packet.size());
  const uint32_t declared = static_cast<uint8_t>(packet[0]) | static_cast<uint8_t>(packet[1]) << 8 |
                            static_cast<uint8_t>(packet[2]) << 16 |
                            uint32_t{static_cast<uint8_t>(packet[3])} << 24;
  WriteAll(outputs.Root() / "packet.bz2", packet.substr(4));
  const std::string stream = ShellQuote(outputs.Path("packet.bz2"));
  ASSERT_EQ(0, std::system(("bzip2 -t " + stream).c_str()));
  ASSERT_EQ(0, std::system(("bunzip2 -c " + stream + " > " + ShellQuote(outputs.Path("content"))).c_str()));
  const std::string content = outputs.Read("content");
  EXPECT_EQ(content.size(), declared);
  // The file's bytes close the content, as the last file of the packet's list.
  ASSERT_GE(content.size(), big.size());
  EXPECT_TRUE(content.compare(content.size() - big.size(), big.size(), big) == 0);
  // A reader that stops after the first stream gets all of it.
  std::string first(declared, '\0');
  size_t produced = 0;
  EXPECT_EQ(0, DecompressBuffer(reinterpret_cast<const uint8_t*>(packet.data() + 4), packet.size() - 4,
                                reinterpret_cast<uint8_t*>(first.data()), first.size(), produced));
  EXPECT_EQ(produced, declared);
  EXPECT_TRUE(first == content);

  Serve(site);
  TempDir game;
  game.Write("plain.cfg", "-language en\n-edition e\n-game g\n-execute " + testing::NoOpGame() + "\n");
  ASSERT_EQ(0, Publish({"scramble", "config.bin", game.Path("plain.cfg"), game.Path("config.bin")}).exitCode);
  fs::remove(game.Root() / "plain.cfg");
  std::string publicKey = keys->Read(kKeyFolder + "key.pub");
  while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == '\r')) publicKey.pop_back();
  const testing::UpdaterRun update =
      testing::RunUpdater(game, {},
                          "KORVALUME_UPDATE_SERVER=" + Address() +
                              " KORVALUME_PUBLIC_KEY=" + ShellQuote(publicKey) + " KORVALUME_PLATFORM=pc");
  ASSERT_EQ(0, update.exitCode) << update.out << update.err << update.log;
  EXPECT_TRUE(game.Read("data/world") == big);
  EXPECT_EQ(game.Read("VERSION"), "1");
}

// Each fault a publisher can leave on the server, as a fresh player's updater would meet it; each
// is looked for in the folder and through the server.
TEST_F(ReleaseCommandTest, VerifyFindsWhatAFreshPlayerWouldMeet) {
  const fs::path site = Base() / "site";
  ASSERT_EQ(0, Release(1, "-", site).exitCode);
  // The second release also renews the updater.
  WriteAll(Base() / "updater_2", "a renewed updater");
  const RunResult second =
      Release(2, site.string(), site, {"--updater", BasePath("updater_2"), Address() + "/bin/updater_2"});
  ASSERT_EQ(0, second.exitCode) << second.err;
  EXPECT_NE(std::string::npos, second.out.find("bin/updater_2")) << second.out;

  const auto remove = [](const std::string& name) {
    return [name](const fs::path& root) { fs::remove(root / name); };
  };
  struct Case {
    const char* fault;
    std::function<void(const fs::path&)> make;
    std::string expected;  // a line of the output, "" for none
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, ""},
      {"a missing packet", remove("p/r1/g_patch_pc.gar"), Address() + "/p/r1/g_patch_pc.gar: packet missing"},
      {"a corrupted packet",
       [](const fs::path& root) {
         const fs::path packet = root / "p/r2/g_patch_pc.gar";
         std::string bytes = ReadAll(packet);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
         WriteAll(packet, bytes);
       },
       Address() + "/p/r2/g_patch_pc.gar: not as /" + kVersions + "_main.manifest.bin lists it"},
      {"a version file signed with another key",
       [this](const fs::path& root) {
         ASSERT_EQ(0, Publish({"sign", keys->Path(kKeyFolder + "other"),
                               (root / ".release" / kVersions / "v1").string(),
                               (root / kVersions / "v1.txt.bin").string()})
                          .exitCode);
       },
       "/" + kVersions + "v1.txt.bin: not signed with this key"},
      {"a broken chain", remove(kVersions + "v0.txt.bin"), "/" + kVersions + "v0.txt.bin: missing"},
      {"a missing manifest", remove(kVersions + "_main.manifest.bin"),
       "/" + kVersions + "_main.manifest.bin: missing"},
      {"a missing updater", remove("bin/updater_2"), Address() + "/bin/updater_2: the updater"},
  };
  int number = 0;
  for (const Case& c : cases) {
    const fs::path copy = Base() / ("case" + std::to_string(++number));
    fs::copy(site, copy, fs::copy_options::recursive);
    c.make(copy);
    Serve(copy);
    for (const std::string& where : {copy.string(), "http://" + Address()}) {
      const RunResult run = Verify(where);
      if (c.expected.empty()) {
        EXPECT_EQ(0, run.exitCode) << c.fault << " at " << where << "\n" << run.out << run.err;
        EXPECT_NE(std::string::npos, run.out.find("verified: update 2")) << run.out;
        continue;
      }
      EXPECT_EQ(1, run.exitCode) << c.fault << " at " << where << "\n" << run.out << run.err;
      EXPECT_TRUE(HasLineStartingWith(run.out, c.expected)) << c.fault << " at " << where << "\n" << run.out;
      EXPECT_NE(std::string::npos, run.out.find(" found\n")) << run.out;
    }
  }
}

// What would leave players without their packets or updater is refused before OUT changes.
TEST_F(ReleaseCommandTest, ReleaseRefusesWhatWouldBreakTheChain) {
  const fs::path site = Base() / "site";
  RunResult run =
      Publish({"release", keys->Path(kKeyFolder + "key"), BasePath("r1"), "-", site.string(), "--game", "g",
               "--edition", "e", "--platform", "pc", "--url", Address() + "/p/r1"});
  EXPECT_EQ(1, run.exitCode);
  EXPECT_NE(std::string::npos, run.err.find("needs --updater FILE URL")) << run.err;
  EXPECT_FALSE(fs::exists(site));

  ASSERT_EQ(0, Release(1, "-", site).exitCode);
  const auto listing = [](const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file())
        files[fs::relative(entry.path(), root).generic_string()] = ReadAll(entry.path());
    }
    return files;
  };
  const std::map<std::string, std::string> before = listing(site);
  // The second release's packets under the first's address would take the first's names.
  run = Publish({"release", keys->Path(kKeyFolder + "key"), BasePath("r2"), site.string(), site.string(),
                 "--game", "g", "--edition", "e", "--platform", "pc", "--url", Address() + "/p/r1"});
  EXPECT_EQ(1, run.exitCode);
  EXPECT_NE(std::string::npos, run.err.find("a --url folder of its own")) << run.err;
  // A third folder that is neither PREVIOUS nor empty, and the first release into a folder that
  // has one already.
  WriteAll(Base() / "busy/file", "x");
  EXPECT_EQ(1, Release(2, site.string(), Base() / "busy").exitCode);
  EXPECT_EQ(1, Release(1, "-", site).exitCode);
  EXPECT_EQ(before, listing(site));
  EXPECT_EQ(0, Verify(site.string()).exitCode);

  for (const auto& [command, options] : std::map<std::string, std::vector<std::string>>{
           {"release", {"--game", "--edition", "--platform", "--url", "--updater", "--module", "--tag"}},
           {"verify", {"--game", "--edition", "--platform", "--module"}}}) {
    const RunResult help = Publish({command, "--help"});
    EXPECT_EQ(0, help.exitCode) << command;
    for (const std::string& option : options) {
      EXPECT_NE(std::string::npos, help.out.find(option + " ")) << command << " " << option << "\n"
                                                                << help.out;
    }
  }
}

}  // namespace
}  // namespace korvalume
