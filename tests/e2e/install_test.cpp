// Installing packet files with "-install": the tree comes out as packed, failures change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/run_updater.h"
#include "platform/file_identity.h"
#include "updatedata/digest_store.h"
#include "updatedata/hashes.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvalume {
namespace {

using testing::HasLogLine;
using testing::RunUpdater;
using testing::TempDir;

// The header lines of a previous release's version file, as the release mode needs them.
const std::string kOldVersion = "MagicVersionFile\r\n" + std::string(64, 'a') + " h/p/updater\r\n6\r\n";

// The release mode over "src" into "out" against "old.txt", as a publisher calls it.
const std::vector<std::string> kReleaseArgs = {"-language",    "en",      "-edition",    "e",
                                               "-game",        "g",       "-release",    "1",
                                               "-old_version", "old.txt", "-old_hashes", "none.txt",
                                               "-new_version", "new.txt", "-new_hashes", "new_hashes.txt",
                                               "-source",      "src",     "-target",     "out",
                                               "-tag",         "v7",      "-url",        "http://h/p",
                                               "-platform",    "pc"};

// The game's files: scrambled on disk unless the name has no extension or an executable one.
const std::map<std::string, std::string> kTree = {
    {"a.txt", "alpha text"},
    {"sub/deeper/b.dat", std::string("bin\0ary", 7)},
    {"tool.exe", "MZ tool"},
    {"README", "read me"},
};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Packs kTree (or the given files of it) as the release tool does, scrambled with `key`.
std::vector<uint8_t> MakePacket(const std::string& key,
                                const std::map<std::string, std::string>& tree = kTree) {
  TempDir source;
  std::vector<ArchiveFile> files;
  // Inside a folder of its own, so a name that climbs out still lands in the temporary folder.
  for (const auto& [name, content] : tree) {
    source.Write("src/" + name, content);
    files.push_back({name, content.size()});
  }
  TempDir target;
  std::u16string error;
  EXPECT_NE(0u, WriteArchive(files, source.Path("src") + "/", key, target.Path("packet"), key, error));
  const std::string packed = target.Read("packet");
  return Bytes(packed);
}

// Every file below the folder except the logs, the packets and the record of digests, with its
// bytes.
std::map<std::string, std::string> Snapshot(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Root())) {
    if (!entry.is_regular_file()) continue;
    const std::string name = std::filesystem::relative(entry.path(), dir.Root()).generic_string();
    if (name == "updater.log" || name == "watchdog.log" || name == kDigestStoreFile ||
        name.ends_with(".gar") || name.ends_with(".GAR"))
      continue;
    files[name] = dir.Read(name);
  }
  return files;
}

void WriteConfig(const TempDir& dir) {
  std::vector<uint8_t> bytes =
      Bytes("-language en\n-edition std\n-game kv\n-installation fixed\n-allowedgameflags install");
  Scramble("config.bin", bytes);
  dir.Write("config.bin", bytes);
}

