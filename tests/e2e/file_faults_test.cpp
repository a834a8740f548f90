// Faults at every write, flush and rename of the real programs: an update over two packets, an
// install, a config write-back and a renewal each fail, meet a full disk or are killed at each
// such step in turn. Afterwards every file must be in one of its whole forms, and a run without
// a fault must reach the newest version and leave nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "e2e/run_updater.h"
#include "support/fixture_server.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "updatedata/hashes.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using testing::FixtureServer;
using testing::Noise;
using testing::Reply;
using testing::RunUpdater;
using testing::ShellQuote;
using testing::TempDir;
using testing::UpdaterRun;

const std::string kUpdater = testing::ProgramFile("updater");
const std::string kVersionDir = "g/" + testing::ServerPlatform() + "/live/e/";
const std::string kMissing = "<missing>";

int Shell(const fs::path& folder, const std::string& command) {
  const int status = std::system(("cd " + ShellQuote(folder.string()) + " && " + command).c_str());
  return status == -1 ? -1 : (status >> 8) & 0xff;
}

// Three releases: the second adds a large file, the third changes it and two others.
const std::map<std::string, std::string>& Release(int k) {
  static const std::map<std::string, std::string> releases[3] = {
      {{"VERSION", "1"},
       {"readme.txt", "release one"},
       {"data/level1.map", "meadow"},
       {"game.exe", "exe one"}},
      {{"VERSION", "2"},
       {"readme.txt", "release two"},
       {"data/level1.map", "meadow"},
       {"game.exe", "exe one"},
       {"data/big.pak", Noise(3 << 20, 2)}},
      {{"VERSION", "3"},
       {"readme.txt", "release two"},
       {"data/level1.map", "meadow with river"},
       {"game.exe", "exe three"},
       {"data/big.pak", Noise(3 << 20, 3)},
       {"data/extra/bonus.map", "cave"}},
  };
  return releases[k - 1];
}

// The content of a file as the game reads it (descrambled where stored scrambled).
std::string Installed(const fs::path& folder, const std::string& name) {
  std::FILE* file = std::fopen((folder / name).c_str(), "rb");
  if (file == nullptr) return kMissing;
  std::string text;
  char buffer[65536];
  for (size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  if (IsScrambledName(name)) Scramble(name, reinterpret_cast<uint8_t*>(text.data()), text.size());
  return text;
}

// Every file and folder below `folder`, relative.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.insert(fs::relative(entry.path(), folder).generic_string());
  return names;
}

