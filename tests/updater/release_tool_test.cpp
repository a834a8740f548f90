// The release tool built twice: a first release from nothing, then a changed tree against it.
#include "updater/release_tool.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "support/temp_dir.h"
#include "updatedata/hashes.h"
#include "updatedata/manifest.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"
#include "updatedata/version_file.h"

namespace korvalume {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kUpdaterLine = std::string(64, 'a') + " updates.example/pc/updater";

std::string Narrow(const std::u16string& s) { return {s.begin(), s.end()}; }

// Two MiB of compressible text that differs per seed.
std::string BigFile(char seed) {
  std::string s;
  s.reserve(2 << 20);
  for (int i = 0; s.size() < (2u << 20); ++i) s += "block " + std::to_string(i) + seed + "\n";
  s.resize(2 << 20);
  return s;
}

// The hash of a file once installed under `name`, worked out from its plain content.
std::string InstalledHash(const std::string& name, const std::string& content) {
  Bytes data(content.begin(), content.end());
  if (IsScrambledName(name)) Scramble(name, data);
  return Sha256Text(BufferSha256(data.data(), data.size()));
}

std::string PacketHash(const std::vector<std::string>& hashes) {
  DigestAccumulator acc{};
  for (const std::string& h : hashes) AddHexDigest(acc, h);
  return Sha256Text(acc);
}

std::vector<std::string> HashListNames(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  std::string hash, name;
  while (in >> hash >> name) names.push_back(name);
  return names;
}

#if !defined(_WIN32)
// A listening socket's file at `path`, left behind when the descriptor is closed.
bool MakeSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}
bool MakePipe(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }
#else
// Windows has neither in its file system; the cases that need them are skipped there.
bool MakeSocket(const std::string&) { return false; }
bool MakePipe(const std::string&) { return false; }
#endif

class ReleaseToolTest : public ::testing::Test {
 protected:
  ReleaseOptions Options(const std::string& release, const std::string& previous) {
    ReleaseOptions o;
    o.oldVersion = dir_.Path(previous + "/main");
    o.oldHashes = dir_.Path(previous + "/hashes");
    o.newVersion = dir_.Path(release + "/main");
    o.newHashes = dir_.Path(release + "/hashes");
    o.source = dir_.Path("tree");
    o.target = dir_.Path(release);
    o.tag = "rel";
    o.url = "updates.example/pc/" + release;
    o.platform = "pc";
    std::filesystem::create_directories(dir_.Path(release));
    return o;
  }

  // Writes the tree's files and remembers their content.
  void Put(const std::string& name, const std::string& content) {
    dir_.Write("tree/" + name, content);
    content_[name] = content;
  }
  void Remove(const std::string& name) {
    std::filesystem::remove(dir_.Path("tree/" + name));
    content_.erase(name);
  }

  // Descrambles the packet below the target folder and installs it into a fresh folder under
  // the hash check of its own version entry; the files must come out as they are in the tree.
  void ExpectInstallable(const ReleaseOptions& o, const std::string& key, const PacketEntry& entry) {
    std::string stored = dir_.Read(std::filesystem::path(o.target).filename().string() + "/" + key);
    Bytes archive(stored.begin(), stored.end());
    Scramble(key, archive);
    const std::string game = dir_.Path("install-" + key);
    const ArchiveError error = UnpackArchive(archive.data(), archive.size(), &entry, game);
    ASSERT_FALSE(error.Failed()) << key << " " << static_cast<int>(error.failure);
    EXPECT_EQ(Sha256Text(CombinedHash(game, entry.files)), entry.hash) << key;
    for (const std::string& name : entry.files) {
      Bytes plain(content_[name].begin(), content_[name].end());
      if (IsScrambledName(name)) Scramble(name, plain);
      EXPECT_EQ(dir_.Read("install-" + key + "/" + name), std::string(plain.begin(), plain.end())) << name;
    }
  }

