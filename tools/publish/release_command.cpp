// The release command: from a game tree to the folder the update server serves, in one run.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/path_text.h"
#include "release_layout.h"
#include "signing_key.h"
#include "updatedata/hashes.h"
#include "updatedata/manifest.h"
#include "updatedata/packed_blob.h"
#include "updatedata/version_file.h"
#include "updater/release_tool.h"

namespace korvalume::publish {

const char* const kReleaseArguments =
    "KEY TREE PREVIOUS|- OUT --game G --edition E --platform P --url BASE [--updater FILE URL] [--module M] "
    "[--tag T]";

const char* const kReleaseHelp =
    "Builds the next release of the game tree TREE and lays out OUT exactly as the update server\n"
    "serves it: the tree below OUT is what is uploaded to the server's root. It runs the updater's\n"
    "own release tool (hash list, patch and install packets, version file, manifest), signs the\n"
    "version file and the manifest with KEY and prints which files to upload in which order.\n"
    "\n"
    "  KEY              the private key from keygen\n"
    "  TREE             the folder of the new version's files, as the game folder is to hold them\n"
    "  PREVIOUS         the OUT folder of the previous release; its update number plus one is this\n"
    "                   release's. '-' for the first release: it then also writes version 0, which\n"
    "                   names the updater and needs --updater\n"
    "  OUT              where the release goes: PREVIOUS itself (the release is added to it), or a\n"
    "                   new or empty folder, which first gets a copy of PREVIOUS (hard links where\n"
    "                   the system allows), so OUT always holds every release of the chain\n"
    "  --game G         the game name of the players' configuration (-game)\n"
    "  --edition E      their edition (-edition)\n"
    "  --platform P     the platform folder of the version path, and a part of every packet's name:\n"
    "                   'linux' for the Linux updater, 'pc' for the Windows one (the updater's\n"
    "                   KORVALUME_PLATFORM setting)\n"
    "  --url BASE       where the players' updaters download this release's packets, host[:port]/path\n"
    "                   (an 'http://' in front is dropped). The packets are put in OUT/path, the\n"
    "                   address's path below its host: BASE host:8000/packets/r2 puts them in\n"
    "                   OUT/packets/r2, so the host must serve OUT as its root. Give every release a\n"
    "                   folder of its own (e.g. .../r1, .../r2): the packets of older releases stay\n"
    "                   in use, and a packet of another content under the same name is refused\n"
    "  --updater FILE URL\n"
    "                   names the updater program FILE, downloaded from URL (host[:port]/path), in\n"
    "                   the version file, as set-updater does; FILE is copied to OUT/path. Needed for\n"
    "                   the first release; on a later one it renews the players' updaters (give a new\n"
    "                   program a new URL). Later releases carry the updater line on\n"
    "  --module M       a module name: a further part of every packet's name, and the newest version\n"
    "                   file is _M.txt.bin (the updater's -module) instead of _main.txt.bin\n"
    "  --tag T          the first part of every packet's name; the game name when not given\n"
    "\n"
    "OUT then holds, for release N (with a module, M_vN instead of vN):\n"
    "  G/P/live/E/vN.txt.bin, vN.manifest.bin   the signed version file and manifest of release N\n"
    "  G/P/live/E/_main.txt.bin, _main.manifest.bin   the same, as the newest release\n"
    "  G/P/live/E/v0.txt.bin                   version 0, from the first release\n"
    "  path of BASE/<tag>_patch_P.gar, <tag>_install_P_NN.gar   the packets\n"
    "  .release/G/P/live/E/                    the plain version files, manifests and hash lists\n"
    "                                          the next release builds on; not uploaded\n"
    "Upload in the printed order: packets and the updater first, then the manifests and version\n"
    "files of the release, then _main.manifest.bin and last _main.txt.bin, so no player meets a\n"
    "version file whose packets or manifest are not there yet. Check the result with verify.\n"
    "Exit code 0 on success, 1 on failure (the reason on standard error; OUT is left as it was,\n"
    "apart from files a failed copy to the server folders had already put in place, which the\n"
    "next run replaces).";

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

int Fail(const std::string& message) {
  std::fprintf(stderr, "updater-publish: release: %s\n", message.c_str());
  return 1;
}

// Paths are UTF-8 everywhere in the tools; std::filesystem sees them only through these.
using platform::PathFromUtf8;
using platform::Utf8FromPath;

struct Arguments {
  std::string key;
  std::string tree;
  std::string previous;
  std::string out;
  ReleaseLine line;
  std::string url;           // scheme-less, without a trailing "/"
  std::string packetFolder;  // below OUT
  std::optional<std::string> updaterFile;
  std::optional<std::string> updaterUrl;
  std::string updaterPath;  // below OUT
  std::string tag;
};

std::optional<Arguments> ParseArguments(const std::vector<std::string>& args, std::string& error) {
  Arguments parsed;
  std::vector<std::string> positional;
  std::optional<std::string> game, edition, platform, url, tag;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    const size_t values = arg == "--updater" ? 2 : 1;
    if (i + values >= args.size()) {
      error = arg + " needs " + (values == 2 ? "two values" : "a value");
      return std::nullopt;
    }
    std::optional<std::string>* slot = arg == "--game"       ? &game
                                       : arg == "--edition"  ? &edition
                                       : arg == "--platform" ? &platform
                                       : arg == "--url"      ? &url
                                       : arg == "--tag"      ? &tag
                                       : arg == "--module"   ? &parsed.line.module
                                       : arg == "--updater"  ? &parsed.updaterFile
                                                             : nullptr;
    if (slot == nullptr) {
      error = "unknown option " + arg;
      return std::nullopt;
    }
    if (slot->has_value()) {
      error = arg + " is given twice";
      return std::nullopt;
    }
    *slot = args[++i];
    if (values == 2) parsed.updaterUrl = args[++i];
  }
  if (positional.size() != 4) {
    error = "KEY, TREE, PREVIOUS and OUT are needed, in this order";
    return std::nullopt;
  }
  parsed.key = positional[0];
  parsed.tree = positional[1];
  parsed.previous = positional[2];
  parsed.out = positional[3];
  for (const auto& [name, value] :
       {std::pair<const char*, const std::optional<std::string>*>{"--game", &game},
        {"--edition", &edition},
        {"--platform", &platform},
        {"--url", &url}}) {
    if (!value->has_value()) {
      error = std::string(name) + " is needed";
      return std::nullopt;
    }
  }
  parsed.line.game = *game;
  parsed.line.edition = *edition;
  parsed.line.platform = *platform;
  parsed.tag = tag ? *tag : *game;
  // These become folder and file names on the server and in every game folder's downloads.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"--game", &parsed.line.game},
                                    {"--edition", &parsed.line.edition},
                                    {"--platform", &parsed.line.platform},
                                    {"--tag", &parsed.tag},
                                    {"--module", parsed.line.module ? &*parsed.line.module : nullptr}}) {
    if (value != nullptr && !IsPlainName(*value)) {
      error = std::string(name) + " '" + *value +
              "' must be letters, digits, '-', '_' and '.' only, not beginning with '.'";
      return std::nullopt;
    }
  }

  std::string base = *url;
  if (base.starts_with("http://")) base.erase(0, 7);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::optional<std::string> folder = AddressPath(base, error);
  if (!folder) {
    error = "--url: " + error + " (e.g. host:8000/packets/r1; the updater downloads over plain http)";
    return std::nullopt;
  }
  parsed.url = base;
  parsed.packetFolder = *folder;
  if (parsed.updaterUrl) {
    if (parsed.updaterUrl->starts_with("http://")) parsed.updaterUrl->erase(0, 7);
    const std::optional<std::string> path = AddressPath(*parsed.updaterUrl, error);
    if (!path) {
      error = "--updater: " + error + " (e.g. host:8000/updater/updater_2)";
      return std::nullopt;
    }
    parsed.updaterPath = *path;
  }
  return parsed;
}

