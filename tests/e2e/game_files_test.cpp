// What the installed game folder holds after an update: programs that start as installed, and
// no file that only an older release had.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/run_updater.h"
#include "support/fixture_server.h"
#include "support/temp_dir.h"
#include "updatedata/manifest.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using testing::BuiltProgram;
using testing::FixtureServer;
using testing::HasLogLine;
using testing::Reply;
using testing::ShellQuote;
using testing::TempDir;

using Tree = std::map<std::string, std::string>;

constexpr const char* kVersionDir = "/g/pc/live/e/";

int Shell(const fs::path& folder, const std::string& command) {
  const int status = std::system(("cd " + ShellQuote(folder.string()) + " && " + command).c_str());
  return status == -1 ? -1 : (status >> 8) & 0xff;
}

// Releases 1 ... N of the given trees made by the release tool and signed (version files and,
// when asked, their manifests) with a key of the test, served by a loopback server.
class Releases {
 public:
  void Init() {
    ASSERT_TRUE(server.Listening());
    ASSERT_EQ(0, Publish("keygen key"));
    publicKey = work.Read("key.pub");
    while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == '\r')) publicKey.pop_back();
  }

  int Publish(const std::string& arguments) {
    return Shell(work.Root(),
                 testing::StartCommand(BuiltProgram("updater-publish")) + " " + arguments + " > /dev/null");
  }

  void Sign(const std::string& plain, const std::string& served) {
    ASSERT_EQ(0, Publish("sign key " + plain + " " + plain + ".bin"));
    server.Serve(kVersionDir + served, Reply::WithLength(work.Read(plain + ".bin")));
  }

  // With `firstIsOrigin`, release 1 (version file and manifest) carries update number 0, so the
  // chain ends there and a folder that matches no release gets the newest one's packets alone.
  void BuildReleases(const std::vector<Tree>& trees, bool manifests, bool firstIsOrigin = false) {
    ASSERT_EQ(0, Publish("first-version " + ShellQuote(BuiltProgram("updater")) + " " + server.Address() +
                         "/bin/updater v0"));
    Sign("v0", "v0.txt.bin");
    for (size_t k = 1; k <= trees.size(); ++k) {
      const std::string n = std::to_string(k), prev = std::to_string(k - 1);
      for (const auto& [name, content] : trees[k - 1]) work.Write("r" + n + "/" + name, content);
      fs::create_directories(work.Root() / ("out" + n));
      const std::string command = testing::StartCommand(BuiltProgram("updater")) +
                                  " -release 1 -language en -edition e -game g -old_version v" + prev +
                                  " -old_hashes h" + prev + " -new_version v" + n + " -new_hashes h" + n +
                                  " -source r" + n + " -target out" + n + " -tag demo -url " +
                                  server.Address() + "/p/r" + n + " -platform pc > /dev/null";
      ASSERT_EQ(0, Shell(work.Root(), command)) << work.Read("updater.log");
      for (const auto& entry : fs::directory_iterator(work.Root() / ("out" + n))) {
        server.Serve("/p/r" + n + "/" + entry.path().filename().string(),
                     Reply::WithLength(work.Read("out" + n + "/" + entry.path().filename().string())));
      }
    }
    for (size_t k = 1; k <= trees.size(); ++k) {
      const std::string n = std::to_string(k);
      for (const std::string& file : {"v" + n, "v" + n + ".manifest"}) {
        std::string text = work.Read(file);
        const size_t number = text.find("\r\n1\r\n");
        if (k == 1 && firstIsOrigin && number != std::string::npos) text.replace(number, 5, "\r\n0\r\n");
        work.Write(file, text);
      }
      Sign("v" + n, "v" + n + ".txt.bin");
      if (manifests) Sign("v" + n + ".manifest", "v" + n + ".manifest.bin");
    }
  }

  // Makes release k the newest one the server names.
  void Offer(size_t k, bool manifest) {
    const std::string n = std::to_string(k);
    server.Serve(std::string(kVersionDir) + "_main.txt.bin", Reply::WithLength(work.Read("v" + n + ".bin")));
    if (manifest) {
      server.Serve(std::string(kVersionDir) + "_main.manifest.bin",
                   Reply::WithLength(work.Read("v" + n + ".manifest.bin")));
    } else {
      server.Serve(std::string(kVersionDir) + "_main.manifest.bin", Reply::NotFound());
    }
  }

  void WriteConfig(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    Scramble("config.bin", bytes);
    game.Write("config.bin", bytes);
  }

  testing::UpdaterRun Update(const std::string& environment = "") {
    return testing::RunUpdater(game, {},
                               "KORVALUME_UPDATE_SERVER=" + server.Address() + " KORVALUME_PUBLIC_KEY=" +
                                   ShellQuote(publicKey) + " KORVALUME_PLATFORM=pc " + environment);
  }

  FixtureServer server;
  TempDir work;
  TempDir game;
  std::string publicKey;
};