  std::string Entry(const ReleaseOptions& o, const std::string& key, const std::vector<std::string>& files,
                    const char* kind) {
    std::vector<std::string> hashes;
    for (const std::string& f : files) hashes.push_back(InstalledHash(f, content_[f]));
    const std::string size = std::to_string(std::filesystem::file_size(
        dir_.Path(std::filesystem::path(o.target).filename().string() + "/" + key)));
    std::string text = PacketHash(hashes) + " " + o.url + "/" + key + " " + size + " " + kind + "\r\n";
    for (const std::string& f : files) text += f + "\r\n";
    return text + "\r\n";
  }

  PacketEntry Packet(const std::string& entryText) {
    PacketEntry p;
    std::istringstream in(entryText);
    std::string url, size, kind, name;
    in >> p.hash >> url >> size >> kind;
    while (in >> name) p.files.push_back(name);
    return p;
  }

  testing::TempDir dir_;
  std::map<std::string, std::string> content_;
};

TEST_F(ReleaseToolTest, FirstReleaseThenPatchAndInstallPackets) {
  dir_.Write("r0/main", "MagicVersionFile\r\n" + kUpdaterLine + "\r\n7\r\nolder.txt.bin\r\n\r\n");
  Put("game.exe", "MZ game");
  Put("data/a.txt", "alpha");
  Put("data/b.txt", BigFile('b'));
  Put("data/c.pak", BigFile('c'));
  Put("data/d.dat", BigFile('d'));
  dir_.Write("tree/.hidden", "not released");
  dir_.Write("tree/.svn/entries", "not released");

  // First release: no old hash list, so everything is new and goes into the patch packet.
  ReleaseOptions first = Options("r1", "r0");
  std::u16string error, report;
  ASSERT_TRUE(BuildRelease(first, error, report)) << Narrow(error);
  const std::vector<std::string> firstNames = HashListNames(dir_.Read("r1/hashes"));
  ASSERT_EQ(firstNames.size(), 5u);
  const std::string firstPatch = Entry(first, "rel_patch_pc.gar", firstNames, "patch");
  EXPECT_EQ(dir_.Read("r1/main"),
            "MagicVersionFile\r\n" + kUpdaterLine + "\r\n8\r\nmain.txt.bin\r\n\r\n" + firstPatch);
  EXPECT_FALSE(dir_.Exists("r1/rel_install_pc_01.gar"));
  ExpectInstallable(first, "rel_patch_pc.gar", Packet(firstPatch));

  const std::string versionText = dir_.Read("r1/main");
  const auto md5 = platform::Md5(versionText.data(), versionText.size());
  EXPECT_EQ(Narrow(report), "versionhash " + first.newVersion + " " + HexText(md5.data(), md5.size()) + "\n");

  // Second release: one file changed, one deleted, one added, three 2 MiB files unchanged.
  Put("data/a.txt", "alpha, second edition");
  Remove("game.exe");
  Put("data/new.txt", "fresh");
  ReleaseOptions second = Options("r2", "r1");
  ASSERT_TRUE(BuildRelease(second, error, report)) << Narrow(error);

  std::vector<std::string> unchanged, patch;
  for (const std::string& name : firstNames) {
    if (name == "game.exe") continue;
    (name == "data/a.txt" ? patch : unchanged).push_back(name);
  }
  patch.push_back("data/new.txt");
  ASSERT_EQ(unchanged.size(), 3u);
  // The old list's order first, then the new file.
  std::vector<std::string> secondNames = HashListNames(dir_.Read("r2/hashes"));
  std::vector<std::string> expectedNames;
  for (const std::string& name : firstNames) {
    if (name != "game.exe") expectedNames.push_back(name);
  }
  expectedNames.push_back("data/new.txt");
  EXPECT_EQ(secondNames, expectedNames);

  // The second 2 MiB file takes the running total past 3 MiB and closes the first packet.
  const std::string patchEntry = Entry(second, "rel_patch_pc.gar", patch, "patch");
  const std::string install1 =
      Entry(second, "rel_install_pc_01.gar", {unchanged[0], unchanged[1]}, "install");
  const std::string install2 = Entry(second, "rel_install_pc_02.gar", {unchanged[2]}, "install");
  EXPECT_EQ(dir_.Read("r2/main"), "MagicVersionFile\r\n" + kUpdaterLine + "\r\n9\r\nmain.txt.bin\r\n\r\n" +
                                      patchEntry + install1 + install2);
  ExpectInstallable(second, "rel_patch_pc.gar", Packet(patchEntry));
  ExpectInstallable(second, "rel_install_pc_01.gar", Packet(install1));
  ExpectInstallable(second, "rel_install_pc_02.gar", Packet(install2));

  // The version file the tool writes is one the updater's parser reads.
  FrameworkString text(dir_.Read("r2/main").c_str());
  VersionFile parsed(text);
  while (!parsed.ParseLine()) {
  }
  EXPECT_FALSE(parsed.HasError()) << Describe(parsed.error);
  EXPECT_EQ(parsed.updateNumber, 9);
  EXPECT_EQ(parsed.needed.size() + parsed.satisfied.size(), 3u);

  // Beside it, the manifest: every packet as stored, every listed file as installed.
  const ManifestParse manifest = ParseManifest(dir_.Read("r2/main.manifest"));
  ASSERT_TRUE(manifest.manifest) << Describe(manifest.fault, manifest.line);
  EXPECT_EQ(9, manifest.manifest->updateNumber);
  std::map<std::string, ManifestPacket> packets;
  for (const char* key : {"rel_patch_pc.gar", "rel_install_pc_01.gar", "rel_install_pc_02.gar"}) {
    const std::string stored = dir_.Read(std::string("r2/") + key);
    packets[key] = {static_cast<int64_t>(stored.size()),
                    BufferSha256(reinterpret_cast<const uint8_t*>(stored.data()), stored.size())};
  }
  EXPECT_EQ(packets, (std::map<std::string, ManifestPacket>(manifest.manifest->packets.begin(),
                                                            manifest.manifest->packets.end())));
  std::map<std::string, std::string> files;
  for (const auto& [name, digest] : manifest.manifest->files)
    files[name] = HexText(digest.data(), digest.size());
  std::map<std::string, std::string> expectedFiles;
  for (const std::string& name : expectedNames) expectedFiles[name] = InstalledHash(name, content_[name]);
  EXPECT_EQ(expectedFiles, files);
}

