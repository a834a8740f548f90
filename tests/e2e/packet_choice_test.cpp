// Which packets a fresh or an old game folder downloads: the newest release's own when they weigh
// less than the patches since the installed release, else the patches. Releases built by
// updater-publish release, served on a loopback port, installed by the real updater.
#include <gtest/gtest.h>
#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_updater.h"
#include "support/fixture_server.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "updatedata/hashes.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using testing::BuiltProgram;
using testing::Noise;
using testing::Reply;
using testing::ShellQuote;
using testing::TempDir;
using Tree = std::map<std::string, std::string>;

using testing::ReadAll;
using testing::WriteAll;

std::string DigestText(const std::string& bytes) {
  return Sha256Text(BufferSha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The digests of a folder's game files as they lie on disk: everything but the configuration and
// the updater's own log, record and caches at its top.
Tree GameFiles(const fs::path& folder) {
  Tree files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), folder).generic_string();
    if (name == "config.bin" || name.starts_with("updater.") || name.starts_with("watchdog.")) continue;
    files[name] = DigestText(ReadAll(entry.path()));
  }
  return files;
}

// The digests of a release tree's files as the game folder holds them once installed.
Tree InstalledForm(const Tree& tree) {
  Tree files;
  for (const auto& [name, content] : tree) {
    std::vector<uint8_t> bytes(content.begin(), content.end());
    if (IsScrambledName(name)) Scramble(name, bytes);
    files[name] = DigestText(std::string(bytes.begin(), bytes.end()));
  }
  return files;
}

struct Served {
  std::string path;
  size_t bytes;
};

// Each case installs release `from` first (0: none), then the last release.
struct Case {
  const char* id;
  std::vector<Tree> releases;
  int from;
  std::string module;
  std::vector<std::string> packets;  // of the last run, in order
  bool newest;                       // the newest release's packets instead of the patches
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.id; }

std::vector<Case> Cases() {
  const std::string big1 = Noise(64 << 10, 1), big2 = Noise(64 << 10, 2), big3 = Noise(64 << 10, 3);
  return {
      // A fresh folder, and a release that changed the big file and dropped one.
      {"FreshFolder",
       {{{"big.dat", big1},
         {"readme.txt", "one"},
         {"data/level.map", "meadow"},
         {"old/dropped.txt", "only in one"}},
        {{"big.dat", big2}, {"readme.txt", "two"}, {"data/level.map", "meadow"}, {"new/extra.txt", "new"}}},
       0,
       "",
       {"/p/r2/g_patch_pc.gar", "/p/r2/g_install_pc_01.gar"},
       true},
      // An old folder, small patches beside a big unchanged file that the newest release's
      // install packet would bring again.
      {"SmallPatches",
       {{{"big.dat", big1}, {"small.txt", "s1"}, {"t.txt", "t1"}},
        {{"big.dat", big1}, {"small.txt", "s2"}, {"t.txt", "t1"}},
        {{"big.dat", big1}, {"small.txt", "s2"}, {"t.txt", "t3"}}},
       1,
       "",
       {"/p/r2/g_patch_pc.gar", "/p/r3/g_patch_pc.gar"},
       false},
      // An old folder of a module, whose big file changed twice since.
      {"OldFolderOfAModule",
       {{{"big.dat", big1}, {"s.txt", "s"}},
        {{"big.dat", big2}, {"s.txt", "s"}},
        {{"big.dat", big3}, {"s.txt", "s"}}},
       1,
       "hd",
       {"/p/r3/g_hd_patch_pc.gar"},
       true},
  };
}

class PacketChoiceTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    keys = new TempDir();
    ASSERT_EQ(0, std::system((testing::StartCommand(BuiltProgram("updater-publish")) + " keygen " +
                              ShellQuote(keys->Path("key")) + " >/dev/null")
                                 .c_str()));
    publicKey = keys->Read("key.pub");
    while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == '\r')) publicKey.pop_back();
  }
  static void TearDownTestSuite() { delete keys; }

  void SetUp() override {
    ASSERT_TRUE(server.Listening());
    server.SetHandler([this](const testing::ReceivedRequest& request) {
      const std::lock_guard<std::mutex> lock(mutex);
      const fs::path file = served / request.path.substr(1);
      if (request.path.find("..") != std::string::npos || !fs::is_regular_file(file))
        return Reply::NotFound();
      const std::string body = ReadAll(file);
      answered.push_back({request.path, body.size()});
      return Reply::WithLength(body);
    });
  }

  fs::path Site(int k) const { return dir.Root() / ("site" + std::to_string(k)); }

  // Releases 1 ... N of the trees, each into a site folder of its own that holds the whole chain.
  void Publish(const std::vector<Tree>& releases, const std::string& module) {
    for (size_t i = 0; i < releases.size(); ++i) {
      const std::string k = std::to_string(i + 1);
      for (const auto& [name, content] : releases[i]) WriteAll(dir.Root() / ("r" + k) / name, content);
      std::vector<std::string> args{"release",
                                    keys->Path("key"),
                                    dir.Path("r" + k),
                                    i == 0 ? "-" : Site(static_cast<int>(i)).string(),
                                    Site(static_cast<int>(i + 1)).string(),
                                    "--game",
                                    "g",
                                    "--edition",
                                    "e",
                                    "--platform",
                                    "pc",
                                    "--url",
                                    server.Address() + "/p/r" + k};
      if (i == 0)
        args.insert(args.end(), {"--updater", BuiltProgram("updater"), server.Address() + "/bin/updater"});
      if (!module.empty()) args.insert(args.end(), {"--module", module});
      std::string command = testing::StartCommand(BuiltProgram("updater-publish"));
      for (const std::string& arg : args) command += " " + ShellQuote(arg);
      ASSERT_EQ(0, std::system((command + " >/dev/null").c_str())) << "release " << k;
    }
  }

  // A game folder with only its configuration.
  void NewGame(const TempDir& game, const std::string& module) {
    game.Write("plain.cfg", "-language en\n-edition e\n-game g\n-execute " + testing::NoOpGame() + "\n" +
                                (module.empty() ? "" : "-module " + module + "\n"));
    EXPECT_EQ(0,
              std::system((testing::StartCommand(BuiltProgram("updater-publish")) + " scramble config.bin " +
                           ShellQuote(game.Path("plain.cfg")) + " " + ShellQuote(game.Path("config.bin")))
                              .c_str()));
    fs::remove(game.Root() / "plain.cfg");
  }

  // Runs the updater in the folder against release k's site; what the server answered meanwhile.
  testing::UpdaterRun Update(const TempDir& game, int k, std::vector<Served>* answers = nullptr) {
    size_t before = 0;
    const size_t askedBefore = server.Requests().size();
    {
      const std::lock_guard<std::mutex> lock(mutex);
      served = Site(k);
      before = answered.size();
    }
    testing::UpdaterRun run =
        testing::RunUpdater(game, {},
                            "KORVALUME_UPDATE_SERVER=" + server.Address() +
                                " KORVALUME_PUBLIC_KEY=" + ShellQuote(publicKey) + " KORVALUME_PLATFORM=pc");
    EXPECT_EQ(0, run.exitCode) << run.out << run.err << run.log;
    if (!answers) return run;
    // Packets download several at once, so the handler sees them in the order their workers
    // happen to run; the order asked for is that of the server's connections.
    const std::vector<testing::ReceivedRequest> asked = server.Requests();
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<Served> found(answered.begin() + static_cast<std::ptrdiff_t>(before), answered.end());
    answers->clear();
    for (size_t i = askedBefore; i < asked.size(); ++i) {
      const auto match = std::find_if(found.begin(), found.end(),
                                      [&](const Served& answer) { return answer.path == asked[i].path; });
      if (match == found.end()) continue;
      answers->push_back(*match);
      found.erase(match);
    }
    return run;
  }

  size_t SizeOn(int k, const std::string& path) const { return fs::file_size(Site(k) / path.substr(1)); }

  static TempDir* keys;
  static std::string publicKey;
  TempDir dir;
  // Declared before the server, so they outlive the connections it still serves while it stops.
  std::mutex mutex;
  fs::path served;
  std::vector<Served> answered;
  testing::FixtureServer server;
};