std::optional<Bytes> ReadBytes(const std::string& path) {
  Bytes bytes;
  if (!platform::LoadFile(path, bytes)) return std::nullopt;
  return bytes;
}

// The updater line of a version file: the program's SHA-256 and its address, checked with the
// updater's own parser so nothing is published that the players' updaters cannot read.
std::optional<std::string> UpdaterLine(const std::string& program, const std::string& url,
                                       std::string& error) {
  const std::optional<Bytes> bytes = ReadBytes(program);
  if (!bytes) {
    error = "--updater: cannot read " + program;
    return std::nullopt;
  }
  const std::string line = Sha256Text(BufferSha256(bytes->data(), bytes->size())) + " " + url;
  VersionFile check{FrameworkString("MagicVersionFile\r\n" + line + "\r\n0\r\n\r\n\r\n")};
  while (!check.ParseLine()) {
  }
  if (check.HasError()) {
    error = "--updater: the URL makes an invalid version file: " + Describe(check.error);
    return std::nullopt;
  }
  return line;
}

// The update number of a plain version file, read with the updater's parser.
std::optional<int32_t> UpdateNumberOf(const std::string& path, std::string& error) {
  const std::optional<Bytes> bytes = ReadBytes(path);
  if (!bytes) {
    error = "cannot read the previous version file " + path;
    return std::nullopt;
  }
  VersionFile parsed{FrameworkString(static_cast<int32_t>(bytes->size()), bytes->data())};
  for (int i = 0; i < 3 && !parsed.ParseLine(); ++i) {
  }
  if (parsed.HasError() || parsed.lineIndex < 3) {
    error = path + " is no version file: " + Describe(parsed.error);
    return std::nullopt;
  }
  return parsed.updateNumber;
}