class GameFolder : public ::testing::Test, public Releases {
 protected:
  void SetUp() override { Init(); }
};

mode_t ModeOf(const TempDir& dir, const std::string& name) {
  struct stat info {};
  return ::stat(dir.Path(name).c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

std::string ReadFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  std::string text;
  if (file == nullptr) return text;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// A Linux game's programs were installed without execute bits, and its script and libraries
// scrambled, so the updater could not start it. Installed by an update and by "-install", a
// script and an ELF program come out runnable and plain, the libraries plain, the data
// scrambled; and a folder installed before that still starts its game.
TEST_F(GameFolder, ProgramsComeOutRunnableAndTheGameStarts) {
  if (testing::UnderWine()) GTEST_SKIP() << "POSIX execute bits and a shell script as the game";
  const std::string elf = ReadFile("/bin/true");
  ASSERT_EQ(0, elf.compare(0, 4,
                           "\x7f"
                           "ELF"));
  const Tree tree = {
      {"game.sh", "#!/bin/sh\necho ran > ran.txt\n"},
      {"bin/helper", elf},
      {"lib/libx.so.1.2", "a library's bytes"},
      {"lib/liby.so", "another library"},
      {"data/level.map", "meadow"},
  };
  BuildReleases({tree}, true);
  Offer(1, true);
  const auto expectInstalled = [&](const TempDir& dir, const std::string& how) {
    for (const auto& [name, content] : tree) {
      const bool plain = !IsScrambledName(name);
      EXPECT_EQ(plain, dir.Read(name) == content) << how << ": " << name;
      const bool program = name == "game.sh" || name == "bin/helper";
      // The execute bits follow the read bits.
      const mode_t mode = ModeOf(dir, name);
      EXPECT_EQ(program ? (mode & 0444) >> 2 : 0, mode & 0111)
          << how << ": " << name << " " << std::oct << mode;
    }
  };

  WriteConfig("-language en -edition e -game g -execute game.sh");
  auto run = Update();
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  expectInstalled(game, "update");
  EXPECT_EQ("ran\n", game.Read("ran.txt")) << run.out << run.log;
  EXPECT_TRUE(HasLogLine(run, "return 0")) << run.log;
  EXPECT_EQ("", testing::AwaitBrowserCalls(run, 1, 500));

  // A folder whose game lost its execute bits (as every install before had it) still starts.
  fs::remove(game.Path("ran.txt"));
  fs::permissions(game.Path("game.sh"), fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
  run = Update();
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_EQ("ran\n", game.Read("ran.txt")) << run.out << run.log;
  EXPECT_EQ("", testing::AwaitBrowserCalls(run, 1, 500));

  TempDir installed;
  std::vector<uint8_t> config;
  const std::string text = "-language en -edition e -game g -allowedgameflags install";
  config.assign(text.begin(), text.end());
  Scramble("config.bin", config);
  installed.Write("config.bin", config);
  installed.Write("demo_patch_pc.gar", work.Read("out1/demo_patch_pc.gar"));
  run = testing::RunUpdater(installed, {"-install", "demo_patch_pc.gar"});
  EXPECT_EQ(0, run.exitCode) << run.log;
  expectInstalled(installed, "-install");
}

// Release 2 drops files of release 1. What the newest version no longer lists goes, with the
// folders it leaves empty, after an update and after a fresh install alike; a file the player
// changed, anything behind a link, the scene folder and the updater's own files stay, and so
// does everything when no manifest says what the old files were.
TEST(GameFiles, FilesOnlyOlderReleasesListedAreRemoved) {
  const std::vector<Tree> releases = {
      {{"a.txt", "one"},
       {"b.txt", "bee"},
       {"sub/c", "sea"},
       {"sub/deeper/d.txt", "dee"},
       {"quib/scene.txt", "scene"},
       {"updater.hash", "hash"}},
      {{"a.txt", "two"}},
  };
  // A release that only leaves files out: the newest version needs no packet at all.
  std::vector<Tree> dropsOnly = releases;
  dropsOnly[1] = {{"a.txt", "one"}};
  struct Case {
    const char* name;
    bool fresh;  // installed straight to release 2, else release 1 first
    bool manifests;
    bool firstIsOrigin;  // so that release 2 comes without reinstalling release 1 first
    std::function<void(const TempDir& game, const TempDir& outside)> before;  // after release 1
    std::vector<std::string> gone;
    std::vector<std::string> stay;
    bool onlyDrops = false;  // release 2 is release 1 without b.txt and sub
  } cases[] = {
      {"update", false, true, false, nullptr, {"b.txt", "sub"}, {"quib/scene.txt", "updater.hash"}},
      {"fresh install", true, true, false, nullptr, {"b.txt", "sub"}, {"quib/scene.txt", "updater.hash"}},
      {"changed by the player",
       false,
       true,
       true,
       [](const TempDir& game, const TempDir&) {
         std::vector<uint8_t> mine = {'m', 'i', 'n', 'e'};
         Scramble("b.txt", mine);
         game.Write("b.txt", mine);
       },
       {"sub"},
       {"b.txt"}},
      {"links",
       false,
       true,
       false,
       [](const TempDir& game, const TempDir& outside) {
         // The same content outside, where the links lead.
         fs::rename(game.Path("b.txt"), outside.Path("b.txt"));
         fs::create_symlink(outside.Path("b.txt"), game.Path("b.txt"));
         fs::rename(game.Path("sub"), outside.Path("sub"));
         fs::create_directory_symlink(outside.Path("sub"), game.Path("sub"));
       },
       {},
       {"b.txt", "sub"}},
      {"no manifests", false, false, false, nullptr, {}, {"b.txt", "sub/c", "sub/deeper/d.txt"}},
      {"only files left out",
       false,
       true,
       false,
       nullptr,
       {"b.txt", "sub"},
       {"a.txt", "quib/scene.txt"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine shows a program a Linux link as the file or folder it leads to.
    if (testing::UnderWine() && std::string(c.name) == "links") continue;
    Releases r;
    r.Init();
    TempDir outside;
    r.BuildReleases(c.onlyDrops ? dropsOnly : releases, c.manifests, c.firstIsOrigin);
    // Without manifests the updater must be allowed to go on with the packet hashes alone.
    const std::string environment = c.manifests ? "" : "KORVALUME_REQUIRE_MANIFEST=0";
    r.WriteConfig("-language en -edition e -game g -execute " + testing::NoOpGame());
    if (!c.fresh) {
      r.Offer(1, c.manifests);
      const auto first = r.Update(environment);
      ASSERT_EQ(0, first.exitCode) << first.out << first.log;
      ASSERT_TRUE(r.game.Exists("sub/deeper/d.txt")) << first.out << first.log;
      if (c.before) c.before(r.game, outside);
    }
    r.Offer(2, c.manifests);
    const auto run = r.Update(environment);
    EXPECT_EQ(0, run.exitCode) << run.out << run.log;
    EXPECT_NE(std::string::npos, run.out.find("set versionhash 2.g")) << run.out << run.log;
    std::string plain = c.onlyDrops ? "one" : "two";
    std::vector<uint8_t> a(plain.begin(), plain.end());
    Scramble("a.txt", a);
    EXPECT_EQ(std::string(a.begin(), a.end()), r.game.Read("a.txt"));
    for (const std::string& name : c.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(r.game.Path(name)))) << name << "\n" << run.log;
    }
    for (const std::string& name : c.stay) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(r.game.Path(name)))) << name << "\n" << run.log;
    }
    if (c.gone.size() == 2) {
      EXPECT_TRUE(HasLogLine(run, "removed old file b.txt")) << run.log;
      EXPECT_TRUE(HasLogLine(run, "removed old file sub/deeper/d.txt")) << run.log;
      EXPECT_TRUE(HasLogLine(run, "removed empty folder sub")) << run.log;
    }
    // Nothing outside the game folder is touched.
    if (fs::exists(outside.Path("sub"))) {
      EXPECT_EQ("sea", outside.Read("sub/c"));
      EXPECT_TRUE(outside.Exists("sub/deeper/d.txt"));
      EXPECT_TRUE(outside.Exists("b.txt"));
    }
  }
}

}  // namespace
}  // namespace korvalume