TEST_F(ReleaseToolTest, ModuleNamesThePackets) {
  dir_.Write("r0/main", "MagicVersionFile\r\n" + kUpdaterLine + "\r\n0\r\n\r\n\r\n");
  Put("x.dll", "lib");
  ReleaseOptions o = Options("r1", "r0");
  o.module = "hd";
  std::u16string error, report;
  ASSERT_TRUE(BuildRelease(o, error, report)) << Narrow(error);
  EXPECT_EQ(dir_.Read("r1/main"), "MagicVersionFile\r\n" + kUpdaterLine + "\r\n1\r\nmain.txt.bin\r\n\r\n" +
                                      Entry(o, "rel_hd_patch_pc.gar", {"x.dll"}, "patch"));
  // Install packet numbers have two digits at least.
  EXPECT_EQ(ReleasePacketKey(o, ReleasePacketName(o, 4)), "rel_hd_install_pc_04.gar");
  EXPECT_EQ(ReleasePacketName(o, 100), "install_pc_100.gar");
}

TEST_F(ReleaseToolTest, UnreadableInputsEndTheTool) {
  dir_.Write("r0/main", "MagicVersionFile\r\n" + kUpdaterLine + "\r\n3\r\n\r\n\r\n");
  Put("a.txt", "a");
  const std::string hash(64, 'f');
  struct Case {
    const char* what;
    std::string oldHashes;  // content of the old list, or "-" for none
    bool badNewHashes, badNewVersion, badOldVersion;
    std::string error;  // text before the quoted path
    std::string after;  // text after the path
  } cases[] = {
      {"empty line", hash + " a.txt\r\n\r\n", false, false, false,
       "Syntax Error: no hash found in old_hashes '", "' at line 2"},
      {"hash without name", hash + " a.txt\r\n" + hash + "\r\n", false, false, false,
       "Syntax Error: no filename found in old_hashes '", "' at line 2"},
      {"new hash list", "-", true, false, false, "File Error: Could not write to new_hashes '", "'"},
      {"new version file", "-", false, true, false, "File Error: Could not write to new_version '", "'"},
      {"old version file", "-", false, false, true, "File Error: Could not read old_version '", "'"},
  };
  int round = 0;
  for (const Case& c : cases) {
    ReleaseOptions o = Options("out" + std::to_string(round++), "r0");
    if (c.oldHashes != "-") {
      dir_.Write("r0/hashes", c.oldHashes);
    } else {
      std::filesystem::remove(dir_.Path("r0/hashes"));
    }
    if (c.badNewHashes) o.newHashes = dir_.Path("missing/hashes");
    if (c.badNewVersion) o.newVersion = dir_.Path("missing/main");
    if (c.badOldVersion) o.oldVersion = dir_.Path("missing/main");
    const std::string& path = c.oldHashes != "-" ? o.oldHashes
                              : c.badNewHashes   ? o.newHashes
                              : c.badNewVersion  ? o.newVersion
                                                 : o.oldVersion;
    std::u16string error, report;
    EXPECT_FALSE(BuildRelease(o, error, report)) << c.what;
    EXPECT_EQ(Narrow(error), c.error + path + c.after) << c.what;
    EXPECT_TRUE(report.empty()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(o.target + "/rel_patch_pc.gar")) << c.what;
    // Files written before the failure stay; a missing old version file is found before.
    EXPECT_EQ(std::filesystem::exists(o.newHashes), c.badNewVersion) << c.what;
  }
}