// The newest release in a state folder: the highest N with both the plain version file and the
// hash list, which are its last files to be written.
std::optional<int32_t> NewestRelease(const std::string& stateFolder, const std::string& stem) {
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(stateFolder, entries)) return std::nullopt;
  std::optional<int32_t> newest;
  for (const platform::FolderEntry& entry : entries) {
    if (entry.isFolder || !entry.name.starts_with(stem)) continue;
    const std::string digits = entry.name.substr(stem.size());
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (!platform::FileExists(stateFolder + "/" + entry.name + ".hashes")) continue;
    const int32_t number = std::stoi(digits);
    if (!newest || number > *newest) newest = number;
  }
  return newest;
}

// OUT as a copy of PREVIOUS: hard links where the system makes them (every file the commands
// write replaces its name whole, so a linked file is never changed under the other folder),
// copies elsewhere. The work folder of an interrupted run is left behind.
bool CopyTree(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  fs::create_directories(to, ec);
  const fs::path work = from / ".release" / "work";
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path == work) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path target = to / fs::relative(path, from, ec);
    if (ec) break;
    if (it->is_directory(ec)) {
      fs::create_directories(target, ec);
    } else if (it->is_regular_file(ec)) {
      fs::create_hard_link(path, target, ec);
      if (ec) fs::copy_file(path, target, ec);
    }
    if (ec) {
      error = "cannot copy " + Utf8FromPath(path) + " to " + Utf8FromPath(target) + ": " + ec.message();
      return false;
    }
  }
  if (ec) {
    error = "cannot copy " + Utf8FromPath(from) + " to " + Utf8FromPath(to) + ": " + ec.message();
    return false;
  }
  return true;
}

// A file of the release on its way into OUT: moved from the work folder or written from bytes.
struct Placement {
  std::string path;  // below OUT, "/" between parts
  std::string from;  // a file of the work folder, or empty
  Bytes bytes;
  bool uploaded = true;  // false for the state the next release reads
  std::string note;
};

