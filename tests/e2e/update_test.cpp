// The updater binary end to end: releases built by its release tool, signed with a key made for
// the test, served on a loopback port, installed into a fresh game folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_updater.h"
#include "platform/file_identity.h"
#include "supervision/hardware_info.h"
#include "support/fixture_server.h"
#include "support/system_report.h"
#include "support/temp_dir.h"
#include "updatedata/digest_store.h"
#include "updatedata/hashes.h"
#include "updatedata/manifest.h"
#include "updatedata/scramble.h"
#include "updater/scene_update.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using testing::BuiltProgram;
using testing::FixtureServer;
using testing::Reply;
using testing::TempDir;

const std::string kUpdater = testing::ProgramFile("updater");
const std::string kVersionDir = "g/" + testing::ServerPlatform() + "/live/e/";

using testing::ReadAll;
using testing::WriteAll;

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// game.log is UTF-16LE; the demo game writes ASCII, so every other byte is the text.
std::string Utf16Text(const std::string& raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); i += 2) text += raw[i];
  return text;
}

// Runs a shell command line in a folder; the exit code, or -1 when the shell could not run it.
int Shell(const fs::path& folder, const std::string& command) {
  const std::string line = "cd " + Quote(folder.string()) + " && " + command;
  const int status = std::system(line.c_str());
  return status == -1 ? -1 : (status >> 8) & 0xff;
}

// The three releases of the sample game: each changes, adds and keeps files.
const std::map<std::string, std::string> kRelease[3] = {
    {{"VERSION", "1"}, {"readme.txt", "release one"}, {"data/level1.map", "meadow"}, {"game.exe", "exe one"}},
    {{"VERSION", "2"},
     {"readme.txt", "release two"},
     {"data/level1.map", "meadow"},
     {"game.exe", "exe one"},
     {"data/level2.map", "forest"}},
    {{"VERSION", "3"},
     {"readme.txt", "release two"},
     {"data/level1.map", "meadow with river"},
     {"game.exe", "exe three"},
     {"data/level2.map", "forest"},
     {"data/extra/bonus.map", "cave"}},
};

// One folder with the key, the release trees, the server's files and the game folder.
class UpdaterEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new TempDir();
    ASSERT_EQ(0, Shell(keys->Root(),
                       testing::StartCommand(BuiltProgram("updater-publish")) + " keygen key > /dev/null"));
    publicKey = ReadAll(keys->Root() / "key.pub");
    while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == '\r')) publicKey.pop_back();
    other = new TempDir();
    ASSERT_EQ(0, Shell(other->Root(),
                       testing::StartCommand(BuiltProgram("updater-publish")) + " keygen key > /dev/null"));
  }
  static void TearDownTestSuite() {
    delete keys;
    delete other;
  }

  void SetUp() override {
    ASSERT_TRUE(server.Listening());
    root = work.Root();
    game = root / "game";
    fs::create_directories(game);
    fs::create_directories(root / "srv" / kVersionDir);
    fs::copy_file(BuiltProgram("updater"), game / kUpdater);
    WriteAll(root / "plain.cfg", "-language en\n-edition e\n-game g\n-execute " + testing::NoOpGame() + "\n");
    ASSERT_EQ(0, Publish("scramble config.bin plain.cfg game/config.bin"));
  }

  int Publish(const std::string& arguments) {
    return Shell(root,
                 testing::StartCommand(BuiltProgram("updater-publish")) + " " + arguments + " > /dev/null");
  }

  std::string Address() const { return server.Address(); }

  // v0 (update 0, no packets, the installed updater's hash) and releases v1 ... vN built by
  // the release tool; every plain version file vK is signed as vK.txt.bin, and every manifest
  // the tool wrote beside one as vK.manifest.bin.
  void BuildReleases(int count, const std::map<std::string, std::string>* trees = kRelease) {
    ASSERT_EQ(0, Publish("first-version game/" + kUpdater + " " + Address() + "/bin/" + kUpdater + " v0"));
    for (int k = 1; k <= count; ++k) {
      const std::string n = std::to_string(k), prev = std::to_string(k - 1);
      for (const auto& [name, content] : trees[k - 1]) WriteAll(root / ("r" + n) / name, content);
      fs::create_directories(root / "srv/p" / ("r" + n));
      const std::string command = testing::StartCommand(BuiltProgram("updater")) +
                                  " -release 1 -language en -edition e -game g" + " -old_version v" + prev +
                                  " -old_hashes h" + prev + " -new_version v" + n + " -new_hashes h" + n +
                                  " -source r" + n + " -target srv/p/r" + n + " -tag demo -url " + Address() +
                                  "/p/r" + n + " -platform pc > /dev/null";
      ASSERT_EQ(0, Shell(root, command)) << "release " << k << "\n" << ReadAll(root / "updater.log");
    }
    for (int k = 0; k <= count; ++k) Sign("v" + std::to_string(k), "v" + std::to_string(k) + ".txt.bin");
    for (int k = 1; k <= count; ++k) SignManifest(k);
  }

  void SignManifest(int k) {
    const std::string v = "v" + std::to_string(k);
    ASSERT_TRUE(fs::exists(root / (v + ".manifest"))) << v;
    Sign(v + ".manifest", v + ".manifest.bin");
  }

  void Sign(const std::string& plain, const std::string& served, const TempDir* key = nullptr) {
    const std::string keyFile = ((key ? key : keys)->Root() / "key").string();
    ASSERT_EQ(0, Publish("sign " + Quote(keyFile) + " " + plain + " " + std::string("srv/") + kVersionDir +
                         served));
  }

  // The server answers every file below srv/, with `newest` as the newest version file.
  void Serve(const std::string& newest) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "srv")) {
      if (!entry.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(entry.path(), root / "srv").generic_string();
      server.Serve(path, Reply::WithLength(ReadAll(entry.path())));
    }
    server.Serve(std::string("/") + kVersionDir + "_main.txt.bin",
                 Reply::WithLength(ReadAll(root / "srv" / kVersionDir / newest)));
    const fs::path manifest = root / "srv" / kVersionDir / ManifestPathFor(newest);
    if (fs::exists(manifest)) {
      server.Serve(std::string("/") + kVersionDir + "_main.manifest.bin",
                   Reply::WithLength(ReadAll(manifest)));
    }
  }

  struct Run {
    int exitCode = -1;
    std::string out;
    std::string log;
  };

  // `environment` ("NAME=value ...") comes last and so replaces the settings before it.
  Run RunUpdater(const std::string& serverAddress, const std::string& environment = "",
                 const std::string& arguments = "") {
    // Every other address stays on a closed loopback port, and the instance lock lives in this
    // test's folder, so tests running side by side neither wait for each other nor leave the machine.
    const std::string command =
        "KORVALUME_UI=console KORVALUME_SCENE_SERVICE=127.0.0.1:9 "
        "KORVALUME_BUGREPORT=127.0.0.1:9 XDG_RUNTIME_DIR=" +
        Quote(root.string()) + " KORVALUME_UPDATE_SERVER=" + serverAddress +
        " KORVALUME_PUBLIC_KEY=" + Quote(publicKey) + " " + environment + " timeout 120 " +
        testing::StartCommand("./" + kUpdater) + arguments + " > ../stdout.txt 2> ../stderr.txt";
    Run run;
    run.exitCode = Shell(game, command);
    run.out = testing::ProgramOutput(ReadAll(root / "stdout.txt"));
    run.log = ReadAll(game / "updater.log");
    return run;
  }

  // The content of an installed file as the game reads it (descrambled where stored scrambled).
  std::string Installed(const std::string& name) const {
    if (!fs::exists(game / name)) return "<missing>";
    std::string text = ReadAll(game / name);
    if (IsScrambledName(name)) Scramble(name, reinterpret_cast<uint8_t*>(text.data()), text.size());
    return text;
  }

  void ExpectRelease(int k) const {
    for (const auto& [name, content] : kRelease[k - 1]) EXPECT_EQ(content, Installed(name)) << name;
  }

  // The requests for version files and packets: a manifest that is looked for and not published
  // is shown by the cases about manifests.
  std::vector<testing::ReceivedRequest> Requests() const {
    std::vector<testing::ReceivedRequest> requests = server.Requests();
    std::erase_if(requests, [](const testing::ReceivedRequest& r) {
      return r.path.find(".manifest.bin") != std::string::npos;
    });
    return requests;
  }

  std::vector<std::string> Paths(size_t from = 0) const {
    std::vector<std::string> paths;
    const auto requests = Requests();
    for (size_t i = from; i < requests.size(); ++i) paths.push_back(requests[i].path);
    return paths;
  }

  static TempDir* keys;
  static TempDir* other;
  static std::string publicKey;
  FixtureServer server;
  TempDir work;
  fs::path root, game;
};