// Inputs the tool cannot publish soundly: each is refused with its path before the first file
// is written, so no hash list, packet, version file or temporary file is left in the target.
TEST_F(ReleaseToolTest, RefusedInputsWriteNothing) {
  const std::string header = "MagicVersionFile\r\n" + kUpdaterLine + "\r\n";
  dir_.Write("r0/main", header + "3\r\n\r\n\r\n");
  dir_.Write("secret.txt", "outside the tree");
  using std::filesystem::create_directory_symlink;
  using std::filesystem::create_symlink;
  // An old version file of this content, refused for the reason.
  const auto oldVersionFile = [this](const std::string& content, const std::string& reason) {
    return [this, content, reason](const std::string& t, ReleaseOptions& o) {
      dir_.Write(t + ".old", content);
      o.oldVersion = dir_.Path(t + ".old");
      return "File Error: old_version '" + o.oldVersion + "' is no version file: " + reason;
    };
  };
  struct Case {
    const char* what;
    // Makes the fault in the tree `t` (a good file "a.txt" is there already) or in the options,
    // and returns the expected error.
    std::function<std::string(const std::string& t, ReleaseOptions& o)> make;
  } cases[] = {
      {"missing source",
       [&](const std::string&, ReleaseOptions& o) {
         o.source = dir_.Path("nowhere");
         return "File Error: source '" + o.source + "' is no folder";
       }},
      {"file as source",
       [&](const std::string& t, ReleaseOptions& o) {
         o.source = dir_.Path(t + "/a.txt");
         return "File Error: source '" + o.source + "' is no folder";
       }},
      {"empty old version file", oldVersionFile("", "Bad VersionFile! (short file) line 0")},
      {"garbage old version file",
       oldVersionFile("<html>\r\nnot found\r\n3\r\n", "Bad VersionFile! (no magic) line 0")},
      {"header lines missing",
       oldVersionFile("MagicVersionFile\r\n", "Bad VersionFile! (short file) line 1")},
      {"updater line without its address",
       oldVersionFile("MagicVersionFile\r\nkv\r\n6\r\n", "Bad VersionFile! (no space) line 1")},
      {"update number that is none",
       oldVersionFile(header + "six\r\n\r\n\r\n", "Bad VersionFile! (update number) line 2")},
      {"update number that cannot be raised",
       oldVersionFile(header + "2147483647\r\n\r\n\r\n", "update number 2147483647 cannot be raised")},
      // Copied into the new file, these lines would give one the updater's parser cannot read.
      {"LF line ends", oldVersionFile("MagicVersionFile\n" + kUpdaterLine + "\n3\n\n\n",
                                      "line 0 is no line of at most 1023 bytes ending in CR LF")},
      {"updater line longer than the line buffer",
       oldVersionFile("MagicVersionFile\r\n" + kUpdaterLine + std::string(1000, 'x') + "\r\n3\r\n",
                      "line 1 is no line of at most 1023 bytes ending in CR LF")},
      {"CR inside the updater line",
       oldVersionFile("MagicVersionFile\r\n" + kUpdaterLine + "\r3\r\n3\r\n",
                      "line 1 is no line of at most 1023 bytes ending in CR LF")},
      // A line break in a name would add lines of its own to the version file and hash list.
      {"CR LF in a file name",
       [&](const std::string& t, ReleaseOptions&) {
         dir_.Write(t + "/data/evil\r\nname.txt", "x");
         return "File Error: control character in the name '" + dir_.Path(t) +
                "/data/evil\\x0d\\x0aname.txt'";
       }},
      {"DEL in a folder name",
       [&](const std::string& t, ReleaseOptions&) {
         dir_.Write(t + "/d\x7f/x.txt", "x");
         return "File Error: control character in the name '" + dir_.Path(t) + "/d\\x7f'";
       }},
      {"control character in a name of the old list",
       [&](const std::string& t, ReleaseOptions& o) {
         dir_.Write(t + "/.tab\tname", "x");  // hidden, so only the old list leads to it
         dir_.Write(t + ".hashes", std::string(64, 'f') + " .tab\tname\r\n");
         o.oldHashes = dir_.Path(t + ".hashes");
         return "File Error: control character in the name '" + dir_.Path(t) + "/.tab\\x09name'";
       }},
      {"link to a folder",
       [&](const std::string& t, ReleaseOptions&) {
         dir_.Write(t + "/data/x.txt", "x");
         create_directory_symlink(dir_.Path(t + "/data"), dir_.Path(t + "/alias"));
         return "File Error: link to a folder '" + dir_.Path(t) +
                "/alias' (links to folders are not followed)";
       }},
      {"link out of the tree",
       [&](const std::string& t, ReleaseOptions&) {
         create_symlink("../secret.txt", dir_.Path(t + "/s.txt"));
         return "File Error: '" + dir_.Path(t) + "/s.txt' is no file inside source '" + dir_.Path(t) + "/'";
       }},
      // A tree whose name begins the sibling's: the link leads out though the paths share a prefix.
      {"link into a sibling tree",
       [&](const std::string& t, ReleaseOptions&) {
         dir_.Write(t + "-other/x.txt", "x");
         create_symlink(dir_.Path(t + "-other/x.txt"), dir_.Path(t + "/s.txt"));
         return "File Error: '" + dir_.Path(t) + "/s.txt' is no file inside source '" + dir_.Path(t) + "/'";
       }},
      {"link that leads nowhere",
       [&](const std::string& t, ReleaseOptions&) {
         create_symlink("missing.txt", dir_.Path(t + "/s.txt"));
         return "File Error: '" + dir_.Path(t) + "/s.txt' is no file inside source '" + dir_.Path(t) + "/'";
       }},
      {"old list naming a file outside the tree",
       [&](const std::string& t, ReleaseOptions& o) {
         dir_.Write(t + ".hashes", std::string(64, 'f') + " ../secret.txt\r\n");
         o.oldHashes = dir_.Path(t + ".hashes");
         return "File Error: '" + dir_.Path(t) + "/../secret.txt' is no file inside source '" + dir_.Path(t) +
                "/'";
       }},
      // Neither can be carried in a packet, and reading a pipe would block the tool.
      {"named pipe",
       [&](const std::string& t, ReleaseOptions&) {
         EXPECT_TRUE(MakePipe(dir_.Path(t + "/data/pipe.dat")));
         return "File Error: '" + dir_.Path(t) +
                "/data/pipe.dat' is a pipe, socket or device, which no "
                "release can carry";
       }},
      {"socket",
       [&](const std::string& t, ReleaseOptions&) {
         EXPECT_TRUE(MakeSocket(dir_.Path(t + "/s.sock")));
         return "File Error: '" + dir_.Path(t) +
                "/s.sock' is a pipe, socket or device, which no release can "
                "carry";
       }},
      {"pipe named by the old list",
       [&](const std::string& t, ReleaseOptions& o) {
         EXPECT_TRUE(MakePipe(dir_.Path(t + "/.pipe")));  // hidden from the walk
         dir_.Write(t + ".hashes", std::string(64, 'f') + " .pipe\r\n");
         o.oldHashes = dir_.Path(t + ".hashes");
         return "File Error: '" + dir_.Path(t) +
                "/.pipe' is a pipe, socket or device, which no release can "
                "carry";
       }},
      // Option values go into the version file's lines and the packets' names.
      {"CR LF in the tag",
       [&](const std::string&, ReleaseOptions& o) {
         o.tag = "rel\r\nx";
         return std::string("Syntax Error: control character in the value of option 'tag': 'rel\\x0d\\x0ax'");
       }},
      {"CR LF in the platform",
       [&](const std::string&, ReleaseOptions& o) {
         o.platform = "pc\r\n";
         return std::string(
             "Syntax Error: control character in the value of option 'platform': 'pc\\x0d\\x0a'");
       }},
      {"tab in the url",
       [&](const std::string&, ReleaseOptions& o) {
         o.url = "updates.example/\tpc";
         return std::string(
             "Syntax Error: control character in the value of option 'url': 'updates.example/\\x09pc'");
       }},
      {"LF in the module",
       [&](const std::string&, ReleaseOptions& o) {
         o.module = "m\n";
         return std::string("Syntax Error: control character in the value of option 'module': 'm\\x0a'");
       }},
      {"DEL in the path of the new hash list",
       [&](const std::string&, ReleaseOptions& o) {
         o.newHashes = o.target + "/h\x7f";
         return "Syntax Error: control character in the value of option 'new_hashes': '" + o.target +
                "/h\\x7f'";
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
#if defined(_WIN32)
    // Windows refuses to create names with control characters in the first place, and links
    // need a right its users lack by default.
    const std::string_view what = c.what;
    if (what == "CR LF in a file name" || what == "control character in a name of the old list" ||
        what.starts_with("link ") || what == "named pipe" || what == "socket" ||
        what == "pipe named by the old list")
      continue;
#endif
    const std::string t = "tree" + std::to_string(round);
    ReleaseOptions o = Options("out" + std::to_string(round++), "r0");
    dir_.Write(t + "/a.txt", "a");
    std::filesystem::create_directories(dir_.Path(t + "/data"));
    o.source = dir_.Path(t);
    // Outputs inside the target folder, so an empty target shows that nothing was written.
    o.oldHashes = dir_.Path("none");
    const std::string expected = c.make(t, o);
    std::u16string error, report;
    EXPECT_FALSE(BuildRelease(o, error, report)) << c.what;
    EXPECT_EQ(Narrow(error), expected) << c.what;
    EXPECT_TRUE(report.empty()) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(o.target)) << c.what;
  }
}

// A link to a file of the tree is released as that file under the link's name.
TEST_F(ReleaseToolTest, LinkToAFileInsideTheTreeIsPackedAsThatFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "symbolic links need a right Windows users lack by default";
#endif
  dir_.Write("r0/main", "MagicVersionFile\r\n" + kUpdaterLine + "\r\n3\r\n\r\n\r\n");
  Put("data/x.txt", "linked content");
  std::filesystem::create_symlink("data/x.txt", dir_.Path("tree/alias.txt"));
  content_["alias.txt"] = "linked content";
  ReleaseOptions o = Options("r1", "r0");
  std::u16string error, report;
  ASSERT_TRUE(BuildRelease(o, error, report)) << Narrow(error);
  std::vector<std::string> names = HashListNames(dir_.Read("r1/hashes"));
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, (std::vector<std::string>{"alias.txt", "data/x.txt"}));
  const std::string main = dir_.Read("r1/main");
  const std::string patch = main.substr(main.find("\r\n\r\n") + 4);
  EXPECT_EQ(patch, Entry(o, "rel_patch_pc.gar", HashListNames(dir_.Read("r1/hashes")), "patch"));
  ExpectInstallable(o, "rel_patch_pc.gar", Packet(patch));
}