bool Place(const std::string& out, const Placement& placement) {
  const std::string target = out + "/" + placement.path;
  const size_t slash = target.find_last_of('/');
  platform::CreateFolders(target.substr(0, slash));
  if (!placement.from.empty()) return platform::RenameFile(placement.from, target);
  return platform::SaveFile(target, placement.bytes.data(), placement.bytes.size());
}

class Release {
 public:
  explicit Release(const Arguments& args) : a_(args) {}
  ~Release() {
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(PathFromUtf8(work_), ec);
    if (succeeded_ || !outMade_) return;
    // A failed release leaves OUT as it found it: a folder made for it goes again.
    fs::remove_all(PathFromUtf8(a_.out), ec);
    if (outWasEmpty_) fs::create_directories(PathFromUtf8(a_.out), ec);
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

  int Run();

 private:
  int PrepareOut();
  std::optional<Bytes> Sign(const std::string& path);

  const Arguments& a_;
  std::unique_ptr<SigningKey> key_;
  std::string work_;
  bool outMade_ = false;
  bool outWasEmpty_ = false;
  bool succeeded_ = false;
};

int Release::PrepareOut() {
  std::error_code ec;
  const fs::path out = PathFromUtf8(a_.out);
  const bool outExists = fs::exists(out, ec);
  if (outExists && !fs::is_directory(out, ec)) return Fail("OUT '" + a_.out + "' is no folder");
  const bool outEmpty = outExists && fs::is_empty(out, ec);
  const std::string versionFolder = a_.line.VersionFolder();
  if (a_.previous == "-") {
    if (!a_.updaterFile) {
      return Fail(
          "the first release (PREVIOUS '-') needs --updater FILE URL: its version 0 names the updater");
    }
    if (platform::FileExists(a_.out + "/" + versionFolder + "/" + a_.line.NewestName()) ||
        NewestRelease(a_.out + "/.release/" + versionFolder, a_.line.VersionStem())) {
      return Fail("OUT '" + a_.out + "' holds releases of " + versionFolder +
                  " already: give it as PREVIOUS to add the next one");
    }
    if (!outExists || outEmpty) {
      outMade_ = true;
      outWasEmpty_ = outEmpty;
    }
    fs::create_directories(out, ec);
    return platform::FolderExists(a_.out) ? 0 : Fail("cannot create OUT '" + a_.out + "'");
  }
  const fs::path previous = PathFromUtf8(a_.previous);
  if (!fs::is_directory(previous, ec)) return Fail("PREVIOUS '" + a_.previous + "' is no folder (or '-')");
  if (outExists && fs::equivalent(previous, out, ec)) return 0;
  if (outExists && !outEmpty) {
    return Fail("OUT '" + a_.out +
                "' must be PREVIOUS itself or a new or empty folder (which then gets a copy of PREVIOUS)");
  }
  outMade_ = true;
  outWasEmpty_ = outEmpty;
  std::string error;
  if (!CopyTree(previous, out, error)) return Fail(error);
  return 0;
}

std::optional<Bytes> Release::Sign(const std::string& path) {
  const std::optional<Bytes> input = ReadBytes(path);
  if (!input || input->size() > 0xFFFFFFFFu) {
    Fail("cannot read " + path + " to sign it");
    return std::nullopt;
  }
  const Bytes payload =
      PackBlob(std::string_view(reinterpret_cast<const char*>(input->data()), input->size()));
  Bytes document = payload.empty() ? Bytes{} : key_->Sign(payload);
  if (document.empty()) {
    Fail("signing " + path + " failed");
    return std::nullopt;
  }
  return document;
}

int Release::Run() {
  const std::optional<Bytes> pem = ReadBytes(a_.key);
  if (!pem) return Fail("cannot read the private key " + a_.key);
  std::string error;
  key_ = SigningKey::FromPem(*pem, error);
  if (!key_) return Fail(a_.key + ": " + error);
  if (!platform::FolderExists(a_.tree)) return Fail("TREE '" + a_.tree + "' is no folder");
  std::optional<std::string> updaterLine;
  if (a_.updaterFile) {
    updaterLine = UpdaterLine(*a_.updaterFile, *a_.updaterUrl, error);
    if (!updaterLine) return Fail(error);
  }
  if (const int failed = PrepareOut(); failed != 0) return failed;

  const std::string versionFolder = a_.line.VersionFolder();
  const std::string stem = a_.line.VersionStem();
  const std::string stateFolder = a_.out + "/.release/" + versionFolder;
  work_ = a_.out + "/.release/work";
  std::error_code ec;
  fs::remove_all(PathFromUtf8(work_), ec);
  if (!platform::CreateFolders(work_ + "/packets")) return Fail("cannot create " + work_);

  // The previous release's plain version file and hash list, which the release tool reads.
  const bool first = a_.previous == "-";
  std::string oldVersion;
  std::string oldHashes;
  if (first) {
    oldVersion = work_ + "/" + stem + "0";
    oldHashes = work_ + "/none.hashes";  // no list: every file is new
    const std::string text = "MagicVersionFile\r\n" + *updaterLine + "\r\n0\r\n\r\n\r\n";
    if (!platform::SaveFile(oldVersion, reinterpret_cast<const uint8_t*>(text.data()), text.size()))
      return Fail("cannot write " + oldVersion);
  } else {
    const std::optional<int32_t> newest = NewestRelease(stateFolder, stem);
    if (!newest) {
      return Fail("PREVIOUS '" + a_.previous + "' holds no release of " + versionFolder + " (no .release/" +
                  versionFolder + "/" + stem + "N with its .hashes)");
    }
    oldVersion = stateFolder + "/" + stem + std::to_string(*newest);
    oldHashes = oldVersion + ".hashes";
  }
  const std::optional<int32_t> oldNumber = UpdateNumberOf(oldVersion, error);
  if (!oldNumber) return Fail(error);
  if (*oldNumber >= INT32_MAX - 1) return Fail("the update number of " + oldVersion + " cannot be raised");
  const int32_t number = *oldNumber + 1;
  const std::string name = stem + std::to_string(number);

  ReleaseOptions options;
  options.oldVersion = oldVersion;
  options.oldHashes = oldHashes;
  options.newVersion = work_ + "/" + name;
  options.newHashes = work_ + "/" + name + ".hashes";
  options.source = a_.tree;
  options.target = work_ + "/packets";
  options.tag = a_.tag;
  options.url = a_.url;
  options.platform = a_.line.platform;
  options.module = a_.line.module;
  std::u16string toolError;
  std::u16string report;
  if (!BuildRelease(options, toolError, report)) return Fail(NarrowBytes(toolError));

  if (updaterLine && !first) {
    // As set-updater does it: the updater line alone changes; the manifest does not list it.
    const std::optional<Bytes> bytes = ReadBytes(options.newVersion);
    if (!bytes) return Fail("cannot read " + options.newVersion);
    std::string text(bytes->begin(), bytes->end());
    const size_t start = text.find("\r\n") + 2;
    const size_t end = text.find('\r', start);
    text = text.substr(0, start) + *updaterLine + text.substr(end);
    if (!platform::SaveFile(options.newVersion, reinterpret_cast<const uint8_t*>(text.data()), text.size()))
      return Fail("cannot write " + options.newVersion);
  }

  const std::string manifestFile = ManifestFileFor(options.newVersion);
  const std::optional<Bytes> signedVersion = Sign(options.newVersion);
  const std::optional<Bytes> signedManifest = signedVersion ? Sign(manifestFile) : std::nullopt;
  const std::optional<Bytes> signedZero = first && signedManifest ? Sign(oldVersion) : std::nullopt;
  if (!signedManifest || (first && !signedZero)) return 1;

  // In the order of the upload: what the version files point at first, the newest version file
  // last, then the state the next release reads (its plain version file as the very last, since
  // that is what makes the release the newest one there).
  std::vector<Placement> placements;
  std::vector<platform::FolderEntry> packets;
  if (!platform::ListFolder(options.target, packets)) return Fail("cannot list " + options.target);
  std::sort(packets.begin(), packets.end(),
            [](const platform::FolderEntry& x, const platform::FolderEntry& y) { return x.name < y.name; });
  for (const platform::FolderEntry& packet : packets) {
    Placement placement{
        a_.packetFolder + "/" + packet.name, options.target + "/" + packet.name, {}, true, {}};
    const std::string existing = a_.out + "/" + placement.path;
    if (platform::FileExists(existing)) {
      if (ReadBytes(existing) == ReadBytes(placement.from)) continue;
      // Players still on an older release download that packet from there.
      return Fail("OUT holds another packet " + placement.path +
                  " from an earlier release: give this release a --url folder of its own (e.g. .../r" +
                  std::to_string(number) + ")");
    }
    placements.push_back(std::move(placement));
  }
  if (a_.updaterFile) {
    const std::optional<Bytes> program = ReadBytes(*a_.updaterFile);
    if (!program) return Fail("cannot read " + *a_.updaterFile);
    const std::string existing = a_.out + "/" + a_.updaterPath;
    const std::optional<Bytes> served = ReadBytes(existing);
    if (served != program) {
      placements.push_back({a_.updaterPath,
                            {},
                            *program,
                            true,
                            served ? "  (replaces the updater served there: version files already on the "
                                     "server name the old one)"
                                   : ""});
    }
  }
  const std::string served = versionFolder + "/";
  placements.push_back({served + ManifestPathFor(name + ".txt.bin"), {}, *signedManifest, true, {}});
  if (first) placements.push_back({served + stem + "0.txt.bin", {}, *signedZero, true, {}});
  placements.push_back({served + name + ".txt.bin", {}, *signedVersion, true, {}});
  placements.push_back({served + ManifestPathFor(a_.line.NewestName()), {}, *signedManifest, true, {}});
  placements.push_back({served + a_.line.NewestName(), {}, *signedVersion, true, {}});
  const std::string state = ".release/" + versionFolder + "/";
  placements.push_back({state + name + ".manifest", manifestFile, {}, false, {}});
  if (first) placements.push_back({state + stem + "0", oldVersion, {}, false, {}});
  placements.push_back({state + name + ".hashes", options.newHashes, {}, false, {}});
  placements.push_back({state + name, options.newVersion, {}, false, {}});

  for (const Placement& placement : placements) {
    if (!Place(a_.out, placement)) {
      return Fail("cannot write " + a_.out + "/" + placement.path +
                  "; run the release again once the reason is gone");
    }
  }
  succeeded_ = true;

  std::printf("release %d of %s is in %s\n", number, versionFolder.c_str(), a_.out.c_str());
  std::printf("upload these files from %s to the server's root, in this order:\n", a_.out.c_str());
  int step = 0;
  for (const Placement& placement : placements) {
    if (placement.uploaded)
      std::printf("  %2d. %s%s\n", ++step, placement.path.c_str(), placement.note.c_str());
  }
  std::printf("packets and updater first, then the manifests and version files, %s last.\n",
              a_.line.NewestName().c_str());
  std::printf(
      "not to upload: %s/.release/ keeps what the next release builds on (give %s as its PREVIOUS).\n",
      a_.out.c_str(), a_.out.c_str());
  return 0;
}

}  // namespace

int ReleaseCommand(const std::vector<std::string>& args) {
  std::string error;
  const std::optional<Arguments> parsed = ParseArguments(args, error);
  if (!parsed) {
    Fail(error);
    std::fprintf(stderr, "usage: updater-publish release %s\n", kReleaseArguments);
    return 1;
  }
  Release release(*parsed);
  return release.Run();
}

}  // namespace korvalume::publish