TempDir* UpdaterEndToEnd::keys = nullptr;
TempDir* UpdaterEndToEnd::other = nullptr;
std::string UpdaterEndToEnd::publicKey;

std::string VersionFile(const std::string& name) { return std::string("/") + kVersionDir + name; }

// The "Status: " lines of an updater log, in order.
std::vector<std::string> StatusLines(const std::string& log) {
  std::vector<std::string> lines;
  for (size_t at = log.find("|Status: "); at != std::string::npos; at = log.find("|Status: ", at + 1)) {
    lines.push_back(log.substr(at + 9, log.find('\r', at) - at - 9));
  }
  return lines;
}

// Nothing installed: the empty folder matches v0, and release 3's own packets weigh less than
// the three patches since then, so they come instead. A second run finds the folder up to date:
// one version file, no packet.
TEST_F(UpdaterEndToEnd, FreshFolderGetsTheNewestPacketsThenIsUpToDate) {
  BuildReleases(3);
  Serve("v3.txt.bin");
  Run run = RunUpdater(Address());
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ((std::vector<std::string>{VersionFile("_main.txt.bin"), VersionFile("v2.txt.bin"),
                                      VersionFile("v1.txt.bin"), VersionFile("v0.txt.bin"),
                                      "/p/r3/demo_patch_pc.gar", "/p/r3/demo_install_pc_01.gar"}),
            Paths());
  ExpectRelease(3);
  EXPECT_NE(std::string::npos, run.out.find("set versionhash 3.g\n")) << run.out;
  EXPECT_NE(std::string::npos, run.log.find("|state 8")) << run.log;
  // The lock was taken in this test's own folder: runs side by side never wait for each other.
  // Windows locks with a named mutex instead, which leaves no file.
  EXPECT_EQ(!testing::UnderWine(), fs::exists(root / "KorvalumeUpdater-g-e.lock"));
  EXPECT_EQ((std::vector<std::string>{"GAME_UPDATE", "GAME_UPDATE_DONE", "QUIB_UPDATE", "QUIB_UPDATE_DONE",
                                      "QUIT"}),
            StatusLines(run.log));

  const size_t before = Requests().size();
  run = RunUpdater(Address());
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_EQ(std::vector<std::string>{VersionFile("_main.txt.bin")}, Paths(before));
  EXPECT_NE(std::string::npos, run.out.find("set versionhash 3.g\n")) << run.out;
  EXPECT_EQ(std::string::npos, run.log.find("paket ")) << run.log;
  ExpectRelease(3);
}