TEST_F(ReleaseToolTest, OverlongNameFailsThePacketAndStopsTheInstallPackets) {
  dir_.Write("r0/main", "MagicVersionFile\r\n" + kUpdaterLine + "\r\n3\r\n\r\n\r\n");
  const std::string longName = std::string(119, 'n') + ".txt";  // 123 characters
  Put(longName, "long");
  Put("same.txt", "unchanged");
  dir_.Write("r0/hashes", InstalledHash("same.txt", "unchanged") + " same.txt\r\n");
  ReleaseOptions o = Options("r1", "r0");
  std::u16string error, report;
  EXPECT_FALSE(BuildRelease(o, error, report));
  EXPECT_EQ(Narrow(error).rfind("File Error: file name longer than 122 characters '" + longName, 0), 0u)
      << Narrow(error);
  EXPECT_FALSE(dir_.Exists("r1/rel_patch_pc.gar"));
  // The failed patch is listed with size 0 and no install packet follows it.
  const std::string main = dir_.Read("r1/main");
  EXPECT_NE(main.find(" updates.example/pc/r1/rel_patch_pc.gar 0 patch\r\n" + longName + "\r\n\r\n"),
            std::string::npos)
      << main;
  EXPECT_EQ(main.find("install"), std::string::npos);
  EXPECT_FALSE(report.empty());
}