std::string Installed(const std::string& name, const std::string& content) {
  std::vector<uint8_t> bytes = Bytes(content);
  if (IsScrambledName(name)) Scramble(name, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The key is the path as given: letter case and a backslash for "/" do not matter, another
// name does.
TEST(InstallEndToEnd, InstallsIntoAnEmptyFolderUnderTheToolsName) {
  struct Case {
    const char* key;       // what the tool scrambled the packet with
    const char* fileName;  // where it lies below the game folder
    const char* argument;  // what "-install" names
  } cases[] = {
      {"v2_patch_pc.gar", "v2_patch_pc.gar", "v2_patch_pc.gar"},
      {"v2_patch_pc.gar", "V2_Patch_PC.GAR", "V2_Patch_PC.GAR"},
      {"packets/v2_patch_pc.gar", "packets/v2_patch_pc.gar", "packets\\v2_patch_pc.gar"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteConfig(dir);
    dir.Write(c.fileName, MakePacket(c.key));
    const auto run = RunUpdater(dir, {"-install", c.argument});
    ASSERT_EQ(0, run.exitCode) << c.argument << "\n" << run.log;

    std::map<std::string, std::string> expected;
    for (const auto& [name, content] : kTree) expected[name] = Installed(name, content);
    auto actual = Snapshot(dir);
    actual.erase("config.bin");
    EXPECT_EQ(expected, actual) << c.argument;
    // The next start takes the digests of what was installed without reading the files. The
    // store's file is moved past the clock step of the install, which would make every entry
    // count as possibly changed. Under Wine the entries carry Windows' file identities, which
    // this test, a Linux program, cannot make.
    if (testing::UnderWine()) continue;
    const std::filesystem::path store = dir.Root() / kDigestStoreFile;
    std::filesystem::last_write_time(store, std::filesystem::last_write_time(store) + std::chrono::hours(1));
    DigestStore digests(store.string());
    ASSERT_EQ(DigestStoreLoad::Loaded, digests.Load()) << c.argument;
    for (const auto& [name, content] : kTree) {
      const std::string path = dir.Path(name);
      EXPECT_EQ(FileSha256(path), digests.Known(name, *platform::IdentifyFile(path))) << name;
    }

    const std::string steps[] = {"installing " + std::string(c.argument), "reading", "descramble",
                                 "unpackage", "installed"};
    size_t at = 0;
    for (const auto& step : steps) {
      const size_t found = run.log.find("|" + step + "\r\n", at);
      EXPECT_NE(std::string::npos, found) << step << " after position " << at << " in\n" << run.log;
      at = found == std::string::npos ? at : found;
    }
    EXPECT_FALSE(HasLogLine(run, "install error"));
    EXPECT_FALSE(HasLogLine(run, "return error RETURN_INIT"));
    EXPECT_EQ(std::string::npos, run.out.find("Checking Version")) << "no window, no update";
  }
}

// Packets that must not install: the folder stays exactly as it was.
TEST(InstallEndToEnd, BadPacketsChangeNothing) {
  const std::vector<uint8_t> good = MakePacket("v2_patch_pc.gar");
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  struct Case {
    const char* what;
    const char* fileName;
    std::vector<uint8_t> bytes;
    bool reads;
  } cases[] = {
      {"renamed", "v3_patch_pc.gar", good, true},
      {"truncated", "v2_patch_pc.gar", truncated, true},
      {"unsafe name", "v2_patch_pc.gar",
       MakePacket("v2_patch_pc.gar", {{"ok.txt", "x"}, {"../escape.txt", "y"}}), true},
      {"empty", "v2_patch_pc.gar", {}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteConfig(dir);
    dir.Write("existing.txt", std::string("kept as it was"));
    dir.Write(c.fileName, c.bytes);
    const auto before = Snapshot(dir);

    const auto run = RunUpdater(dir, {"-install", c.fileName});
    EXPECT_EQ(4, run.exitCode) << c.what;
    EXPECT_EQ(before, Snapshot(dir)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.Root().parent_path() / "escape.txt")) << c.what;
    EXPECT_TRUE(HasLogLine(run, "install error")) << c.what;
    EXPECT_EQ(c.reads, HasLogLine(run, "reading")) << c.what;
    EXPECT_NE(std::string::npos, run.log.find("\nArchive: " + std::string(c.fileName) + "\r\n"))
        << c.what << "\n"
        << run.log;
    EXPECT_TRUE(HasLogLine(run, "return error RETURN_INIT")) << c.what;
  }
}

#ifndef _WIN32
// A folder link in the game folder that another user planted fails the whole packet and leaves
// its target untouched; the same link of the player is written through as any folder.
TEST(InstallEndToEnd, AStrangersFolderLinkFailsThePacket) {
  if (testing::UnderWine() || ::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  for (const bool stranger : {true, false}) {
    SCOPED_TRACE(stranger ? "link of another user" : "link of the player");
    TempDir dir;
    TempDir outside;
    WriteConfig(dir);
    dir.Write("v2_patch_pc.gar", MakePacket("v2_patch_pc.gar"));
    std::filesystem::create_symlink(outside.Root(), dir.Root() / "sub");
    if (stranger) {
      ASSERT_EQ(0, ::lchown(dir.Path("sub").c_str(), 12345, 12345));
    }
    const auto run = RunUpdater(dir, {"-install", "v2_patch_pc.gar"});
    if (stranger) {
      EXPECT_EQ(4, run.exitCode);
      EXPECT_TRUE(std::filesystem::is_empty(outside.Root()));
      EXPECT_FALSE(dir.Exists("a.txt"));
      EXPECT_TRUE(HasLogLine(run, "refused sub/deeper/b.dat: sub is a symbolic link of another user"))
          << run.log;
      EXPECT_TRUE(HasLogLine(run, "install error")) << run.log;
    } else {
      EXPECT_EQ(0, run.exitCode) << run.log;
      EXPECT_EQ(Installed("sub/deeper/b.dat", kTree.at("sub/deeper/b.dat")), outside.Read("deeper/b.dat"));
      EXPECT_EQ(Installed("a.txt", kTree.at("a.txt")), dir.Read("a.txt"));
    }
  }
}
#endif

// A packet name that is no regular file fails like a bad packet and never waits for a writer.
TEST(InstallEndToEnd, PacketThatIsNoRegularFileFailsAtOnce) {
  for (const char* kind : {"pipe", "folder", "device"}) {
    TempDir dir;
    WriteConfig(dir);
    ASSERT_TRUE(testing::MakeIrregularFile(dir.Path("v2_patch_pc.gar"), kind)) << kind;
    const auto run = RunUpdater(dir, {"-install", "v2_patch_pc.gar"});
    EXPECT_EQ(4, run.exitCode) << kind;
    EXPECT_TRUE(HasLogLine(run, "install error")) << kind;
    EXPECT_NE(std::string::npos, run.log.find("\nArchive: v2_patch_pc.gar\r\n")) << kind << "\n" << run.log;
  }
}

// The release mode builds the packet that the installation mode then installs.
TEST(InstallEndToEnd, ReleasedPatchPacketInstallsTheSourceTree) {
  TempDir publisher;
  for (const auto& [name, content] : kTree) publisher.Write("src/" + name, content);
  publisher.Write("old.txt", kOldVersion);
  std::filesystem::create_directory(publisher.Root() / "out");  // the tool makes no folders
  const std::vector<std::string> tool = kReleaseArgs;
  const auto release = RunUpdater(publisher, tool);
  ASSERT_EQ(0, release.exitCode) << release.log;
  EXPECT_TRUE(HasLogLine(release, "bad config file ignored."));
  EXPECT_NE(std::string::npos, release.log.find("|versionhash new.txt ")) << release.log;
  EXPECT_NE(std::string::npos, publisher.Read("new.txt").find("http://h/p/v7_patch_pc.gar"));

  TempDir game;
  WriteConfig(game);
  game.Write("v7_patch_pc.gar", publisher.Read("out/v7_patch_pc.gar"));
  const auto install = RunUpdater(game, {"-install", "v7_patch_pc.gar"});
  ASSERT_EQ(0, install.exitCode) << install.log;
  auto installed = Snapshot(game);
  installed.erase("config.bin");
  std::map<std::string, std::string> expected;
  for (const auto& [name, content] : kTree) expected[name] = Installed(name, content);
  EXPECT_EQ(expected, installed);

  // A failing release ends with exit code 4 and its error text in the log.
  publisher.Write("bad_hashes.txt", std::string("\r\n"));
  std::vector<std::string> bad = tool;
  bad[11] = "bad_hashes.txt";
  const auto failed = RunUpdater(publisher, bad);
  EXPECT_EQ(4, failed.exitCode);
  EXPECT_NE(std::string::npos,
            failed.log.find("Syntax Error: no hash found in old_hashes 'bad_hashes.txt' at line 1"))
      << failed.log;
}

// A release the tool cannot publish soundly ends with exit code 4 and the path in the log, and
// writes nothing. The runs have a time limit, so a walk that followed the two looping folder
// links (each doubling the paths to walk) would fail instead of hanging.
TEST(InstallEndToEnd, RefusedReleaseEndsWithFourAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<void(TempDir&)> make;  // a good tree is in "src", a good old version file in "old.txt"
    std::vector<std::string> options;    // replacing the defaults
    std::string logged;
  } cases[] = {
      {"missing source", [](TempDir&) {}, {"-source", "gone"}, "File Error: source 'gone/' is no folder"},
      {"garbage old version file",
       [](TempDir& d) { d.Write("junk.txt", std::string("<html>404</html>\r\n")); },
       {"-old_version", "junk.txt"},
       "File Error: old_version 'junk.txt' is no version file: Bad VersionFile! (no magic) line 0"},
      {"CR LF in a name",
       [](TempDir& d) { d.Write("src/a\r\nb.txt", std::string("x")); },
       {},
       "File Error: control character in the name 'src/a\\x0d\\x0ab.txt'"},
      {"folder link loop",
       [](TempDir& d) {
         std::filesystem::create_directory_symlink(".", d.Root() / "src/sub/one");
         std::filesystem::create_directory_symlink("..", d.Root() / "src/sub/two");
       },
       {},
       "(links to folders are not followed)"},
      {"link out of the tree",
       [](TempDir& d) {
         d.Write("secret.txt", std::string("private"));
         std::filesystem::create_symlink("../secret.txt", d.Root() / "src/s.txt");
       },
       {},
       "File Error: 'src/s.txt' is no file inside source 'src/'"},
      {"named pipe in the tree",
       [](TempDir& d) { ASSERT_TRUE(testing::MakeIrregularFile(d.Path("src/sub/p.dat"), "pipe")); },
       {},
       "File Error: 'src/sub/p.dat' is a pipe, socket or device, which no release can carry"},
      {"CR LF in -tag",
       [](TempDir&) {},
       {"-tag", "v7\r\nextra"},
       "Syntax Error: control character in the value of option 'tag': 'v7\\x0d\\x0aextra'"},
      {"CR LF in -platform",
       [](TempDir&) {},
       {"-platform", "pc\r\n"},
       "Syntax Error: control character in the value of option 'platform': 'pc\\x0d\\x0a'"},
      {"control character in -url",
       [](TempDir&) {},
       {"-url", "http://h/\x01p"},
       "Syntax Error: control character in the value of option 'url': 'http://h/\\x01p'"},
  };
  for (const Case& c : cases) {
    // Wine shows a program a link to a file as the file itself: that release is sound there.
    if (testing::UnderWine() && c.what == std::string("link out of the tree")) continue;
    // No pipe can be made for a Windows program.
    if (testing::UnderWine() && c.what == std::string("named pipe in the tree")) continue;
    // A Windows program takes its command line as written: a line end in it splits the option
    // text before the release tool sees the value.
    if (testing::UnderWine() && std::string_view(c.what).starts_with("CR LF in -")) continue;
    TempDir publisher;
    for (const auto& [name, content] : kTree) publisher.Write("src/" + name, content);
    std::filesystem::create_directories(publisher.Root() / "src/sub");
    publisher.Write("old.txt", kOldVersion);
    std::filesystem::create_directory(publisher.Root() / "out");
    c.make(publisher);
    std::vector<std::string> tool = kReleaseArgs;
    for (size_t i = 0; i + 1 < c.options.size(); i += 2) {
      *(std::find(tool.begin(), tool.end(), c.options[i]) + 1) = c.options[i + 1];
    }
    const auto run = RunUpdater(publisher, tool);
    EXPECT_EQ(4, run.exitCode) << c.what;
    EXPECT_NE(std::string::npos, run.log.find(c.logged)) << c.what << "\n" << run.log;
    EXPECT_TRUE(std::filesystem::is_empty(publisher.Root() / "out")) << c.what;
    EXPECT_FALSE(publisher.Exists("new.txt")) << c.what;
    EXPECT_FALSE(publisher.Exists("new_hashes.txt")) << c.what;
  }
}

// Everything below the folder, logs left out, with its bytes.
std::map<std::string, std::string> FilesBesideTheLogs(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Root())) {
    const std::string name = std::filesystem::relative(entry.path(), dir.Root()).generic_string();
    if (name == "updater.log" || name == "watchdog.log") continue;
    files[name] = entry.is_regular_file() ? dir.Read(name) : "<folder>";
  }
  return files;
}

// A tool mode run by a publisher at a terminal says why it failed on standard error, with the
// text the log gets, and writes nothing else; help needs no configuration and writes nothing.
TEST(InstallEndToEnd, FailingToolRunsSayWhyOnStandardError) {
  TempDir keys;
  ASSERT_EQ(0, std::system(("cd " + testing::ShellQuote(keys.Path()) + " && " +
                            testing::StartCommand(testing::BuiltProgram("updater-publish")) +
                            " keygen key > /dev/null && " +
                            testing::StartCommand(testing::BuiltProgram("updater-publish")) +
                            " first-version key.pub h/p/updater v0 > /dev/null && " +
                            testing::StartCommand(testing::BuiltProgram("updater-publish")) +
                            " sign key v0 v0.txt.bin > /dev/null")
                               .c_str()));
  const auto without = [](const std::string& option) {
    std::vector<std::string> args = kReleaseArgs;
    const auto at = std::find(args.begin(), args.end(), option);
    args.erase(at, at + 2);
    return args;
  };
  std::vector<std::string> signedOld = kReleaseArgs;
  *(std::find(signedOld.begin(), signedOld.end(), "-old_version") + 1) = "old.txt.bin";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool config;
    int exitCode;
    std::string err;  // all of standard error, or for exit code 0 the start of standard output
  } cases[] = {
      {"release without -url", without("-url"), false, 4, "missing option -url\n"},
      {"release without -source", without("-source"), false, 4, "missing option -source\n"},
      {"release from a signed version file", signedOld, false, 4,
       "File Error: old_version 'old.txt.bin' is no version file: line 0 is no line of at most 1023 bytes "
       "ending in CR LF\n"},
      {"install of a missing packet",
       {"-install", "missing.gar"},
       true,
       4,
       "File Error: could not open packet file\nArchive: missing.gar\n"},
      {"hash of a missing file",
       {"-hash", "missing.exe"},
       false,
       4,
       "File Error: could not read 'missing.exe' to hash it\n"},
      {"--help", {"--help"}, false, 0, "usage: updater "},
      {"-help", {"-language", "de", "-help"}, false, 0, "usage: updater "},
      {"-h", {"-h", "-install", "p.gar"}, true, 0, "usage: updater "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : kTree) dir.Write("src/" + name, content);
    dir.Write("old.txt", kOldVersion);
    dir.Write("old.txt.bin", keys.Read("v0.txt.bin"));
    std::filesystem::create_directory(dir.Root() / "out");
    if (c.config) WriteConfig(dir);
    const auto before = FilesBesideTheLogs(dir);
    const auto run = RunUpdater(dir, c.args);
    EXPECT_EQ(c.exitCode, run.exitCode) << c.what << "\n" << run.log;
    EXPECT_EQ(before, FilesBesideTheLogs(dir)) << c.what;
    if (c.exitCode == 0) {
      EXPECT_EQ(0u, run.out.rfind(c.err, 0)) << c.what << ": " << run.out;
      EXPECT_NE(std::string::npos, run.out.find("-release 1 -old_version FILE")) << c.what;
      EXPECT_NE(std::string::npos, run.out.find("KORVALUME_SCENE_SERVICE")) << c.what;
      EXPECT_EQ("", run.err) << c.what;
      // Asked for before anything is read or opened: not even a log.
      EXPECT_FALSE(dir.Exists("updater.log")) << c.what;
      EXPECT_FALSE(dir.Exists("watchdog.log")) << c.what;
    } else {
      EXPECT_EQ(c.err, run.err) << c.what;
      EXPECT_EQ("", run.out) << c.what;
      const std::string logged = c.err.substr(0, c.err.size() - 1);
      EXPECT_NE(std::string::npos, run.log.find(logged)) << c.what << "\n" << run.log;
    }
  }
}