// The digests of the installed files are kept in the game folder, so an up-to-date start
// takes them from there. A change the file's size, times and index do not show (here the
// entry made to fit the changed file) is not seen then; -verify reads every file and repairs it.
TEST_F(UpdaterEndToEnd, KeptDigestsHideWhatOnlyVerifyFinds) {
  BuildReleases(3);
  Serve("v3.txt.bin");
  ASSERT_EQ(0, RunUpdater(Address()).exitCode);
  ExpectRelease(3);
  const std::string store = (game / kDigestStoreFile).string();
  ASSERT_TRUE(fs::exists(store));
  const std::string name = "data/level2.map";
  const std::string path = (game / name).string();
  // A file installed in the clock step the store was written in is read again by the next start,
  // and kept only when it was not changed moments before that.
  const auto settle = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_EQ(0, RunUpdater(Address()).exitCode);
  };
  settle();
  std::optional<DigestStore::Digest> kept;
  if (!testing::UnderWine()) {
    DigestStore digests(store);
    ASSERT_EQ(DigestStoreLoad::Loaded, digests.Load());
    kept = digests.Known(name, *platform::IdentifyFile(path));
    ASSERT_EQ(FileSha256(path), kept);
  }
  // The same size in the installed form, and the old write time. Windows keeps no change time,
  // so that is all it takes there; here the change time gives it away, so the entry is made to
  // fit the changed file as a tool that resets every time would leave it.
  std::string changed = "jungle";
  if (IsScrambledName(name)) Scramble(name, reinterpret_cast<uint8_t*>(changed.data()), changed.size());
  const auto changeUnseen = [&] {
    const fs::file_time_type time = fs::last_write_time(path);
    WriteAll(path, changed);
    fs::last_write_time(path, time);
    if (testing::UnderWine()) return;
    DigestStore digests(store);
    ASSERT_EQ(DigestStoreLoad::Loaded, digests.Load());
    digests.Record(name, *platform::IdentifyFile(path), *kept);
    // A later step of the file clock than the change, or the entry would not be trusted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(digests.Save());
  };
  changeUnseen();

  size_t before = Requests().size();
  Run run = RunUpdater(Address());
  EXPECT_EQ(0, run.exitCode) << run.log;
  EXPECT_EQ(std::vector<std::string>{VersionFile("_main.txt.bin")}, Paths(before));
  EXPECT_EQ("jungle", Installed(name));

  run = RunUpdater(Address(), "", " -verify 1");
  EXPECT_EQ(0, run.exitCode) << run.log;
  EXPECT_NE(std::string::npos, run.log.find("reading every installed file")) << run.log;
  EXPECT_NE(std::string::npos, run.log.find("paket ")) << run.log;
  ExpectRelease(3);

  // Every N-th start reads everything as -verify does; the count is kept with the digests.
  settle();
  changeUnseen();
  run = RunUpdater(Address(), "KORVALUME_VERIFY_EVERY=3");
  EXPECT_EQ("jungle", Installed(name)) << run.log;
  run = RunUpdater(Address(), "KORVALUME_VERIFY_EVERY=3");
  EXPECT_NE(std::string::npos, run.log.find("reading every installed file")) << run.log;
  ExpectRelease(3);
}

// Two versions behind: three version files, then release 3's packets that the folder does not
// match (its patch, and the install packet of what release 2 changed), which weigh less than both
// patches; only the first version-file request carries the machine description.
TEST_F(UpdaterEndToEnd, TwoVersionsBehindWalksBackToTheInstalledVersion) {
  BuildReleases(3);
  Serve("v1.txt.bin");
  {
    const Run first = RunUpdater(Address());
    ASSERT_EQ(0, first.exitCode) << first.out << first.log;
  }
  ExpectRelease(1);

  Serve("v3.txt.bin");
  const size_t before = Requests().size();
  const Run run = RunUpdater(Address());
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_EQ((std::vector<std::string>{VersionFile("_main.txt.bin"), VersionFile("v2.txt.bin"),
                                      VersionFile("v1.txt.bin"), "/p/r3/demo_patch_pc.gar",
                                      "/p/r3/demo_install_pc_01.gar"}),
            Paths(before));
  ExpectRelease(3);

  const auto requests = Requests();
  const std::string& first = requests[before].query;
  EXPECT_EQ(0u, first.rfind("r=", 0)) << first;
  EXPECT_NE(std::string::npos, first.find("&d=")) << first;
  EXPECT_NE(std::string::npos, first.find("&i=")) << first;
  for (size_t i = before + 1; i < before + 3; ++i) {
    EXPECT_EQ(0u, requests[i].query.rfind("r=", 0)) << requests[i].query;
    EXPECT_EQ(std::string::npos, requests[i].query.find("&d=")) << requests[i].query;
    EXPECT_NE(std::string::npos, requests[i].query.find("&i=")) << requests[i].query;
  }
  for (size_t i = before + 3; i < requests.size(); ++i) EXPECT_EQ("", requests[i].query) << requests[i].path;
}

// A chain whose oldest file (update 0) still needs packets: the newest release's needed packets.
TEST_F(UpdaterEndToEnd, NoMatchingVersionInstallsTheNewestInFull) {
  BuildReleases(3);
  // The version file and its manifest both carry the update number on their second line.
  for (const char* name : {"v1", "v1.manifest"}) {
    std::string text = ReadAll(root / name);
    const size_t number = text.find("\r\n1\r\n");
    ASSERT_NE(std::string::npos, number) << name;
    text.replace(number, 5, "\r\n0\r\n");
    WriteAll(root / name, text);
  }
  Sign("v1", "v1.txt.bin");
  SignManifest(1);
  Serve("v3.txt.bin");
  const Run run = RunUpdater(Address());
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  const auto paths = Paths();
  ASSERT_EQ(5u, paths.size());
  EXPECT_EQ(VersionFile("v1.txt.bin"), paths[2]);
  EXPECT_EQ("/p/r3/demo_patch_pc.gar", paths[3]);
  EXPECT_EQ("/p/r3/demo_install_pc_01.gar", paths[4]);
  ExpectRelease(3);
}

