// The updater renewing itself end to end: the old updater downloads a byte-different build,
// which replaces it under its own name and starts it, and the renewed updater cleans up and
// updates the game; a renewal that cannot replace the updater still starts the game.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_updater.h"
#include "support/executable_headers.h"
#include "support/fixture_server.h"
#include "updatedata/hashes.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using testing::BuiltProgram;
using testing::FixtureServer;
using testing::HasLogLine;
using testing::ProgramFile;
using testing::Reply;
using testing::RunUpdater;
using testing::ShellQuote;
using testing::StartCommand;
using testing::TempDir;

const std::string kUpdater = ProgramFile("updater");
const std::string kVersionDir = "g/" + testing::ServerPlatform() + "/live/e/";

int Shell(const TempDir& dir, const std::string& command) {
  const int status = std::system(("cd " + ShellQuote(dir.Path()) + " && " + command).c_str());
  return status == -1 ? -1 : (status >> 8) & 0xff;
}

int Publish(const TempDir& dir, const std::string& arguments) {
  return Shell(dir, StartCommand(BuiltProgram("updater-publish")) + " " + arguments + " > /dev/null");
}

void WriteConfig(const TempDir& dir, const std::string& name, const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  Scramble("config.bin", bytes);
  dir.Write(name, bytes);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// game.log is UTF-16LE; the demo game writes ASCII, so every other byte is the text.
std::string GameLogText(const TempDir& dir) {
  const std::string raw = dir.Read("game.log");
  std::string text;
  for (size_t i = 0; i < raw.size(); i += 2) text += raw[i];
  return text;
}

std::set<std::string> Names(const TempDir& dir, const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Root() / folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Release 1 (one file, on top of version 0) in srv/p/r1, its plain version file naming `program`
// as the updater served at /bin/<updater>; v0, v1 and v1.manifest stay in `root` to be signed.
void WriteReleaseNamingUpdater(const TempDir& root, const std::string& address, const std::string& program) {
  ASSERT_EQ(0, Publish(root, "first-version game/" + kUpdater + " " + address + "/bin/" + kUpdater + " v0"));
  root.Write("r1/readme.txt", "release one");
  fs::create_directories(root.Root() / "srv/p/r1");
  fs::create_directories(root.Root() / "srv" / kVersionDir);
  ASSERT_EQ(0, Shell(root, StartCommand(BuiltProgram("updater")) +
                               " -release 1 -language en -edition e -game g -old_version v0 -old_hashes h0"
                               " -new_version v1 -new_hashes h1 -source r1 -target srv/p/r1 -tag demo -url " +
                               address + "/p/r1 -platform pc > /dev/null"));
  std::string v1 = root.Read("v1");
  const size_t line1 = v1.find("\r\n") + 2;
  v1.replace(line1, v1.find("\r\n", line1) - line1,
             Sha256Text(BufferSha256(reinterpret_cast<const uint8_t*>(program.data()), program.size())) +
                 " " + address + "/bin/" + kUpdater);
  root.Write("v1", v1);
}

// The version file of release 1 names an updater whose bytes differ from the installed one.
TEST(SelfUpdateEndToEnd, NewUpdaterTakesOverThroughThreeProcessesAndUpdatesTheGame) {
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  TempDir root;
  ASSERT_EQ(0, Publish(root, "keygen key"));
  std::string publicKey = root.Read("key.pub");
  while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == '\r')) publicKey.pop_back();

  std::ifstream in(BuiltProgram("updater"), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string installed = bytes.str();
  // An executable still runs with bytes after its end; its hash is another.
  const std::string renewed = installed + "a later build";
  root.Write("game/" + kUpdater, installed);
  ASSERT_EQ(0, Shell(root, "chmod +x game/" + kUpdater));
  WriteConfig(root, "game/config.bin",
              "-language en -edition e -game g -execute " + testing::NoOpGame() + "\n");

  const std::string address = server.Address();
  WriteReleaseNamingUpdater(root, address, renewed);
  if (::testing::Test::HasFatalFailure()) return;
  for (const char* name : {"v0", "v1"}) {
    ASSERT_EQ(0, Publish(root, "sign key " + std::string(name) + " srv/" + kVersionDir + name + ".txt.bin"));
  }
  ASSERT_EQ(0, Publish(root, "sign key v1.manifest srv/" + kVersionDir + "v1.manifest.bin"));
  server.Serve(std::string("/") + kVersionDir + "_main.txt.bin",
               Reply::WithLength(root.Read(std::string("srv/") + kVersionDir + "v1.txt.bin")));
  server.Serve(std::string("/") + kVersionDir + "_main.manifest.bin",
               Reply::WithLength(root.Read(std::string("srv/") + kVersionDir + "v1.manifest.bin")));
  server.Serve(std::string("/") + kVersionDir + "v0.txt.bin",
               Reply::WithLength(root.Read(std::string("srv/") + kVersionDir + "v0.txt.bin")));
  server.Serve("/p/r1/demo_patch_pc.gar", Reply::WithLength(root.Read("srv/p/r1/demo_patch_pc.gar")));
  server.Serve("/bin/" + kUpdater, Reply::WithLength(renewed));
  // The content update that follows finds nothing to do, so any failure the log names is the
  // renewal's.
  const std::string manifestKey(60, 'k');
  std::string manifest = "\r\n";
  Scramble(manifestKey, reinterpret_cast<uint8_t*>(manifest.data()), manifest.size());
  server.Serve("/Service/update.asmx/GetUpdateFile", Reply::WithLength(manifest));

  const std::string command = "cd game && KORVALUME_UI=console KORVALUME_SCENE_SERVICE=" + address +
                              " KORVALUME_MANIFEST_KEY=" + manifestKey +
                              " KORVALUME_BUGREPORT=127.0.0.1:9 XDG_RUNTIME_DIR=" + ShellQuote(root.Path()) +
                              " KORVALUME_UPDATE_SERVER=" + address +
                              " KORVALUME_PUBLIC_KEY=" + ShellQuote(publicKey) + " timeout 120 " +
                              StartCommand("./" + kUpdater) + " > ../stdout.txt 2>&1";
  ASSERT_EQ(0, std::system(("cd " + ShellQuote(root.Path()) + " && " + command).c_str()));
  // The first process ends as soon as it has started the second; each process begins the log
  // afresh, so the third one's run is what stays.
  std::string log;
  for (int i = 0; i < 600; ++i) {
    log = root.Read("game/updater.log");
    if (log.find("|deletefile ") != std::string::npos && log.find("|return 0\r\n") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(1u, Count(log, "|return 0\r\n")) << log;
  EXPECT_EQ(1u, Count(log, "_" + kUpdater + "\r\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("failed")) << log;
  EXPECT_EQ(std::string::npos, log.find("|state 4")) << log;
  EXPECT_EQ(renewed, root.Read("game/" + kUpdater));
  // Neither the download nor a copy of the renewal is left.
  EXPECT_EQ((std::set<std::string>{"config.bin", "readme.txt", kUpdater, "updater.digests",
                                   "updater.installed", "updater.log", "watchdog.log"}),
            Names(root, "game"));
  std::string readme = root.Read("game/readme.txt");
  Scramble("readme.txt", reinterpret_cast<uint8_t*>(readme.data()), readme.size());
  EXPECT_EQ("release one", readme);
  const std::string out = testing::ProgramOutput(root.Read("stdout.txt"));
  EXPECT_NE(std::string::npos, out.find("set versionhash 1.g\n")) << out;
  // The new updater is fetched once: the renewed one finds its own hash in the version file.
  size_t downloads = 0;
  for (const auto& request : server.Requests()) downloads += request.path == "/bin/" + kUpdater ? 1 : 0;
  EXPECT_EQ(1u, downloads);
}

// A version file that names another system's program as the updater (one server folder for two
// systems, or a publisher's slip): the program is downloaded and checked, never saved, the log
// says why, and the update and the game go on with the running updater.
TEST(SelfUpdateEndToEnd, UpdaterOfAnotherSystemIsRefusedAndTheGameStillUpdatesAndStarts) {
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  TempDir root;
  ASSERT_EQ(0, Publish(root, "keygen key"));
  std::string publicKey = root.Read("key.pub");
  while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == '\r')) publicKey.pop_back();
  ASSERT_EQ(0, Shell(root, "mkdir game && cp " + ShellQuote(BuiltProgram("updater")) + " game/" + kUpdater));
  const std::string installed = root.Read("game/" + kUpdater);
  WriteConfig(root, "game/config.bin",
              "-language en -edition e -game g -execute " + BuiltProgram("korvalume-demo-game") + "\n");

  // Whole headers of the other system's kind, hashed and signed as the publisher would.
  const std::string foreign = testing::UnderWine() ? testing::ElfProgram(2, 62, "a Linux updater")
                                                   : testing::PeProgram(0x8664, 0x0022, "a Windows updater");
  const std::string address = server.Address();
  WriteReleaseNamingUpdater(root, address, foreign);
  if (::testing::Test::HasFatalFailure()) return;
  for (const char* name : {"v0", "v1", "v1.manifest"}) {
    ASSERT_EQ(0, Publish(root, "sign key " + std::string(name) + " " + name + ".bin"));
  }
  const std::string folder = "/" + kVersionDir;
  server.Serve(folder + "_main.txt.bin", Reply::WithLength(root.Read("v1.bin")));
  server.Serve(folder + "_main.manifest.bin", Reply::WithLength(root.Read("v1.manifest.bin")));
  server.Serve(folder + "v0.txt.bin", Reply::WithLength(root.Read("v0.bin")));
  server.Serve("/p/r1/demo_patch_pc.gar", Reply::WithLength(root.Read("srv/p/r1/demo_patch_pc.gar")));
  server.Serve("/bin/" + kUpdater, Reply::WithLength(foreign));

  TempDir game;
  ASSERT_EQ(0, Shell(root, "cp -p game/* " + ShellQuote(game.Path())));
  const auto run = testing::RunUpdater(
      game, {}, "KORVALUME_UPDATE_SERVER=" + address + " KORVALUME_PUBLIC_KEY=" + ShellQuote(publicKey),
      true);
  EXPECT_EQ(0, run.exitCode) << run.log << run.err;
  const std::string kinds = testing::UnderWine() ? "ELF x86-64, not PE x86-64" : "PE x86-64, not ELF x86-64";
  EXPECT_TRUE(HasLogLine(run, "renewal refused: " + kUpdater + " is " + kinds)) << run.log;
  EXPECT_EQ(std::string::npos, run.log.find("|restart ")) << run.log;
  size_t downloads = 0;
  for (const auto& request : server.Requests()) downloads += request.path == "/bin/" + kUpdater ? 1 : 0;
  EXPECT_EQ(1u, downloads);
  // Nothing of the download is left, and the running updater stays as it was.
  EXPECT_EQ(installed, game.Read(kUpdater));
  EXPECT_EQ(
      (std::set<std::string>{"config.bin", "demo_game_framework.log", "game.log", "readme.txt", kUpdater,
                             "updater.digests", "updater.installed", "updater.log", "watchdog.log"}),
      Names(game, "."));
  std::string readme = game.Read("readme.txt");
  Scramble("readme.txt", reinterpret_cast<uint8_t*>(readme.data()), readme.size());
  EXPECT_EQ("release one", readme);
  EXPECT_NE(std::string::npos, run.out.find("set versionhash 1.g\n")) << run.out;
  EXPECT_NE(std::string::npos, GameLogText(game).find("demo game started")) << run.log;
}

// The updater stays busy for the whole (shortened) wait: it stays as it was, the useless
// download goes where the system lets a running program remove its own file, and the player
// gets the game the configuration names instead of nothing.
TEST(SelfUpdateEndToEnd, RenewalThatCannotReplaceTheUpdaterStartsTheGame) {
  TempDir dir;
  const std::string download = "1f2e3d4c5b_" + kUpdater;
  const testing::Sleeper sleeper = testing::SleeperProgram(60);
  ASSERT_EQ(0, Shell(dir, "cp " + ShellQuote(sleeper.program) + " " + kUpdater + " && cp " +
                              ShellQuote(BuiltProgram("updater")) + " " + download));
  WriteConfig(dir, "config.bin",
              "-language en -edition e -game g -execute " + BuiltProgram("korvalume-demo-game") + "\n");
  const std::string before = dir.Read(kUpdater);
  ASSERT_EQ(0, Shell(dir, "(" + StartCommand("./" + kUpdater) + " " + sleeper.arguments +
                              " > /dev/null 2>&1 & echo $! > sleep.pid)"));
  struct Stop {
    const TempDir& dir;
    ~Stop() { Shell(dir, "kill $(cat sleep.pid)"); }
  } stop{dir};
  for (int i = 0; i < 100 && Shell(dir, "test -s sleep.pid") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Long enough for the program to be running from its file, also through Wine's loader.
  std::this_thread::sleep_for(std::chrono::milliseconds(testing::UnderWine() ? 1500 : 100));

  const int rc = Shell(dir,
                       "KORVALUME_UI=console KORVALUME_FILE_WAIT_ATTEMPTS=2 XDG_RUNTIME_DIR=. "
                       "KORVALUME_UPDATE_SERVER=127.0.0.1:9 timeout 60 " +
                           StartCommand("./" + download) + " > out.txt 2>&1");
  const std::string log = dir.Read("updater.log");
  EXPECT_EQ(4, rc) << log;
  EXPECT_TRUE(HasLogLine({0, "", "", log, "", ""}, "renew updater: target stays in use")) << log;
  EXPECT_EQ(before, dir.Read(kUpdater));
  EXPECT_FALSE(dir.Exists(kUpdater + ".renewal"));
  EXPECT_FALSE(dir.Exists(download + ".started"));
  // Windows keeps the file of a running program.
  EXPECT_EQ(testing::UnderWine(), dir.Exists(download)) << log;
  EXPECT_NE(std::string::npos, GameLogText(dir).find("demo game started")) << log;
}

// The signed version file `number` of no packets and no predecessor, naming `program` as the
// updater served at `url`; saved in `root` as "v<number>.bin".
std::string SignedVersionNaming(const TempDir& root, int number, const std::string& program,
                                const std::string& url) {
  const std::string name = "v" + std::to_string(number);
  root.Write(name,
             "MagicVersionFile\r\n" +
                 Sha256Text(BufferSha256(reinterpret_cast<const uint8_t*>(program.data()), program.size())) +
                 " " + url + "\r\n" + std::to_string(number) + "\r\n\r\n\r\n");
  EXPECT_EQ(0, Publish(root, "sign key " + name + " " + name + ".bin"));
  return root.Read(name + ".bin");
}

std::string PublicKeyOf(const TempDir& root) {
  std::string key = root.Read("key.pub");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

size_t RequestsFor(const FixtureServer& server, const std::string& path) {
  size_t n = 0;
  for (const auto& request : server.Requests()) n += request.path == path ? 1 : 0;
  return n;
}

// A server that alternates between release 4, naming updater B, and release 5, naming the
// original updater A: one start renews once (to B) and starts the game; the renewed updater sees
// release 5 name A and does not renew again. A folder whose updater came with release 5 never
// goes back to release 4's when that file is replayed.
TEST(SelfUpdateEndToEnd, AlternatingVersionFilesRenewOncePerStartAndNeverBackwards) {
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  TempDir root;
  ASSERT_EQ(0, Publish(root, "keygen key"));
  const std::string publicKey = PublicKeyOf(root);
  ASSERT_EQ(0, Shell(root, "mkdir game && cp " + ShellQuote(BuiltProgram("updater")) + " game/" + kUpdater));
  const std::string a = root.Read("game/" + kUpdater);
  const std::string b = a + "build B";
  WriteConfig(root, "game/config.bin",
              "-language en -edition e -game g -execute " + BuiltProgram("korvalume-demo-game") + "\n");
  const std::string address = server.Address();
  const std::string v4 = SignedVersionNaming(root, 4, b, address + "/bin/b/" + kUpdater);
  const std::string v5 = SignedVersionNaming(root, 5, a, address + "/bin/a/" + kUpdater);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string newest = "/" + kVersionDir + "_main.txt.bin";
  std::atomic<int> asked{0};
  server.SetHandler([&](const testing::ReceivedRequest& request) {
    if (request.path != newest) return Reply::NotFound();
    return Reply::WithLength(asked++ % 2 == 0 ? v4 : v5);
  });
  server.Serve("/bin/a/" + kUpdater, Reply::WithLength(a));
  server.Serve("/bin/b/" + kUpdater, Reply::WithLength(b));
  const std::string environment =
      "KORVALUME_UPDATE_SERVER=" + address + " KORVALUME_PUBLIC_KEY=" + ShellQuote(publicKey);

  TempDir game;
  ASSERT_EQ(0, Shell(root, "cp -p game/* " + ShellQuote(game.Path())));
  const auto run = RunUpdater(game, {}, environment, true);
  EXPECT_EQ(0, run.exitCode) << run.log << run.err;
  // The log is the renewed updater's: it met release 5 naming A and kept itself.
  EXPECT_TRUE(HasLogLine(run, "renewal skipped: renewed once this start, version 5 names another updater"))
      << run.log;
  EXPECT_TRUE(b == game.Read(kUpdater));
  EXPECT_EQ(1u, RequestsFor(server, "/bin/b/" + kUpdater));
  EXPECT_EQ(0u, RequestsFor(server, "/bin/a/" + kUpdater));
  EXPECT_EQ(2u, RequestsFor(server, newest));
  EXPECT_NE(std::string::npos, GameLogText(game).find("demo game started")) << run.log;
  EXPECT_NE(std::string::npos, game.Read("updater.installed").find("renewal 4 " + newest + "\n"));
  EXPECT_EQ((std::set<std::string>{"config.bin", "demo_game_framework.log", "game.log", kUpdater,
                                   "updater.digests", "updater.installed", "updater.log", "watchdog.log"}),
            Names(game, "."));

  // Release 5 renewed this folder's updater A; a replayed release 4 does not bring back B.
  TempDir replayed;
  ASSERT_EQ(0, Shell(root, "cp -p game/* " + ShellQuote(replayed.Path())));
  replayed.Write("updater.installed", "renewal 5 " + newest + "\n");
  server.SetHandler([&](const testing::ReceivedRequest& request) {
    return request.path == newest ? Reply::WithLength(v4) : Reply::NotFound();
  });
  const auto back = RunUpdater(replayed, {}, environment, true);
  EXPECT_EQ(0, back.exitCode) << back.log << back.err;
  EXPECT_TRUE(
      HasLogLine(back, "renewal skipped: version 4 is older than version 5, which renewed the updater"))
      << back.log;
  EXPECT_TRUE(a == replayed.Read(kUpdater));
  EXPECT_EQ(1u, RequestsFor(server, "/bin/b/" + kUpdater));
  EXPECT_NE(std::string::npos, GameLogText(replayed).find("demo game started")) << back.log;
}

// A published updater that does not run: the old updater ends it if it still runs, removes it,
// keeps its place and starts the game.
TEST(SelfUpdateEndToEnd, NewUpdaterThatDoesNotRunLeavesTheOldOneAndStartsTheGame) {
  if (testing::UnderWine()) GTEST_SKIP() << "the failing updaters are Linux programs";
  struct Case {
    const char* what;
    std::string program;
    const char* why;
  };
  const Case cases[] = {
      // mov edi, 3; mov eax, 60 (exit); syscall
      {"exits 3 at once", testing::RunnableElfX86_64(std::string("\xbf\x03\0\0\0\xb8\x3c\0\0\0\x0f\x05", 12)),
       "ended before it ran"},
      // xor eax, eax; mov [rax], eax
      {"dies of SIGSEGV", testing::RunnableElfX86_64(std::string("\x31\xc0\x89\x00", 4)),
       "ended before it ran"},
      {"cannot run", testing::OwnKindProgram("no program behind the header"), "could not be started"},
      // mov eax, 34 (pause); syscall; jmp back
      {"stays silent", testing::RunnableElfX86_64(std::string("\xb8\x22\0\0\0\x0f\x05\xeb\xf7", 9)),
       "did not show that it runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureServer server;
    ASSERT_TRUE(server.Listening());
    TempDir root;
    ASSERT_EQ(0, Publish(root, "keygen key"));
    ASSERT_EQ(0,
              Shell(root, "mkdir game && cp " + ShellQuote(BuiltProgram("updater")) + " game/" + kUpdater));
    const std::string installed = root.Read("game/" + kUpdater);
    WriteConfig(root, "game/config.bin",
                "-language en -edition e -game g -execute " + BuiltProgram("korvalume-demo-game") + "\n");
    const std::string address = server.Address();
    server.Serve("/" + kVersionDir + "_main.txt.bin",
                 Reply::WithLength(SignedVersionNaming(root, 1, c.program, address + "/bin/" + kUpdater)));
    server.Serve("/bin/" + kUpdater, Reply::WithLength(c.program));
    TempDir game;
    ASSERT_EQ(0, Shell(root, "cp -p game/* " + ShellQuote(game.Path())));
    const auto run = RunUpdater(
        game, {},
        "KORVALUME_UPDATE_SERVER=" + address + " KORVALUME_PUBLIC_KEY=" + ShellQuote(PublicKeyOf(root)),
        true);
    EXPECT_EQ(0, run.exitCode) << run.log << run.err;
    EXPECT_TRUE(HasLogLine(
        run, std::string("renewal failed: the new updater ") + c.why + "; the game starts with this updater"))
        << run.log;
    EXPECT_TRUE(installed == game.Read(kUpdater));
    EXPECT_NE(std::string::npos, GameLogText(game).find("demo game started")) << run.log;
    // Neither the download nor its marker is left.
    EXPECT_EQ((std::set<std::string>{"config.bin", "demo_game_framework.log", "game.log", kUpdater,
                                     "updater.digests", "updater.installed", "updater.log", "watchdog.log"}),
              Names(game, "."));
  }
}

// The updater file refuses writing for a reason no wait changes (immutable: the permission
// error): the renewal gives up at the first attempt instead of after 54 seconds, and the game
// starts.
TEST(SelfUpdateEndToEnd, RenewalGivesUpAtOnceWhenTheUpdaterRefusesWriting) {
  TempDir dir;
  const std::string download = "1f2e3d4c5b_" + kUpdater;
  dir.Write(kUpdater, "the installed updater");
  ASSERT_EQ(0, Shell(dir, "cp " + ShellQuote(BuiltProgram("updater")) + " " + download));
  WriteConfig(dir, "config.bin",
              "-language en -edition e -game g -execute " + BuiltProgram("korvalume-demo-game") + "\n");
  const auto started = std::chrono::steady_clock::now();
  // The whole wait would be 54 seconds: a limit below it tells a wait from none.
  const int rc = Shell(dir,
                       "KORVALUME_UI=console KORVALUME_FILE_FAULT_PROBE=refused XDG_RUNTIME_DIR=. "
                       "KORVALUME_UPDATE_SERVER=127.0.0.1:9 timeout 40 " +
                           StartCommand("./" + download) + " > out.txt 2>&1");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  const std::string log = dir.Read("updater.log");
  EXPECT_EQ(4, rc) << log << seconds;
  EXPECT_TRUE(HasLogLine({0, "", "", log, "", ""}, "renew updater: target refuses writing")) << log;
  EXPECT_FALSE(HasLogLine({0, "", "", log, "", ""}, "renew updater: target stays in use")) << log;
  EXPECT_TRUE("the installed updater" == dir.Read(kUpdater));
  EXPECT_FALSE(dir.Exists(download + ".started"));
  EXPECT_NE(std::string::npos, GameLogText(dir).find("demo game started")) << log;
}

// "delete" comes from a command line anyone can write: only a file beside the updater goes.
TEST(SelfUpdateEndToEnd, DeleteRemovesOnlyAPlainFileName) {
  TempDir elsewhere;
  elsewhere.Write("outside", "keep");
  TempDir dir;
  dir.Write(kUpdater, "keep");
  dir.Write("sub/x", "keep");
  WriteConfig(dir, "config.bin", "-language en -edition e -game g -execute " + testing::NoOpGame() + "\n");
  struct Case {
    std::string name;
    bool removable;
  };
  const Case cases[] = {{elsewhere.Path("outside"), false},
                        {"sub/x", false},
                        {"..", false},
                        {kUpdater, false},
                        {"updater.lock", false},
                        {"1f_updater", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("1f_updater", "old download");
    dir.Write("updater.lock", "keep");
    const auto run = RunUpdater(dir, {"-delete", c.name});
    EXPECT_EQ(0, run.exitCode) << run.log;
    EXPECT_TRUE(HasLogLine(run, "deletefile " + c.name)) << run.log;
    EXPECT_EQ(!c.removable, HasLogLine(run, "deletefile ignored: not a download beside the updater"))
        << run.log;
    EXPECT_EQ(c.removable, !dir.Exists("1f_updater"));
    EXPECT_EQ("keep", elsewhere.Read("outside"));
    EXPECT_EQ("keep", dir.Read(kUpdater));
    EXPECT_EQ("keep", dir.Read("sub/x"));
    EXPECT_EQ("keep", dir.Read("updater.lock"));
    fs::remove(dir.Root() / "updater.log");
  }
}

// A renewal that ended early leaves its download; any later run removes such downloads of the
// updater, and only those.
TEST(SelfUpdateEndToEnd, LeftoverDownloadsOfTheUpdaterGo) {
  TempDir dir;
  WriteConfig(dir, "config.bin", "-language en -edition e -game g -execute " + testing::NoOpGame() + "\n");
  const std::set<std::string> gone = {"1f2e3d4c5b_" + kUpdater, "1F2E3D4C5B_U" + kUpdater.substr(1)};
  const std::set<std::string> kept = {"1f2e3d4c5b_readme.txt", "1f_" + kUpdater, "x1f2e3d4c5b_" + kUpdater,
                                      kUpdater};
  for (const auto& name : gone) dir.Write(name, "download");
  for (const auto& name : kept) dir.Write(name, "keep");
  dir.Write("2a3b4c5d6e_" + kUpdater + "/inside", "keep");
  const auto run = RunUpdater(dir, {});
  EXPECT_EQ(0, run.exitCode) << run.log;
  for (const auto& name : gone) EXPECT_FALSE(dir.Exists(name)) << name << run.log;
  for (const auto& name : kept) EXPECT_EQ("keep", dir.Read(name)) << name;
  EXPECT_EQ("keep", dir.Read("2a3b4c5d6e_" + kUpdater + "/inside"));
}

}  // namespace
}  // namespace korvalume