void CopyFolder(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A program copied so that no child another thread starts meanwhile inherits the copy open for
// writing: such a child would keep the file from being started until it has itself started.
void CopyProgram(const fs::path& from, const fs::path& to) {
#if defined(_WIN32)
  fs::copy_file(from, to);
#else
  std::ifstream in(from, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string bytes = read.str();
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0) << to;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  ASSERT_EQ(bytes.size(), done) << to;
#endif
}

std::string ScrambledConfig(const std::string& text) {
  std::string bytes = text;
  Scramble("config.bin", reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  return bytes;
}

// Checks that every named file has one of its allowed contents.
void ExpectWholeForms(const fs::path& folder, const std::map<std::string, std::set<std::string>>& forms) {
  for (const auto& [name, allowed] : forms) {
    const std::string content = Installed(folder, name);
    EXPECT_TRUE(allowed.count(content) == 1)
        << name << " is in no whole form: " << content.size() << " bytes"
        << (content.size() < 64 ? " \"" + content + "\"" : std::string());
  }
}

// The files of releases `from` to `to` may be in the form of any of them (or missing where one
// of them lacks the file): a packet goes in whole, but the one before it may already be in.
std::map<std::string, std::set<std::string>> FormsOf(int from, int to) {
  std::map<std::string, std::set<std::string>> forms;
  for (int k = from; k <= to; ++k)
    for (const auto& [name, content] : Release(k)) forms[name];
  for (auto& [name, allowed] : forms) {
    for (int k = from; k <= to; ++k) {
      const auto found = Release(k).find(name);
      allowed.insert(found == Release(k).end() ? kMissing : found->second);
    }
  }
  return forms;
}

void ExpectRelease(const fs::path& folder, int k) {
  std::map<std::string, std::set<std::string>> exact;
  for (const auto& [name, content] : Release(k)) exact[name] = {content};
  ExpectWholeForms(folder, exact);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Injected(const std::string& output, int step) {
  return output.find("file fault injected at step " + std::to_string(step) + " (") != std::string::npos;
}

std::string FaultAt(int step, const std::string& fault) {
  return " KORVALUME_FILE_FAULT_AT=" + std::to_string(step) + " KORVALUME_FILE_FAULT=" + fault;
}

// Runs `attempt(step)` for step = 1, 1 + every, 1 + 2 every, ... (four side by side) until a run
// injects nothing, and returns the number of steps at which a fault was injected. `attempt`
// tells whether it was. Under Wine the runs go one at a time: the instance lock is one named
// mutex for every process of the prefix, so runs side by side would wait for each other's lock.
int ForEveryStep(const std::function<bool(int)>& attempt, int every) {
  const int sideBySide = testing::UnderWine() ? 1 : 4;
  int tried = 0;
  for (int first = 1;; first += sideBySide * every) {
    // Not vector<bool>: each thread writes its own element.
    std::vector<char> injected(static_cast<size_t>(sideBySide));
    std::vector<std::thread> threads;
    for (int i = 0; i < sideBySide; ++i)
      threads.emplace_back([&, i] { injected[i] = attempt(first + i * every); });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < sideBySide; ++i) {
      if (!injected[i]) {
        // A run with fewer steps than one tried has fewer than every later one too.
        for (int j = i + 1; j < sideBySide; ++j) EXPECT_FALSE(injected[j]) << "step " << first + j * every;
        return tried;
      }
      ++tried;
    }
    if (first > 2000) {
      ADD_FAILURE() << "no end of steps";
      return tried;
    }
  }
}

void ReportPoints(const std::string& suite, const std::string& fault, int points) {
  std::printf("[ faults   ] %s, %s: %d injection points\n", suite.c_str(), fault.c_str(), points);
  std::fflush(stdout);
  EXPECT_GT(points, 0) << suite << " " << fault;
}

// What a faulted run may end with: an error it reports, or the kill's own code; never a hang
// or a crash.
void ExpectFaultOutcome(const UpdaterRun& run, const std::string& fault) {
  if (fault == "kill") {
    EXPECT_EQ(137, run.exitCode) << run.err;
  } else {
    EXPECT_LT(run.exitCode, 124) << run.err << run.log;
  }
}

// Signed releases on a loopback server, and a game folder at release 1 to start each run from.
// One instance per kind of fault, so that ctest runs the kinds side by side.
class FileFaults : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    Shared& s = *shared;
    ASSERT_TRUE(s.server.Listening());
    const fs::path root = s.root.Root();
    ASSERT_EQ(0, Publish("keygen key"));
    s.publicKey = s.root.Read("key.pub");
    while (!s.publicKey.empty() && (s.publicKey.back() == '\n' || s.publicKey.back() == '\r'))
      s.publicKey.pop_back();
    const fs::path game = s.atRelease1.Root();
    fs::copy_file(testing::BuiltProgram("updater"), game / kUpdater);
    s.atRelease1.Write("config.bin", ScrambledConfig("-language en\n-edition e\n-game g\n-execute " +
                                                     testing::NoOpGame() + "\n"));
    fs::create_directories(root / "srv" / kVersionDir);
    const std::string address = s.server.Address();
    ASSERT_EQ(0, Publish("first-version " + ShellQuote((game / kUpdater).string()) + " " + address +
                         "/bin/updater v0"));
    for (int k = 1; k <= 3; ++k) {
      const std::string n = std::to_string(k), prev = std::to_string(k - 1);
      for (const auto& [name, content] : Release(k)) s.root.Write("r" + n + "/" + name, content);
      fs::create_directories(root / "srv/p" / ("r" + n));
      ASSERT_EQ(0, Shell(root, testing::StartCommand(testing::BuiltProgram("updater")) +
                                   " -release 1 -language en -edition e -game g -old_version v" + prev +
                                   " -old_hashes h" + prev + " -new_version v" + n + " -new_hashes h" + n +
                                   " -source r" + n + " -target srv/p/r" + n + " -tag demo -url " + address +
                                   "/p/r" + n + " -platform pc > /dev/null"))
          << s.root.Read("updater.log");
    }
    for (int k = 0; k <= 3; ++k) {
      const std::string v = "v" + std::to_string(k);
      ASSERT_EQ(0, Publish("sign key " + v + " srv/" + kVersionDir + v + ".txt.bin"));
      if (k > 0) {
        ASSERT_EQ(0, Publish("sign key " + v + ".manifest srv/" + kVersionDir + v + ".manifest.bin"));
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(root / "srv")) {
      if (!entry.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(entry.path(), root / "srv").generic_string();
      s.server.Serve(path, Reply::WithLength(s.root.Read(fs::relative(entry.path(), root).string())));
    }
    // Release 1 installed, with its installation id written: the state every update starts from.
    ServeNewest(1);
    const UpdaterRun first = RunUpdater(s.atRelease1, {}, UpdateEnvironment());
    ASSERT_EQ(0, first.exitCode) << first.out << first.log;
    ExpectRelease(game, 1);
    ServeNewest(3);
  }
  static void TearDownTestSuite() { delete shared; }

  struct Shared {
    FixtureServer server;
    TempDir root;        // key, release trees, version files, packets
    TempDir atRelease1;  // the game folder every update starts from
    std::string publicKey;
  };

  static int Publish(const std::string& arguments) {
    return Shell(shared->root.Root(), testing::StartCommand(testing::BuiltProgram("updater-publish")) + " " +
                                          arguments + " > /dev/null");
  }

  // The newest version file and its manifest; `served` names a version file signed otherwise.
  static void ServeNewest(int k, const std::string& served = "") {
    const std::string v = "v" + std::to_string(k);
    shared->server.Serve(std::string("/") + kVersionDir + "_main.txt.bin",
                         Reply::WithLength(shared->root.Read(std::string("srv/") + kVersionDir +
                                                             (served.empty() ? v : served) + ".txt.bin")));
    shared->server.Serve(
        std::string("/") + kVersionDir + "_main.manifest.bin",
        Reply::WithLength(shared->root.Read(std::string("srv/") + kVersionDir + v + ".manifest.bin")));
  }

  static std::string UpdateEnvironment() {
    return "KORVALUME_UPDATE_SERVER=" + shared->server.Address() +
           " KORVALUME_PUBLIC_KEY=" + ShellQuote(shared->publicKey);
  }

  static Shared* shared;
};

FileFaults::Shared* FileFaults::shared = nullptr;

// Runs the faulted `run` in a fresh copy of `start` at every step, for every fault; each must
// leave the files in `forms` whole and the config as `configOk` accepts it, and a clean rerun
// must end as the clean run of a copy did, leave the folder with the same names and pass
// `newest`.
struct Suite {
  std::string name;
  std::function<void(TempDir&)> start;
  std::vector<std::string> args;
  std::string environment;
  std::map<std::string, std::set<std::string>> forms;
  std::function<bool(const std::string&)> configOk;  // the descrambled config.bin
  std::function<void(const TempDir&, const UpdaterRun&)> newest;
  // 0: every updater process counts its steps. K: only the K-th process of the chain counts, and
  // every run (started as a player starts it) waits for the whole chain.
  int process = 0;
};

std::string Descrambled(const TempDir& dir, const std::string& name) {
  std::string text = dir.Read(name);
  Scramble(name, reinterpret_cast<uint8_t*>(text.data()), text.size());
  return text;
}

// A full disk fails a step as a failing device does, only with another error: a sample of its
// steps keeps the suite short.
constexpr int kNoSpaceSample = 5;
// Under Wine the runs go one at a time and each start costs more: every second step keeps a
// suite within the time limit of one test.
constexpr int kWineSample = 2;

void RunSuite(const Suite& suite, const std::string& fault) {
  TempDir reference;
  suite.start(reference);
  // The updater stays as it is unless the suite names the forms it may take.
  std::map<std::string, std::set<std::string>> forms = suite.forms;
  forms.try_emplace(kUpdater, std::set<std::string>{reference.Read(kUpdater)});
  const bool chain = suite.process > 0;
  const std::string aim =
      chain ? " KORVALUME_FILE_FAULT_PROCESS=" + std::to_string(suite.process) : std::string();
  const UpdaterRun clean = RunUpdater(reference, suite.args, suite.environment, chain);
  suite.newest(reference, clean);
  const std::set<std::string> names = Names(reference.Root());
  const int points = ForEveryStep(
      [&](int step) {
        SCOPED_TRACE(suite.name + ", " + fault + " at step " + std::to_string(step));
        TempDir dir;
        suite.start(dir);
        // Runs side by side update the same game: each needs an instance lock of its own.
        TempDir lockFolder;
        const std::string environment =
            suite.environment + " XDG_RUNTIME_DIR=" + ShellQuote(lockFolder.Path());
        const UpdaterRun run = RunUpdater(dir, suite.args, environment + FaultAt(step, fault) + aim, chain);
        if (!Injected(run.err, step)) {
          EXPECT_EQ(clean.exitCode, run.exitCode) << run.err << run.log;
          return false;
        }
        // One process of the chain met the fault, however many inherited the plan.
        if (chain) {
          EXPECT_EQ(1u, Count(run.err, "file fault injected")) << run.err;
        }
        // The exit code seen is the first process's: a later one's fault leaves it as it was.
        if (suite.process <= 1) {
          ExpectFaultOutcome(run, fault);
        } else {
          EXPECT_EQ(clean.exitCode, run.exitCode) << run.err << run.log;
        }
        ExpectWholeForms(dir.Root(), forms);
        EXPECT_TRUE(suite.configOk(Descrambled(dir, "config.bin"))) << Descrambled(dir, "config.bin");

        const UpdaterRun rerun = RunUpdater(dir, suite.args, environment, chain);
        EXPECT_EQ(clean.exitCode, rerun.exitCode) << rerun.out << rerun.log;
        suite.newest(dir, rerun);
        EXPECT_EQ(names, Names(dir.Root()));
        return true;
      },
      (fault == std::string("nospace") ? kNoSpaceSample : 1) * (testing::UnderWine() ? kWineSample : 1));
  ReportPoints(suite.name, fault, points);
}

// From release 1 over the patches of releases 2 and 3, the large file in both.
TEST_P(FileFaults, UpdateOverTwoPackets) {
  RunSuite({"update",
            [](TempDir& dir) { CopyFolder(shared->atRelease1.Root(), dir.Root()); },
            {},
            UpdateEnvironment(),
            FormsOf(1, 3),
            [](const std::string& config) { return config == Descrambled(shared->atRelease1, "config.bin"); },
            [](const TempDir& dir, const UpdaterRun& run) {
              EXPECT_EQ(0, run.exitCode) << run.out << run.log;
              EXPECT_NE(std::string::npos, run.out.find("set versionhash 3.g\n")) << run.out;
              ExpectRelease(dir.Root(), 3);
            }},
           GetParam());
}

const std::string kInstallConfig =
    "-language en\n-edition e\n-game g\n-installation fixed\n-allowedgameflags install";

// Release 2's patch, with the large file, installed over release 1 by "-install".
TEST_P(FileFaults, InstallOfAPacketFile) {
  RunSuite({"install",
            [](TempDir& dir) {
              CopyFolder(shared->atRelease1.Root(), dir.Root());
              dir.Write("config.bin", ScrambledConfig(kInstallConfig));
              dir.Write("demo_patch_pc.gar", shared->root.Read("srv/p/r2/demo_patch_pc.gar"));
            },
            {"-install", "demo_patch_pc.gar"},
            "",
            FormsOf(1, 2),
            [](const std::string& config) { return config == kInstallConfig; },
            [](const TempDir& dir, const UpdaterRun& run) {
              EXPECT_EQ(0, run.exitCode) << run.out << run.log;
              ExpectRelease(dir.Root(), 2);
            }},
           GetParam());
}

const std::string kConfigWithoutId = "-language en\n-edition e\n-game g\n-allowedgameflags install";

// A first run writes the installation id into config.bin, then installs release 1's patch.
TEST_P(FileFaults, ConfigWriteBack) {
  std::map<std::string, std::set<std::string>> forms;
  for (const auto& [name, content] : Release(1)) forms[name] = {kMissing, content};
  const auto withId = [](const std::string& config) {
    const std::string prefix = kConfigWithoutId + "\n-installation ";
    return config.size() == prefix.size() + 24 && config.starts_with(prefix);
  };
  RunSuite({"config write-back",
            [](TempDir& dir) {
              fs::copy_file(testing::BuiltProgram("updater"), dir.Root() / kUpdater);
              dir.Write("config.bin", ScrambledConfig(kConfigWithoutId));
              dir.Write("demo_patch_pc.gar", shared->root.Read("srv/p/r1/demo_patch_pc.gar"));
            },
            {"-install", "demo_patch_pc.gar"},
            "",
            forms,
            [withId](const std::string& config) { return config == kConfigWithoutId || withId(config); },
            [withId](const TempDir& dir, const UpdaterRun& run) {
              EXPECT_EQ(0, run.exitCode) << run.out << run.log;
              EXPECT_TRUE(withId(Descrambled(dir, "config.bin"))) << Descrambled(dir, "config.bin");
              ExpectRelease(dir.Root(), 1);
            }},
           GetParam());
}

// Release 2's version file names an updater of other bytes: the installed updater downloads it as
// "<token>_updater" and starts it, that one puts a copy of itself in the installed one's place and
// starts it, and the renewed updater removes the download and updates the game from release 1.
// Each process of the chain is aimed at in turn and faulted at each of its own steps.
TEST_P(FileFaults, Renewal) {
  const std::string original = shared->atRelease1.Read(kUpdater);
  const std::string renewed = original + "a later build";
  std::string version = shared->root.Read("v2");
  const size_t line = version.find("\r\n") + 2;
  version.replace(line, version.find("\r\n", line) - line,
                  Sha256Text(BufferSha256(reinterpret_cast<const uint8_t*>(renewed.data()), renewed.size())) +
                      " " + shared->server.Address() + "/bin/" + kUpdater);
  shared->root.Write("v2r", version);
  const std::string signedName = std::string("srv/") + kVersionDir + "v2r.txt.bin";
  ASSERT_EQ(0, Publish("sign key v2r " + signedName));
  ServeNewest(2, "v2r");
  shared->server.Serve("/bin/" + kUpdater, Reply::WithLength(renewed));
  struct Restore {
    ~Restore() { ServeNewest(3); }
  } restore;

  const std::string config = Descrambled(shared->atRelease1, "config.bin");
  auto forms = FormsOf(1, 2);
  forms[kUpdater] = {original, renewed};
  for (int process = 1; process <= 3; ++process) {
    SCOPED_TRACE("process " + std::to_string(process));
    RunSuite({"renewal, process " + std::to_string(process),
              [](TempDir& dir) {
                CopyFolder(shared->atRelease1.Root(), dir.Root());
                // A copy of its own: the renewal opens the old updater for writing to see whether
                // it may be replaced, and a file shared by link with the runs beside it could then
                // not be started by them.
                fs::remove(dir.Root() / kUpdater);
                CopyProgram(shared->atRelease1.Root() / kUpdater, dir.Root() / kUpdater);
              },
              {},
              UpdateEnvironment(),
              forms,
              [config](const std::string& text) { return text == config; },
              [renewed](const TempDir& dir, const UpdaterRun& run) {
                EXPECT_EQ(0, run.exitCode) << run.out << run.err;
                EXPECT_EQ(renewed, dir.Read(kUpdater));
                EXPECT_NE(std::string::npos, run.out.find("set versionhash 2.g\n")) << run.out;
                ExpectRelease(dir.Root(), 2);
              },
              process},
             GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileFaults, ::testing::Values("fail", "nospace", "kill"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace korvalume