// Every file a release wrote below `folder`, by name, for comparing two releases whole.
std::map<std::string, std::string> ReleaseFiles(const testing::TempDir& dir, const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path(folder))) {
    files[entry.path().filename().string()] = dir.Read(folder + "/" + entry.path().filename().string());
  }
  return files;
}

// A tree that makes a patch packet and many install packets, built on one thread and on
// eight: every byte the tool writes is the same, and so is a failure part way.
TEST_F(ReleaseToolTest, ParallelBuildWritesWhatOneThreadWrites) {
  dir_.Write("r0/main", "MagicVersionFile\r\n" + kUpdaterLine + "\r\n4\r\n\r\n\r\n");
  std::string oldHashes;
  for (int i = 0; i < 14; ++i) {
    // Scrambled and plain names, sizes that close packets after one, two or three files.
    const std::string name = "data/part" + std::to_string(i) + (i % 3 == 0 ? ".dll" : ".pak");
    std::string content = BigFile(static_cast<char>('a' + i));
    content.resize(static_cast<size_t>(700 + 300 * (i % 4)) << 10);
    Put(name, content);
    oldHashes += InstalledHash(name, content) + " " + name + "\r\n";
  }
  Put("changed.txt", "new content");
  oldHashes += std::string(64, '0') + " changed.txt\r\n";
  Put("added.cfg", "added");
  dir_.Write("r0/hashes", oldHashes);

  // Builds the release on one thread into one<suffix> and on eight into many<suffix>.
  std::map<std::string, std::string> outputs[2];
  std::u16string errors[2];
  bool built[2] = {};
  auto buildBoth = [&](const std::string& suffix) {
    for (const int many : {0, 1}) {
      const std::string release = (many ? "many" : "one") + suffix;
      ReleaseOptions o = Options(release, "r0");
      o.url = "updates.example/pc";
      o.threads = many ? 8 : 1;
      std::u16string report;
      built[many] = BuildRelease(o, errors[many], report);
      outputs[many] = ReleaseFiles(dir_, release);
    }
  };
  buildBoth("");
  ASSERT_TRUE(built[0] && built[1]) << Narrow(errors[0]) << Narrow(errors[1]);
  EXPECT_TRUE(outputs[0].contains("rel_install_pc_04.gar"));
  EXPECT_TRUE(outputs[0].contains("main.manifest"));
  EXPECT_EQ(outputs[0], outputs[1]);

  // The same with a packet in the middle that cannot be built: the same error, the same
  // version file and no packet after it.
  const std::string longName = "data/" + std::string(118, 'n') + ".pak";
  // Large enough to close its packet, so that after.pak would go into the next one.
  const std::string longContent = BigFile('l') + BigFile('m');
  Put(longName, longContent);
  dir_.Write("r0/hashes", oldHashes + InstalledHash(longName, longContent) + " " + longName + "\r\n" +
                              InstalledHash("after.pak", "after") + " after.pak\r\n");
  Put("after.pak", "after");
  buildBoth("-failed");
  EXPECT_FALSE(built[0]);
  EXPECT_FALSE(built[1]);
  EXPECT_EQ(Narrow(errors[0]).rfind("File Error: file name longer than 122 characters", 0), 0u)
      << Narrow(errors[0]);
  // The texts differ only in the target folder they name.
  std::string many = Narrow(errors[1]);
  many.replace(many.find("many-failed"), 11, "one-failed");
  EXPECT_EQ(Narrow(errors[0]), many);
  EXPECT_NE(outputs[0]["main"].find(" 0 install\r\n"), std::string::npos) << outputs[0]["main"];
  EXPECT_EQ(outputs[0]["main"].find("after.pak"), std::string::npos);
  EXPECT_EQ(outputs[0], outputs[1]);
}