// A packet that cannot be built ends the tool with exit code 4; the version file lists that
// packet with size 0, which no updater takes for a packet it can download.
TEST(InstallEndToEnd, FailedPacketEndsTheReleaseWithFour) {
  TempDir publisher;
  const std::string longName = std::string(130, 'n') + ".txt";
  publisher.Write("src/" + longName, std::string("x"));
  publisher.Write("old.txt", kOldVersion);
  std::filesystem::create_directory(publisher.Root() / "out");
  const auto run = RunUpdater(publisher, kReleaseArgs);
  EXPECT_EQ(4, run.exitCode) << run.log;
  EXPECT_NE(std::string::npos, run.log.find("File Error: file name longer than 122 characters")) << run.log;
  EXPECT_NE(std::string::npos, publisher.Read("new.txt").find(" http://h/p/v7_patch_pc.gar 0 patch\r\n"))
      << publisher.Read("new.txt");
  EXPECT_FALSE(publisher.Exists("out/v7_patch_pc.gar"));
}

// Two releases in a row: the second release's patch carries only what changed since the first,
// its install packets what stayed the same, and installing all of them into an empty folder
// gives exactly the new tree, every file matching the new hash list.
TEST(InstallEndToEnd, SecondReleaseInstallPacketsReproduceTheNewTree) {
  std::map<std::string, std::string> v2 = kTree;
  v2["a.txt"] = "alpha text, second edition";
  v2["new/c.txt"] = "added in release two";
  v2.erase("README");
  TempDir publisher;
  for (const auto& [name, content] : kTree) publisher.Write("src1/" + name, content);
  for (const auto& [name, content] : v2) publisher.Write("src2/" + name, content);
  publisher.Write("v0.txt", kOldVersion);
  std::filesystem::create_directory(publisher.Root() / "out1");
  std::filesystem::create_directory(publisher.Root() / "out2");
  const auto release = [&](int k) {
    const std::string n = std::to_string(k), previous = std::to_string(k - 1);
    return RunUpdater(publisher, {"-language",    "en",
                                  "-edition",     "e",
                                  "-game",        "g",
                                  "-release",     "1",
                                  "-old_version", "v" + previous + ".txt",
                                  "-old_hashes",  "h" + previous + ".txt",
                                  "-new_version", "v" + n + ".txt",
                                  "-new_hashes",  "h" + n + ".txt",
                                  "-source",      "src" + n,
                                  "-target",      "out" + n,
                                  "-tag",         "r" + n,
                                  "-url",         "http://h/p" + n,
                                  "-platform",    "pc"});
  };
  const auto first = release(1);
  ASSERT_EQ(0, first.exitCode) << first.log;
  const auto second = release(2);
  ASSERT_EQ(0, second.exitCode) << second.log;
  const std::string version = publisher.Read("v2.txt");
  EXPECT_NE(std::string::npos, version.find("http://h/p2/r2_patch_pc.gar")) << version;
  EXPECT_NE(std::string::npos, version.find("http://h/p2/r2_install_pc_01.gar")) << version;

  // The patch alone holds the changed and the added file, nothing that stayed the same.
  TempDir patched;
  WriteConfig(patched);
  patched.Write("r2_patch_pc.gar", publisher.Read("out2/r2_patch_pc.gar"));
  ASSERT_EQ(0, RunUpdater(patched, {"-install", "r2_patch_pc.gar"}).exitCode);
  auto patchFiles = Snapshot(patched);
  patchFiles.erase("config.bin");
  EXPECT_EQ((std::map<std::string, std::string>{{"a.txt", Installed("a.txt", v2["a.txt"])},
                                                {"new/c.txt", Installed("new/c.txt", v2["new/c.txt"])}}),
            patchFiles);

  TempDir game;
  WriteConfig(game);
  int packets = 0;
  for (const auto& entry : std::filesystem::directory_iterator(publisher.Root() / "out2")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("r2_")) continue;
    ++packets;
    game.Write(name, publisher.Read("out2/" + name));
    const auto install = RunUpdater(game, {"-install", name});
    ASSERT_EQ(0, install.exitCode) << name << "\n" << install.log;
  }
  EXPECT_GE(packets, 2);
  // The release says what it wrote, on one line of its own.
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(publisher.Root() / "out2"))
    bytes += entry.file_size();
  EXPECT_EQ("release: " + std::to_string(packets) + " packets, " + std::to_string(bytes) +
                " bytes in out2/ (v2.txt, v2.txt.manifest, h2.txt)\n",
            second.out);
  EXPECT_EQ("", second.err);
  auto installed = Snapshot(game);
  installed.erase("config.bin");
  std::map<std::string, std::string> expected;
  for (const auto& [name, content] : v2) expected[name] = Installed(name, content);
  EXPECT_EQ(expected, installed);

  // Every line of the new hash list is "hash name" of a file as it now lies in the game folder.
  std::map<std::string, std::string> listed;
  std::istringstream lines(publisher.Read("h2.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const size_t blank = line.find(' ');
    ASSERT_NE(std::string::npos, blank) << line;
    listed[line.substr(blank + 1)] = line.substr(0, blank);
  }
  std::map<std::string, std::string> onDisk;
  for (const auto& [name, bytes] : installed) {
    onDisk[name] =
        HexText(BufferSha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).data(), 32);
  }
  EXPECT_EQ(onDisk, listed);
}

}  // namespace
}  // namespace korvalume