TempDir* PacketChoiceTest::keys = nullptr;
std::string PacketChoiceTest::publicKey;

std::vector<std::string> Packets(const std::vector<Served>& answers) {
  std::vector<std::string> paths;
  for (const Served& answer : answers) {
    if (answer.path.ends_with(".gar")) paths.push_back(answer.path);
  }
  return paths;
}

// The packets that come, their bytes, the log line that tells the choice, and a folder the same
// as the patches leave, one release after the other, with what older releases dropped removed.
TEST_P(PacketChoiceTest, LighterWayIsTakenAndLeavesTheSameFolder) {
  const Case& c = GetParam();
  Publish(c.releases, c.module);
  const int last = static_cast<int>(c.releases.size());
  TempDir game;
  NewGame(game, c.module);
  if (c.from > 0) Update(game, c.from);
  std::vector<Served> answers;
  const testing::UpdaterRun run = Update(game, last, &answers);
  EXPECT_EQ(c.packets, Packets(answers)) << run.log;
  size_t bytes = 0;
  for (const Served& answer : answers) bytes += answer.path.ends_with(".gar") ? answer.bytes : 0;
  size_t expected = 0;
  for (const std::string& packet : c.packets) expected += SizeOn(last, packet);
  EXPECT_EQ(expected, bytes);
  size_t chain = 0;
  for (int k = c.from + 1; k <= last; ++k) {
    chain += SizeOn(
        last, "/p/r" + std::to_string(k) + "/g_" + (c.module.empty() ? "" : c.module + "_") + "patch_pc.gar");
  }
  const std::string line = "packets of version " + std::to_string(last) +
                           " instead of the patches since version " + std::to_string(c.from) + ": " +
                           std::to_string(bytes) + " bytes instead of " + std::to_string(chain);
  EXPECT_EQ(c.newest, testing::HasLogLine(run, line)) << line << "\n" << run.log;
  if (c.newest) {
    EXPECT_LT(bytes * 3, chain * 2);
    // Told once the walk has reached the installed version, before the first packet.
    const size_t told = run.log.find("|" + line);
    EXPECT_LT(run.log.find("|version " + std::to_string(c.from) + "\r\n"), told);
    EXPECT_LT(told, run.log.find("|download " + server.Address() + "/p/"));
  } else {
    EXPECT_EQ(std::string::npos, run.log.find("instead of the patches")) << run.log;
  }
  EXPECT_EQ(InstalledForm(c.releases.back()), GameFiles(game.Root()));

  if (c.newest) {
    // The patches, one release at a time, leave the same folder.
    TempDir stepped;
    NewGame(stepped, c.module);
    for (int k = 1; k <= last; ++k) {
      const testing::UpdaterRun step = Update(stepped, k);
      EXPECT_EQ(std::string::npos, step.log.find("instead of the patches")) << k << "\n" << step.log;
    }
    EXPECT_EQ(GameFiles(stepped.Root()), GameFiles(game.Root()));
  }

  if (c.from == 0) {
    // The record says the newest release is installed: the next start fetches no packet.
    std::vector<Served> again;
    Update(game, last, &again);
    EXPECT_EQ(std::vector<std::string>{}, Packets(again));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ("/g/pc/live/e/_main.txt.bin", again.front().path);
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, PacketChoiceTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
}  // namespace korvalume