// A packet that descrambles and unpacks but is not the signed one changes nothing.
TEST_F(UpdaterEndToEnd, TamperedPacketIsRefused) {
  BuildReleases(2);
  Serve("v1.txt.bin");
  {
    const Run first = RunUpdater(Address());
    ASSERT_EQ(0, first.exitCode) << first.out << first.log;
  }
  Serve("v2.txt.bin");
  server.Serve("/p/r2/demo_patch_pc.gar", Reply::WithLength(ReadAll(root / "srv/p/r1/demo_patch_pc.gar")));
  const Run run = RunUpdater(Address());
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_NE(std::string::npos, run.out.find("Error\nWrong paket hash.\nArchive: demo_patch_pc.gar\n"))
      << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("set versionhash")) << run.out;
  // A failed game update skips the scene update.
  EXPECT_EQ((std::vector<std::string>{"GAME_UPDATE", "GAME_UPDATE_DONE", "QUIT"}), StatusLines(run.log));
  ExpectRelease(1);
  EXPECT_EQ("<missing>", Installed("data/level2.map"));
}

TEST_F(UpdaterEndToEnd, VersionFileSignedWithAnotherKeyIsRefused) {
  BuildReleases(1);
  Sign("v1", "v1.txt.bin", other);
  Serve("v1.txt.bin");
  const Run run = RunUpdater(Address());
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_NE(std::string::npos, run.out.find("Error\nunzip error\n")) << run.out;
  EXPECT_EQ(1u, Requests().size());
  EXPECT_EQ("<missing>", Installed("readme.txt"));
}

TEST_F(UpdaterEndToEnd, ServerDownEndsOfflineWithExitCodeZero) {
  const Run run = RunUpdater("127.0.0.1:" + std::to_string(FixtureServer::ClosedPort()));
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_NE(std::string::npos, run.log.find("|offline")) << run.log;
  EXPECT_EQ(std::string::npos, run.out.find("Error")) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("set versionhash")) << run.out;
}

// After a complete game update the content folder follows the manifest; a manifest that cannot
// be had is reported without the error mark, and the game starts all the same.
TEST_F(UpdaterEndToEnd, SceneUpdateFollowsTheGameUpdate) {
  BuildReleases(1);
  Serve("v1.txt.bin");
  const std::string key(60, 'k');
  const std::string scene = "KORVALUME_SCENE_SERVICE=" + Address() + " KORVALUME_MANIFEST_KEY=" + key;
  const std::string manifestUrl = "http://" + Address() + kSceneServicePath;
  server.Serve(kSceneServicePath, Reply::NotFound());
  Run run = RunUpdater(Address(), scene);
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_NE(std::string::npos,
            run.out.find("QUIB ERROR: update failed:\nCould not get QUIB update info.\n\rDownload "
                         "error: " +
                         manifestUrl + "\n"))
      << run.out;
  EXPECT_NE(std::string::npos, run.out.find("set versionhash 1.g\n")) << run.out;

  std::string manifest =
      Address() + "/c/scene.txt " + BufferMd5Text(reinterpret_cast<const uint8_t*>("scenery"), 7) + "\r\n";
  Scramble(key, reinterpret_cast<uint8_t*>(manifest.data()), manifest.size());
  server.Serve(kSceneServicePath, Reply::WithLength(manifest));
  server.Serve("/c/scene.txt", Reply::WithLength("scenery"));
  run = RunUpdater(Address(), scene);
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_EQ(std::string::npos, run.out.find("QUIB ERROR")) << run.out;
  EXPECT_EQ("scenery", Installed("quib/scene.txt"));
  // The check empties the rate line; the move shows a blank status.
  const size_t check = run.out.find("Checking for scene update\n\n");
  const size_t download = run.out.find("Downloading scene update\n", check);
  EXPECT_NE(std::string::npos, check) << run.out;
  EXPECT_NE(std::string::npos, download) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("\n \n", download)) << run.out;
  EXPECT_EQ((std::vector<std::string>{"GAME_UPDATE", "GAME_UPDATE_DONE", "QUIB_UPDATE", "QUIB_UPDATE_DONE",
                                      "QUIT"}),
            StatusLines(run.log));
}