// The walk takes each folder's names in byte-wise order, whatever order the folder was filled
// in, and leaves dot names out.
TEST_F(ReleaseToolTest, TreeOrderIsTheNamesOrderNotTheListingOrder) {
  dir_.Write("r0/main", "MagicVersionFile\r\n" + kUpdaterLine + "\r\n1\r\n\r\n\r\n");
  const std::vector<std::string> names = {"B.txt", "a/x.txt", "a/y/z.txt", "a.txt", "b", "b0/q.txt"};
  std::map<std::string, std::string> outputs[2];
  for (const bool reversed : {false, true}) {
    const std::string tree = reversed ? "reversed" : "forward";
    std::vector<std::string> order = names;
    order.push_back(".hidden");
    if (reversed) std::reverse(order.begin(), order.end());
    for (const std::string& name : order) dir_.Write(tree + "/" + name, "content of " + name);
    ReleaseOptions o = Options(tree + "-release", "r0");
    o.source = dir_.Path(tree);
    o.url = "updates.example/pc";
    std::u16string error, report;
    ASSERT_TRUE(BuildRelease(o, error, report)) << Narrow(error);
    outputs[reversed ? 1 : 0] = ReleaseFiles(dir_, tree + "-release");
  }
  EXPECT_EQ(HashListNames(outputs[0]["hashes"]), names);
  EXPECT_EQ(outputs[0], outputs[1]);
}

}  // namespace
}  // namespace korvalume