// The scene-service setting decides whether there is a scene update and where its manifest is
// asked for. Without one (empty, or a text that is no http address) the flow goes from the game
// update straight to quitting: nothing is asked, shown or logged of it, and the game starts.
TEST_F(UpdaterEndToEnd, SceneServiceSettingTurnsTheSceneUpdateOnOrOff) {
  BuildReleases(1);
  Serve("v1.txt.bin");
  const std::string key(60, 'k');
  std::string manifest =
      Address() + "/c/scene.txt " + BufferMd5Text(reinterpret_cast<const uint8_t*>("scenery"), 7) + "\r\n";
  Scramble(key, reinterpret_cast<uint8_t*>(manifest.data()), manifest.size());
  server.Serve(kSceneServicePath, Reply::WithLength(manifest));
  server.Serve("/alt/manifest", Reply::WithLength(manifest));
  server.Serve("/c/scene.txt", Reply::WithLength("scenery"));
  struct Case {
    std::string setting;
    std::string manifestTarget;  // the request the service gets; empty for none
    std::string shownAddress;    // the address the log names; empty for none
    std::string refusal;         // in the log when the setting is refused
  } cases[] = {
      {"", "", "", ""},
      {Address(), kSceneServicePath, "http://" + Address() + kSceneServicePath, ""},
      {"http://" + Address() + "/alt/manifest?q=1", "/alt/manifest?q=1",
       "http://" + Address() + "/alt/manifest?q=1", ""},
      // Port 80 of the loopback: the fetch fails, but it went to the service's address.
      {"127.0.0.1", "", "http://127.0.0.1/Service/update.asmx/GetUpdateFile", ""},
      {"https://" + Address() + "/x", "", "", "only http:// addresses are fetched"},
      {"no host at all", "", "", "a blank or control character"},
      {Address() + "/x", "", "", "a path or query needs the whole http:// address"},
      {"127.0.0.1:http", "", "", "no host or port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("setting '" + c.setting + "'");
    fs::remove_all(game / "quib");
    const size_t before = server.Requests().size();
    const Run run = RunUpdater(
        Address(), "KORVALUME_SCENE_SERVICE=" + Quote(c.setting) + " KORVALUME_MANIFEST_KEY=" + key);
    EXPECT_EQ(0, run.exitCode) << run.out << run.log;
    EXPECT_NE(std::string::npos, run.out.find("set versionhash 1.g\n")) << run.out;
    // The framework log is UTF-16; its ASCII lines read as bytes once the zero bytes go.
    std::string framework = ReadAll(game / "watchdog.log");
    std::erase(framework, '\0');
    EXPECT_NE(std::string::npos, framework.find("|startProgramm " + testing::NoOpGame() + ",")) << framework;
    std::vector<std::string> sceneRequests;
    std::string body;
    const auto requests = server.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].method != "POST") continue;
      sceneRequests.push_back(requests[i].target);
      body = requests[i].bytes;
    }
    const bool scene = !c.shownAddress.empty();
    EXPECT_EQ(
        c.manifestTarget.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.manifestTarget},
        sceneRequests);
    if (!c.manifestTarget.empty()) {
      EXPECT_EQ("scenery", Installed("quib/scene.txt"));
      if (c.manifestTarget.ends_with("?q=1")) {
        EXPECT_TRUE(body.ends_with("&profiles=&q=1")) << body;
      }
    }
    if (scene) {
      EXPECT_TRUE(run.log.find("|download file: " + c.shownAddress + "\r\n") != std::string::npos) << run.log;
      EXPECT_EQ((std::vector<std::string>{"GAME_UPDATE", "GAME_UPDATE_DONE", "QUIB_UPDATE",
                                          "QUIB_UPDATE_DONE", "QUIT"}),
                StatusLines(run.log));
    } else {
      EXPECT_EQ((std::vector<std::string>{"GAME_UPDATE", "GAME_UPDATE_DONE", "QUIT"}), StatusLines(run.log));
      EXPECT_EQ(std::string::npos, run.log.find("QUIB")) << run.log;
      EXPECT_EQ(std::string::npos, run.out.find("QUIB")) << run.out;
      EXPECT_EQ(std::string::npos, run.out.find("scene")) << run.out;
      EXPECT_FALSE(fs::exists(game / "quib"));
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(std::string::npos, run.log.find("refused (")) << run.log;
    } else {
      EXPECT_NE(std::string::npos, run.log.find("' refused (" + c.refusal)) << run.log;
    }
  }
}

// A stock static web server, as a publisher would run one.
TEST_F(UpdaterEndToEnd, UpdatesFromPythonHttpServer) {
  if (Shell(root, "command -v python3 > /dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  server.Stop();
  const int port = FixtureServer::UnusedPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(0, Publish("first-version game/" + kUpdater + " " + address + "/bin/" + kUpdater + " v0"));
  for (const auto& [name, content] : kRelease[0]) WriteAll(root / "r1" / name, content);
  fs::create_directories(root / "srv/p/r1");
  ASSERT_EQ(0, Shell(root, testing::StartCommand(BuiltProgram("updater")) +
                               " -release 1 -language en -edition e -game g -old_version v0 -old_hashes h0"
                               " -new_version v1 -new_hashes h1 -source r1 -target srv/p/r1 -tag demo -url " +
                               address + "/p/r1 -platform pc > /dev/null"));
  Sign("v0", "v0.txt.bin");
  Sign("v1", "_main.txt.bin");
  Sign("v1.manifest", "_main.manifest.bin");
  // Started without a "cd ... &&" in front, so "$!" is the server itself and not a subshell.
  const std::string pidFile = (root / "http.pid").string();
  const std::string start = "python3 -m http.server " + std::to_string(port) +
                            " --bind 127.0.0.1 --directory " + Quote((root / "srv").string()) + " > " +
                            Quote((root / "http.log").string()) + " 2>&1 & echo $! > " + Quote(pidFile);
  ASSERT_EQ(0, std::system(start.c_str()));
  struct StopServer {
    std::string pidFile;
    ~StopServer() { std::system(("kill $(cat " + Quote(pidFile) + ") 2>/dev/null").c_str()); }
  } stopServer{pidFile};
  Shell(root,
        "for i in $(seq 50); do python3 -c 'import socket,sys; socket.create_connection((\"127.0.0.1\"," +
            std::to_string(port) + "))' 2>/dev/null && break; sleep 0.1; done");
  const Run run = RunUpdater(address);
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  ExpectRelease(1);
  EXPECT_NE(std::string::npos, run.out.find("set versionhash 1.g\n")) << run.out;
}

// The release tool's manifest, signed and published beside the version file: two equal files
// deleted from the game folder cancel out of the packet hash, and only the manifest finds them.
// Once the folder has seen a manifest, answering 404 for it does not bring the weaker check back,
// even where manifests are not required.
TEST_F(UpdaterEndToEnd, PublishedManifestRepairsDeletedTwinsAndCannotBeWithdrawn) {
  const std::map<std::string, std::string> twins[1] = {
      {{"VERSION", "1"}, {"a.dll", "twin"}, {"b.dll", "twin"}, {"readme.txt", "one"}}};
  const std::string kOptional = "KORVALUME_REQUIRE_MANIFEST=0";
  BuildReleases(1, twins);
  Serve("v1.txt.bin");
  Run run = RunUpdater(Address(), kOptional);
  ASSERT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_EQ("twin", Installed("b.dll"));
  EXPECT_EQ(std::string::npos, run.log.find("manifest missing: /" + kVersionDir + "_main")) << run.log;

  fs::remove(game / "a.dll");
  fs::remove(game / "b.dll");
  run = RunUpdater(Address(), kOptional);
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_NE(std::string::npos, run.log.find("|paket demo_patch_pc.gar\r\n")) << run.log;
  EXPECT_EQ("twin", Installed("a.dll"));
  EXPECT_EQ("twin", Installed("b.dll"));

  server.Serve(std::string("/") + kVersionDir + "_main.manifest.bin", Reply::NotFound());
  fs::remove(game / "a.dll");
  fs::remove(game / "b.dll");
  run = RunUpdater(Address(), kOptional);
  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_NE(std::string::npos,
            run.out.find("Manifest refused: missing: /" + kVersionDir + "_main.manifest.bin"))
      << run.out;
  EXPECT_EQ(std::string::npos, run.log.find("|paket ")) << run.log;
  EXPECT_EQ("<missing>", Installed("a.dll"));
}

// The answer to a manifest lookup, from hosts as they are: 403 (a private bucket, many CDNs), 404
// and 410 mean there is none, at once and without a retry; with manifests required that refuses
// the version and the game starts as it is, without the rule the update goes on. 401, 500 and a
// dropped connection are failed exchanges like any other: retried until the budget is spent.
TEST_F(UpdaterEndToEnd, ManifestLookupAnswers) {
  BuildReleases(1);
  Serve("v1.txt.bin");
  WriteAll(root / "plain.cfg",
           "-language en\n-edition e\n-game g\n-execute " + BuiltProgram("korvalume-demo-game") + "\n");
  ASSERT_EQ(0, Publish("scramble config.bin plain.cfg config.bin"));
  const std::string lookup = VersionFile("_main.manifest.bin");
  struct Case {
    const char* what;
    Reply reply;
    bool none;  // an answer that there is no manifest
  } cases[] = {
      {"403", Reply::ErrorPage(403), true},  {"404", Reply::NotFound(), true},
      {"410", Reply::ErrorPage(410), true},  {"401", Reply::ErrorPage(401), false},
      {"500", Reply::ErrorPage(500), false}, {"closed at once", Reply::CloseAtOnce(), false},
  };
  for (const Case& c : cases) {
    for (const bool required : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (required ? ", required" : ", not required"));
      fs::remove_all(game);
      fs::create_directories(game);
      fs::copy_file(BuiltProgram("updater"), game / kUpdater);
      fs::copy_file(root / "config.bin", game / "config.bin");
      server.Serve(lookup, c.reply);
      const size_t before = server.Requests().size();
      const Run run =
          RunUpdater(Address(), required ? "KORVALUME_REQUIRE_MANIFEST=1" : "KORVALUME_REQUIRE_MANIFEST=0");
      EXPECT_EQ(0, run.exitCode) << run.out << run.log;
      size_t lookups = 0;
      const auto requests = server.Requests();
      for (size_t i = before; i < requests.size(); ++i) lookups += requests[i].path == lookup ? 1 : 0;
      const bool refused = run.out.find("Manifest refused: missing: " + lookup + "\n") != std::string::npos;
      if (c.none) {
        EXPECT_EQ(1u, lookups);
        EXPECT_EQ(std::string::npos, run.log.find("|retry ")) << run.log;
        EXPECT_NE(std::string::npos, run.log.find("|manifest missing: " + lookup + "\r\n")) << run.log;
        EXPECT_EQ(required, refused) << run.out;
        EXPECT_EQ(required ? "<missing>" : "release one", Installed("readme.txt"));
      } else {
        // The first attempt and the six retries of the process.
        EXPECT_EQ(7u, lookups);
        EXPECT_NE(std::string::npos, run.log.find("|offline\r\n")) << run.log;
        EXPECT_FALSE(refused) << run.out;
        EXPECT_EQ("<missing>", Installed("readme.txt"));
      }
      EXPECT_NE(std::string::npos, Utf16Text(ReadAll(game / "game.log")).find("demo game started"))
          << run.log;
    }
  }
}

#ifndef _WIN32
// A folder link another user planted in the game or scene folder is never written through: the
// packet behind it fails as a whole, the scene update fails, and the game starts all the same.
// The same link of the player is followed as any folder.
TEST_F(UpdaterEndToEnd, AStrangersFolderLinkIsNotWrittenThrough) {
  if (testing::UnderWine() || ::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  BuildReleases(1);
  Serve("v1.txt.bin");
  const std::string key(60, 'k');
  std::string manifest =
      Address() + "/c/scene.txt " + BufferMd5Text(reinterpret_cast<const uint8_t*>("scenery"), 7) + "\r\n";
  Scramble(key, reinterpret_cast<uint8_t*>(manifest.data()), manifest.size());
  server.Serve(kSceneServicePath, Reply::WithLength(manifest));
  server.Serve("/c/scene.txt", Reply::WithLength("scenery"));
  const std::string scene = "KORVALUME_SCENE_SERVICE=" + Address() + " KORVALUME_MANIFEST_KEY=" + key;
  const std::string config = ReadAll(game / "config.bin");
  struct Case {
    std::string link;     // below the game folder, pointing at a folder outside
    bool stranger;        // owned by another user rather than by the one running the updater
    std::string refused;  // the file the log names as refused; empty when the link is followed
  };
  const Case cases[] = {
      {"data", true, "data/level1.map"},        {"data", false, ""}, {"quib", true, "quib/new/scene.txt"},
      {"quib/new", true, "quib/new/scene.txt"}, {"quib", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + (c.stranger ? " of another user" : " of the player"));
    fs::remove_all(game);
    fs::create_directories(game);
    fs::copy_file(BuiltProgram("updater"), game / kUpdater);
    WriteAll(game / "config.bin", config);
    TempDir outside;
    fs::create_directories((game / c.link).parent_path());
    fs::create_symlink(outside.Root(), game / c.link);
    if (c.stranger) {
      ASSERT_EQ(0, ::lchown((game / c.link).c_str(), 12345, 12345));
    }
    const Run run = RunUpdater(Address(), scene);
    EXPECT_EQ(0, run.exitCode) << run.out << run.log;
    std::string framework = ReadAll(game / "watchdog.log");
    std::erase(framework, '\0');
    EXPECT_NE(std::string::npos, framework.find("|startProgramm " + testing::NoOpGame() + ",")) << framework;
    const bool gameLink = c.link == "data";
    if (c.stranger) {
      EXPECT_NE(std::string::npos, run.log.find("|refused " + c.refused + ": " + c.link +
                                                " is a symbolic link of another user\r\n"))
          << run.log;
      std::vector<std::string> written;
      for (const auto& entry : fs::recursive_directory_iterator(outside.Root()))
        written.push_back(entry.path().string());
      EXPECT_EQ(std::vector<std::string>{}, written);
      if (gameLink) {
        // All or nothing: the files of the packet beside the link are not installed either.
        EXPECT_EQ("<missing>", Installed("readme.txt"));
        EXPECT_EQ(std::string::npos, run.out.find("set versionhash")) << run.out;
      } else {
        ExpectRelease(1);
        EXPECT_NE(std::string::npos, run.out.find("QUIB ERROR")) << run.out;
      }
    } else {
      ExpectRelease(1);
      EXPECT_EQ(std::string::npos, run.out.find("QUIB ERROR")) << run.out;
      EXPECT_EQ("scenery", Installed("quib/scene.txt"));
      // Written through the link, which stays: the files lie in the folder it points to.
      EXPECT_TRUE(fs::is_symlink(game / c.link));
      EXPECT_TRUE(fs::is_regular_file(outside.Root() / (gameLink ? "level1.map" : "scene.txt")));
    }
  }
}
#endif

// The machine description of the version check at each report level, read back as the server
// reads it: the whole description, the same without the network interfaces' addresses, or no
// "d=" at all; the random token and the installation id stay in every case.
TEST_F(UpdaterEndToEnd, SystemReportLevelsSendWhatTheySay) {
  BuildReleases(1);
  Serve("v1.txt.bin");
  // What this machine is, as the updater running here detects it; the clock of the processor
  // may change between two readings.
  const auto steady = [](const std::string& text) {
    return std::regex_replace(text, std::regex("(CPU=[^&]*/)[0-9]+"), "$1MHz");
  };
  std::optional<std::string> here;
  if (!testing::UnderWine()) {
    SystemHardwareInfo info;
    info.Detect();
    here = steady(info.Describe('&'));
  }
  struct Case {
    const char* level;  // nullptr: not set, the build's own ("full" unless configured otherwise)
    bool sent;
    bool addresses;
  } cases[] = {
      {"full", true, true}, {"no-addresses", true, false}, {"none", false, false}, {nullptr, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "not set");
    const size_t before = server.Requests().size();
    const Run run = RunUpdater(Address(), c.level ? std::string("KORVALUME_SYSTEM_REPORT=") + c.level : "");
    EXPECT_EQ(0, run.exitCode) << run.out << run.log;
    const auto requests = server.Requests();
    ASSERT_LT(before, requests.size());
    const testing::ReceivedRequest& check = requests[before];
    EXPECT_EQ(VersionFile("_main.txt.bin"), check.path);
    EXPECT_TRUE(testing::QueryValue(check.query, "r")) << check.query;
    EXPECT_TRUE(testing::QueryValue(check.query, "i")) << check.query;
    const std::optional<std::string> sent = testing::QueryValue(check.query, "d");
    ASSERT_EQ(c.sent, sent.has_value()) << check.query;
    if (!c.sent) continue;
    const std::optional<std::string> report = testing::ReportInQuery(check.query);
    ASSERT_TRUE(report) << check.query;
    EXPECT_NE(std::string::npos, report->find(testing::UnderWine() ? "PLATFORM=Windows" : "PLATFORM=Linux"))
        << *report;
    EXPECT_EQ(c.addresses, report->find("MAC=") != std::string::npos) << *report;
    if (here) {
      // Every item the machine has, the addresses only where they are to be sent.
      const std::string expected = c.addresses ? *here : here->substr(0, here->find("&MAC="));
      EXPECT_EQ(expected, steady(*report));
    }
  }
}

// Downloads that would never end hold the player back no longer than their ceilings: a new
// updater that passes the updater cap is refused as it passes it, however it is framed, and a
// version file that drips just above the low-speed rule ends at its deadline. Either way the
// game starts.
TEST_F(UpdaterEndToEnd, EndlessDownloadsEndAtTheirCeilingsAndTheGameStarts) {
  BuildReleases(1);
  // Release 1 names another updater, served by the case.
  std::string v1 = ReadAll(root / "v1");
  const size_t line1 = v1.find("\r\n") + 2;
  v1.replace(line1, v1.find("\r\n", line1) - line1,
             std::string(64, 'a') + " " + Address() + "/bin/" + kUpdater);
  WriteAll(root / "v1", v1);
  Sign("v1", "v1.txt.bin");
  Serve("v1.txt.bin");
  WriteAll(root / "plain.cfg",
           "-language en\n-edition e\n-game g\n-execute " + BuiltProgram("korvalume-demo-game") + "\n");
  ASSERT_EQ(0, Publish("scramble config.bin plain.cfg config.bin"));
  const std::string block(4096, 'u');
  const std::string newest = ReadAll(root / "srv" / kVersionDir / "v1.txt.bin");
  struct Case {
    const char* what;
    std::string path;  // what the case serves
    Reply reply;
    std::string environment;
    std::string logLine;  // without its time stamp
  } cases[] = {
      {"updater with a length above the cap", "/bin/" + kUpdater,
       Reply().Send("HTTP/1.0 200 OK\r\nContent-Length: 2000000000\r\n\r\n").Repeat(block),
       "KORVALUME_UPDATER_CAP=262144", "updater longer than allowed: " + kUpdater},
      {"endless chunked updater", "/bin/" + kUpdater,
       Reply()
           .Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
           .Repeat("1000\r\n" + block + "\r\n"),
       "KORVALUME_UPDATER_CAP=262144", "updater longer than allowed: " + kUpdater},
      {"endless updater until the server closes", "/bin/" + kUpdater,
       Reply().Send("HTTP/1.0 200 OK\r\n\r\n").Repeat(block), "KORVALUME_UPDATER_CAP=262144",
       "updater longer than allowed: " + kUpdater},
      // About 2 KiB/s, above the low-speed rule of 1 KiB/s.
      {"version file dripping at 2 KiB/s", VersionFile("_main.txt.bin"),
       Reply()
           .Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(newest.size() + 1000000) + "\r\n\r\n")
           .Repeat(std::string(64, 'd'), 30),
       "KORVALUME_VERSION_FILE_DEADLINE=2", "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game);
    fs::create_directories(game);
    fs::copy_file(BuiltProgram("updater"), game / kUpdater);
    fs::copy_file(root / "config.bin", game / "config.bin");
    Serve("v1.txt.bin");
    server.Serve(c.path, c.reply);
    const size_t before = server.Requests().size();
    const Run run = RunUpdater(Address(), c.environment);
    EXPECT_EQ(0, run.exitCode) << run.out << run.log;
    EXPECT_NE(std::string::npos, run.log.find("|" + c.logLine + "\r\n")) << run.log;
    size_t asked = 0;
    const auto requests = server.Requests();
    for (size_t i = before; i < requests.size(); ++i) asked += requests[i].path == c.path ? 1 : 0;
    if (c.path == VersionFile("_main.txt.bin")) {
      EXPECT_NE(std::string::npos, run.log.find("|version check past its deadline: ")) << run.log;
      EXPECT_EQ(1u, asked);
    } else {
      // A refused updater is not asked for again, and nothing of it stays.
      EXPECT_EQ(1u, asked);
      EXPECT_NE(std::string::npos, run.out.find("Error\nCould not download the new Updater.\n")) << run.out;
      for (const auto& entry : fs::directory_iterator(game))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("_" + kUpdater)) << entry.path();
    }
    EXPECT_EQ(std::string::npos, run.out.find("set versionhash")) << run.out;
    EXPECT_EQ("<missing>", Installed("readme.txt"));
    EXPECT_NE(std::string::npos, Utf16Text(ReadAll(game / "game.log")).find("demo game started")) << run.log;
  }
}

// Without a manifest only the packet hash would stand between the server and the game folder: a
// packet whose files trade their digests keeps that hash, and a small packet that expands
// without end fills the disk before the hash can refuse it. With the manifest required (the
// build's setting) such a version is refused before its packet is asked for, and the game starts.
TEST_F(UpdaterEndToEnd, LegacyPathPacketsAreRefusedUnderTheRequiredManifest) {
  // Names whose installed form is their content, so trading the contents trades the digests.
  const std::map<std::string, std::string> real[1] = {
      {{"bin/a.dll", "alpha one"}, {"game.exe", "binary one"}}};
  BuildReleases(1, real);
  // The forged packets, built by the release tool as a publisher would, at the same name.
  const std::map<std::string, std::string> traded = {{"bin/a.dll", "binary one"}, {"game.exe", "alpha one"}};
  const std::map<std::string, std::string> bomb = {{"game.exe", std::string(size_t{64} << 20, '\0')}};
  std::map<std::string, std::string> forged;
  for (const auto& [what, tree] : {std::pair{"traded", &traded}, std::pair{"bomb", &bomb}}) {
    const std::string source = std::string("f_") + what;
    for (const auto& [name, content] : *tree) WriteAll(root / source / name, content);
    fs::create_directories(root / ("out_" + std::string(what)));
    ASSERT_EQ(0, Shell(root, testing::StartCommand(BuiltProgram("updater")) +
                                 " -release 1 -language en -edition e -game g -old_version v0 -old_hashes h0"
                                 " -new_version fv_" +
                                 what + " -new_hashes fh_" + what + " -source " + source + " -target out_" +
                                 what + " -tag demo -url " + Address() + "/p/r1 -platform pc > /dev/null"));
    forged[what] = ReadAll(root / ("out_" + std::string(what)) / "demo_patch_pc.gar");
  }
  ASSERT_LT(forged["bomb"].size(), size_t{1} << 20);
  WriteAll(root / "plain.cfg",
           "-language en\n-edition e\n-game g\n-execute " + BuiltProgram("korvalume-demo-game") + "\n");
  ASSERT_EQ(0, Publish("scramble config.bin plain.cfg config.bin"));
  const std::string lookup = VersionFile("_main.manifest.bin");
  for (const auto& [what, packet] : forged) {
    SCOPED_TRACE(what);
    fs::remove_all(game);
    fs::create_directories(game);
    fs::copy_file(BuiltProgram("updater"), game / kUpdater);
    fs::copy_file(root / "config.bin", game / "config.bin");
    Serve("v1.txt.bin");
    server.Serve(lookup, Reply::NotFound());
    server.Serve("/p/r1/demo_patch_pc.gar", Reply::WithLength(packet));
    const size_t before = server.Requests().size();
    const Run run = RunUpdater(Address());
    EXPECT_EQ(0, run.exitCode) << run.out << run.log;
    EXPECT_NE(std::string::npos, run.out.find("Manifest refused: missing: " + lookup + "\n")) << run.out;
    const auto requests = server.Requests();
    for (size_t i = before; i < requests.size(); ++i) EXPECT_NE("/p/r1/demo_patch_pc.gar", requests[i].path);
    EXPECT_FALSE(fs::exists(game / "game.exe"));
    EXPECT_FALSE(fs::exists(game / "bin/a.dll"));
    EXPECT_NE(std::string::npos, Utf16Text(ReadAll(game / "game.log")).find("demo game started")) << run.log;
  }
}

}  // namespace
}  // namespace korvalume
