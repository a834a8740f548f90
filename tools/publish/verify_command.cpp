// The verify command: a published release checked as a fresh player's updater would meet it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "framework/settings.h"
#include "net/download_url.h"
#include "net/http_request.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "release_layout.h"
#include "updatedata/hashes.h"
#include "updatedata/manifest.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"
#include "updatedata/signed_document.h"
#include "updatedata/version_file.h"

namespace korvalume::publish {

// Walks a published release from its newest version file back to update 0 and prints what does not
// fit together. VerifyCommand reads the arguments and the key and picks a Source, a folder or an
// HTTP server, through which Verifier fetches the published files. Verifier::Run leads the walk:
// it decodes and parses a version file, checks its manifest, then its packets against both, and
// goes on to the predecessor. Findings are counted by Problem, and that count decides the exit
// code of the walk. A faulty manifest or packet lets the walk go on, but an unusable version file
// ends it.
const char* const kVerifyArguments = "PUBLIC_KEY OUT|URL --game G --edition E --platform P [--module M]";

const char* const kVerifyHelp =
    "Checks a published release as a fresh player's updater meets it, from the newest version\n"
    "file back to version 0: every version file signed with PUBLIC_KEY and chained back to\n"
    "update 0 with falling update numbers; every packet there, with the size its version file\n"
    "gives, the size and SHA-256 its manifest's P line gives, unpacked by the updater's own code\n"
    "into a scratch folder with the packet hash of its version file and every file as its\n"
    "manifest's F line gives it; every manifest signed with the same key, with the update number\n"
    "of its version file, listing every packet and file of it (a version file that lists no\n"
    "packet, like version 0, needs none); the updater the newest version file names, there and\n"
    "with its hash; and the newest release also under its own name (vN.txt.bin, vN.manifest.bin),\n"
    "as the next release names it.\n"
    "\n"
    "  PUBLIC_KEY       the public-key text, or a file holding it (keygen's KEY.pub)\n"
    "  OUT              a folder laid out as the server's root (release's OUT); the addresses of\n"
    "                   packets and of the updater are looked up by their path below the host\n"
    "  URL              or the server itself: http://host[:port][/prefix]; version files are read\n"
    "                   below it, packets and the updater from the addresses the version files\n"
    "                   give, as the players' updaters do (directly, without a proxy)\n"
    "  --game G, --edition E, --platform P\n"
    "                   the version folder G/P/live/E, as for release\n"
    "  --module M       check the newest version file _M.txt.bin instead of _main.txt.bin\n"
    "\n"
    "Prints one line per problem on standard output, then a summary line. Exit code 0 when\n"
    "nothing was found, 1 otherwise.";

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Missing is kept apart from Failed because some files may be absent without harm, while a file
// that is there but cannot be read is a problem in any case. The bytes count only for Found.
struct Fetched {
  enum class Kind { Found, Missing, Failed } kind = Kind::Missing;
  Bytes bytes;
  std::string reason;  // for Missing and Failed
};

// Where the published files are read from.
class Source {
 public:
  virtual ~Source() = default;
  /// A file by its path from the server's root ("/G/P/live/E/_main.txt.bin").
  virtual Fetched Path(const std::string& path, int64_t limit) = 0;
  /// A file by a scheme-less address from a version file.
  virtual Fetched Address(const std::string& address, int64_t limit) = 0;
};

// Serves files from a local folder. The limit is ignored, so an oversized packet is read whole and
// then reported by the size comparison in CheckPacket, where HttpSource would already fail the
// transfer.
class FolderSource final : public Source {
 public:
  explicit FolderSource(std::string root) : root_(std::move(root)) {}

  Fetched Path(const std::string& path, int64_t /*limit*/) override {
    // Only the paths the updater itself would ask for: nothing above the folder.
    std::string error;
    // The path begins with "/", so putting "host" before it makes an address AddressPath can
    // judge; its result is used only as a yes or no. A predecessor named "../v3.txt.bin" ends here
    // as Failed.
    if (!AddressPath("host" + path, error)) return {Fetched::Kind::Failed, {}, error};
    return Read(root_ + path);
  }

  Fetched Address(const std::string& address, int64_t /*limit*/) override {
    std::string error;
    const std::optional<std::string> path = AddressPath(address, error);
    if (!path) return {Fetched::Kind::Failed, {}, error};
    return Read(root_ + "/" + *path);
  }

 private:
  static Fetched Read(const std::string& file) {
    Fetched fetched;
    // Tested before loading so that an absent file stays Missing, the default kind, and does not
    // turn into Failed.
    if (!platform::FileExists(file)) {
      fetched.reason = "not in the folder (" + file + ")";
      return fetched;
    }
    if (!platform::LoadFile(file, fetched.bytes)) return {Fetched::Kind::Failed, {}, "cannot read " + file};
    fetched.kind = Fetched::Kind::Found;
    return fetched;
  }

  std::string root_;
};

class HttpSource final : public Source {
 public:
  // The prefix is empty or begins with "/", and so do the paths, so they are joined without a
  // separator. It applies to Path alone, because addresses from version files bring their own host
  // and path.
  HttpSource(ServerAddress server, std::string prefix)
      : server_(std::move(server)), prefix_(std::move(prefix)) {}

  Fetched Path(const std::string& path, int64_t limit) override {
    return Get(server_, prefix_ + path, limit);
  }

  Fetched Address(const std::string& address, int64_t limit) override {
    const std::optional<DownloadUrl> url = ParseDownloadUrl(address);
    if (!url) return {Fetched::Kind::Failed, {}, "no host/path address"};
    return Get(url->server, url->target, limit);
  }

 private:
  static Fetched Get(const ServerAddress& server, const std::string& target, int64_t limit) {
    TransferLimits limits;
    limits.maxBodyBytes = limit;
    HTTPRequest request(server.host, server.port, target, "", "", 0, limits);
    // Blocks until the request reports its end; the loop itself sets no deadline.
    while (!request.WaitFinished(1000)) {
    }
    const std::string where = ServerUrl(server, target);
    if (request.Failed()) return {Fetched::Kind::Failed, {}, "no connection for http://" + where};
    // Asked before the status, so that an answer beyond the limit is reported by its length
    // whatever status it carries.
    if (request.Refused() == Refusal::TooLong) {
      return {Fetched::Kind::Failed, {}, "longer than " + std::to_string(limit) + " bytes"};
    }
    const int32_t status = request.Status();
    // The answers a static host or a private bucket gives for a file it does not have.
    if (status == 403 || status == 404 || status == 410) {
      return {Fetched::Kind::Missing, {}, "not on the server (HTTP " + std::to_string(status) + ")"};
    }
    if (status != 200) {
      return {Fetched::Kind::Failed, {}, "no usable answer (HTTP " + std::to_string(status) + ")"};
    }
    const ByteBuffer body = request.TakeResponse();
    return {Fetched::Kind::Found, Bytes(body.begin(), body.end()), {}};
  }

  ServerAddress server_;
  std::string prefix_;
};

// Turns the unpacker's failure into the text of a problem line. A new ArchiveFailure value needs
// its own case here, otherwise it falls through to the empty text at the end.
std::string DescribeArchive(const ArchiveError& error) {
  switch (error.failure) {
    case ArchiveFailure::None:
      break;
    case ArchiveFailure::BadMagic:
      return "no packet archive (after descrambling with its file name, no bzip2 stream follows the length)";
    case ArchiveFailure::Decompression:
      return "does not decompress (bzip2 code " + std::to_string(error.code) + ")";
    case ArchiveFailure::BadHeader:
      return "its file table is damaged or names a file outside the game folder";
    case ArchiveFailure::WrongHash:
      return "its files do not give the packet hash of the version file";
    case ArchiveFailure::FileNotWritten:
      return "could not unpack " + error.name + " into the scratch folder";
    case ArchiveFailure::NoSpace:
      return "no room to unpack it into the scratch folder";
  }
  return {};
}

// A folder of its own below the system's temporary folder, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const fs::path candidate =
          base / platform::PathFromUtf8("korvalume-verify-" + std::to_string(random()));
      // create_directory returns true only when it made the folder itself. A name that already
      // exists therefore leads to another attempt, and the destructor cannot delete a folder that
      // was there before. After 100 failed attempts path_ stays empty and Made returns false.
      if (fs::create_directory(candidate, ec)) path_ = candidate;
    }
  }
  ~ScratchFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor; the folder
    // then simply stays behind.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Copies would share one folder, and the first to be destroyed would remove it from under the
  // other.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool Made() const { return !path_.empty(); }
  std::string Text() const { return platform::Utf8FromPath(path_); }

 private:
  fs::path path_;
};

// Holds the state of one walk. The counters and the set of checked packets are not reset, so a
// second Run on the same object would add to the first. The folder text begins and ends with "/",
// which lets file names be appended directly.
class Verifier {
 public:
  Verifier(Source& source, const PublicKey& key, ReleaseLine line)
      : source_(source), key_(key), line_(std::move(line)), folder_("/" + line_.VersionFolder() + "/") {}

  int Run();

 private:
  // Reports and counts but does not stop anything: the caller decides whether its check can go on.
  // The flush makes a finding visible at once, even while a long download follows.
  void Problem(const std::string& where, const std::string& what) {
    std::printf("%s: %s\n", where.c_str(), what.c_str());
    std::fflush(stdout);
    ++problems_;
  }

  // The text of a signed document, or nothing once the problem is reported (`required`: a
  // missing one is a problem too).
  std::optional<std::string> SignedText(const std::string& path, bool required, bool& missing);
  std::optional<VersionFile> ParsedVersion(const std::string& path, const std::string& text);
  std::optional<Manifest> CheckManifest(const std::string& path, const VersionFile& version,
                                        const std::vector<PacketEntry>& packets);
  void CheckPacket(const PacketEntry& packet, const Manifest* manifest, const std::string& manifestPath);
  void CheckUpdater(const VersionFile& newest);
  void CheckOwnName(const VersionFile& newest, const std::string& newestText, bool hasPackets);

  // Both references are kept for the object's lifetime, so the source and the key have to outlive
  // the Verifier.
  Source& source_;
  const PublicKey& key_;
  ReleaseLine line_;
  std::string folder_;
  int problems_ = 0;
  int versions_ = 0;
  int manifests_ = 0;
  int packets_ = 0;
  // The keys are the address, a blank and the packet hash, so an address listed again with a
  // different hash is fetched and checked again.
  std::set<std::string> checkedPackets_;
};

std::optional<std::string> Verifier::SignedText(const std::string& path, bool required, bool& missing) {
  // Cleared first because CheckOwnName passes the same flag to several calls in a row.
  missing = false;
  const Fetched fetched = source_.Path(path, VersionFileCapBytes());
  if (fetched.kind == Fetched::Kind::Missing) {
    missing = true;
    if (required) Problem(path, "missing: " + fetched.reason);
    return std::nullopt;
  }
  // Reported even when the file is not required, since a failed read does not show that the file
  // is absent.
  if (fetched.kind == Fetched::Kind::Failed) {
    Problem(path, fetched.reason);
    return std::nullopt;
  }
  std::u16string reason;
  const std::optional<Bytes> decoded =
      DecodeWithKey(key_, fetched.bytes.data(), fetched.bytes.size(), reason);
  // The text needs two steps, decoding the blocks with the public key and unpacking the payload.
  // If either yields nothing, the same problem is reported.
  std::optional<std::string> text = decoded ? UnpackPayload(decoded->data(), decoded->size()) : std::nullopt;
  if (!text) Problem(path, "not signed with this key, or damaged (it does not decode)");
  return text;
}

std::optional<VersionFile> Verifier::ParsedVersion(const std::string& path, const std::string& text) {
  VersionFile version{FrameworkString(text)};
  // ParseLine takes the text step by step and returns true when it is finished; whether it ended
  // in an error is asked afterwards.
  while (!version.ParseLine()) {
  }
  if (version.HasError()) {
    Problem(path, Describe(version.error));
    return std::nullopt;
  }
  return version;
}

std::optional<Manifest> Verifier::CheckManifest(const std::string& path, const VersionFile& version,
                                                const std::vector<PacketEntry>& packets) {
  bool missing = false;
  // The players' updaters refuse a version file that lists packets without its manifest.
  const std::optional<std::string> text = SignedText(path, !packets.empty(), missing);
  // Without a manifest the packets are still checked against the version file alone. For a version
  // file without packets, an absent manifest arrives here with no problem reported.
  if (!text) return std::nullopt;
  ++manifests_;
  ManifestParse parsed = ParseManifest(*text);
  if (!parsed.manifest) {
    Problem(path, Describe(parsed.fault, parsed.line));
    return std::nullopt;
  }
  const Manifest& manifest = *parsed.manifest;
  // A wrong number is reported, but the manifest is still used, so that its entries are compared
  // in the same run.
  if (manifest.updateNumber != version.updateNumber) {
    Problem(path, "update number " + std::to_string(manifest.updateNumber) + ", its version file's is " +
                      std::to_string(version.updateNumber));
  }
  for (const PacketEntry& packet : packets) {
    // The manifest is searched by the file name in the packet's address, not by the whole address.
    if (!manifest.Packet(UrlFileName(packet.url))) Problem(path, "packet not listed: " + packet.url);
    for (const std::string& file : packet.files) {
      if (!manifest.File(file)) Problem(path, "file not listed: " + file);
    }
  }
  return std::move(parsed.manifest);
}

// Goes from the download through its size and manifest hash to unpacking and the single files. A
// wrong size or SHA-256 does not end the check, so one packet can cause several lines; a failed
// download, no scratch folder or a failed unpacking does end it.
void Verifier::CheckPacket(const PacketEntry& packet, const Manifest* manifest,
                           const std::string& manifestPath) {
  // A packet that several version files list is the same download for each.
  if (!checkedPackets_.insert(packet.url + " " + packet.hash).second) return;
  ++packets_;
  const std::string& where = packet.url;
  // Anything beyond the signed size the players' updaters refuse as they receive it.
  Fetched fetched = source_.Address(packet.url, packet.size > 0 ? packet.size : 0);
  if (fetched.kind != Fetched::Kind::Found) {
    Problem(where,
            (fetched.kind == Fetched::Kind::Missing ? "packet missing: " : "packet ") + fetched.reason);
    return;
  }
  Bytes& bytes = fetched.bytes;
  // A size of zero or less gives nothing to compare with, and the test also keeps a negative
  // number from becoming a huge size_t.
  if (packet.size > 0 && bytes.size() != static_cast<size_t>(packet.size)) {
    Problem(where,
            std::to_string(bytes.size()) + " bytes, its version file says " + std::to_string(packet.size));
  }
  const std::string name(UrlFileName(packet.url));
  if (manifest) {
    // A packet absent from the manifest is passed over in silence here because CheckManifest has
    // already reported it.
    if (const ManifestPacket* listed = manifest->Packet(name); listed) {
      // The size is compared first, so the SHA-256 is computed only for a packet of the right
      // length.
      if (listed->size != static_cast<int64_t>(bytes.size()) ||
          listed->sha256 != BufferSha256(bytes.data(), bytes.size())) {
        Problem(where, "not as " + manifestPath + " lists it (size " + std::to_string(listed->size) +
                           ", SHA-256 " + Sha256Text(listed->sha256) + ")");
      }
    }
  }
  // A new folder for each packet, so that files left by one cannot pass for those of another. It
  // is removed on whichever return ends this method.
  ScratchFolder scratch;
  if (!scratch.Made()) {
    Problem(where, "no scratch folder to unpack it in");
    return;
  }
  // The file name goes along because the archive is descrambled with it; the packet entry supplies
  // the packet hash that the unpacked files have to give.
  const ArchiveError error = InstallPacket(bytes, name, &packet, scratch.Text());
  if (error.Failed()) {
    Problem(where, DescribeArchive(error));
    return;
  }
  if (!manifest) return;
  for (const std::string& file : packet.files) {
    const Sha256Digest* listed = manifest->File(file);
    if (listed == nullptr) continue;  // reported with the manifest
    // The hash is taken from the file as written to disk, so the check covers the unpacking as
    // well as the download.
    if (FileSha256(JoinDataPath(scratch.Text(), file)) != *listed) {
      Problem(where, file + " is not as " + manifestPath + " lists it");
    }
  }
}

// Fetches the updater from the address in the newest version file and hashes what arrives. The
// hashes are compared as text, so updaterHash has to be spelled exactly as Sha256Text writes it.
void Verifier::CheckUpdater(const VersionFile& newest) {
  const std::string url = newest.updaterUrl.Str();
  const Fetched fetched = source_.Address(url, 0);
  if (fetched.kind != Fetched::Kind::Found) {
    Problem(url, "the updater the newest version file names: " + fetched.reason);
    return;
  }
  if (Sha256Text(BufferSha256(fetched.bytes.data(), fetched.bytes.size())) != newest.updaterHash.Str()) {
    Problem(url, "the updater there has another SHA-256 than the newest version file names");
  }
}

// For update 7 without a module this reads v7.txt.bin and v7.manifest.bin, with module "maps"
// maps_v7.txt.bin and maps_v7.manifest.bin. The decoded texts are compared, not the signed bytes.
void Verifier::CheckOwnName(const VersionFile& newest, const std::string& newestText, bool hasPackets) {
  const std::string name = line_.VersionStem() + std::to_string(newest.updateNumber);
  const std::string path = folder_ + name + ".txt.bin";
  const std::string why = ": the next release names it as its predecessor";
  bool missing = false;
  // Passed as not required so that SignedText stays quiet about an absent file and the problem can
  // be reported below with its reason.
  const std::optional<std::string> text = SignedText(path, false, missing);
  if (missing) Problem(path, "missing" + why);
  if (text && *text != newestText) Problem(path, "differs from " + folder_ + line_.NewestName() + why);
  const std::string manifestPath = folder_ + name + ".manifest.bin";
  const std::optional<std::string> manifest = SignedText(manifestPath, false, missing);
  // Has to come before the next SignedText call, which overwrites the flag. Without packets the
  // release needs no manifest, so its absence is accepted.
  if (missing && hasPackets) Problem(manifestPath, "missing" + why);
  // Read only when there is something to compare it with. If the newest manifest is absent, that
  // is left to CheckManifest.
  const std::optional<std::string> newestManifest =
      manifest ? SignedText(ManifestPathFor(folder_ + line_.NewestName()), false, missing) : std::nullopt;
  if (manifest && newestManifest && *manifest != *newestManifest) {
    Problem(manifestPath, "differs from " + ManifestPathFor(folder_ + line_.NewestName()));
  }
}

// Follows the predecessor names: _main.txt.bin with update 3 may name v2.txt.bin, that one
// v1.txt.bin, and so on down to 0. The number and path of the file just left are kept in later and
// laterPath to judge the next one.
int Verifier::Run() {
  std::string path = folder_ + line_.NewestName();
  std::set<std::string> visited;
  std::optional<int32_t> newestNumber;
  std::optional<int32_t> later;
  std::string laterPath;
  // Every way out of this loop except the one at update 0 follows a reported problem, so a walk
  // that was cut short cannot end as verified.
  while (true) {
    visited.insert(path);
    bool missing = false;
    const std::optional<std::string> text = SignedText(path, true, missing);
    if (!text) break;
    std::optional<VersionFile> version = ParsedVersion(path, *text);
    if (!version) break;
    ++versions_;
    // The parser sorts packets into needed and satisfied; they are joined here because all listed
    // packets are to be checked, whichever list they landed in.
    std::vector<PacketEntry> packets = version->needed;
    packets.insert(packets.end(), version->satisfied.begin(), version->satisfied.end());
    // An equal number is refused too: if update 5 names a file that also says 5, the walk stops
    // before that file's packets are fetched.
    if (later && version->updateNumber >= *later) {
      Problem(path, "update number " + std::to_string(version->updateNumber) + ", not below the " +
                        std::to_string(*later) + " of " + laterPath + " that names it");
      break;
    }
    // True in the first round only, so the updater and the release's own names are checked for the
    // newest version file and not for older ones.
    if (!newestNumber) {
      newestNumber = version->updateNumber;
      CheckUpdater(*version);
      if (version->updateNumber > 0) CheckOwnName(*version, *text, !packets.empty());
    }
    const std::string manifestPath = ManifestPathFor(path);
    const std::optional<Manifest> manifest = CheckManifest(manifestPath, *version, packets);
    for (const PacketEntry& packet : packets)
      CheckPacket(packet, manifest ? &*manifest : nullptr, manifestPath);
    // Must stand before the predecessor test, because update 0 ends the chain and needs to name
    // nothing.
    if (version->updateNumber == 0) break;
    if (version->predecessor.IsEmpty()) {
      Problem(path, "update " + std::to_string(version->updateNumber) +
                        " names no predecessor: the chain does not reach update 0");
      break;
    }
    const std::string next = folder_ + version->predecessor.Str();
    // Catches a loop before the file is fetched again; otherwise the test for falling numbers
    // would stop it one round later with a less direct message.
    if (visited.contains(next)) {
      Problem(path, "the chain loops back to " + next);
      break;
    }
    later = version->updateNumber;
    laterPath = path;
    path = next;
  }
  // Problems anywhere in the walk replace the verified line by their count, even if update 0 was
  // reached.
  if (problems_ > 0) {
    std::printf("%d problem%s found\n", problems_, problems_ == 1 ? "" : "s");
    return 1;
  }
  std::printf("verified: update %d of %s: %d version files, %d manifests, %d packets\n",
              newestNumber ? *newestNumber : 0, line_.VersionFolder().c_str(), versions_, manifests_,
              packets_);
  return 0;
}

// Handles errors in the arguments, which go to standard error with the usage line, apart from the
// findings on standard output. It returns 1 so that callers can return its result directly.
int Fail(const std::string& message) {
  std::fprintf(stderr, "updater-publish: verify: %s\n", message.c_str());
  std::fprintf(stderr, "usage: updater-publish verify %s\n", kVerifyArguments);
  return 1;
}

// The result points into the given text, so that text has to outlive it. A text of blanks alone
// comes back empty.
std::string_view Trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The key text itself or a file holding it, also as an "ssh-rsa <blob> [comment]" line.
std::string KeyText(const std::string& argument) {
  std::string text = argument;
  std::error_code ec;
  // An argument that names no regular file, or a file that cannot be loaded, stays as it is and is
  // parsed as key text.
  if (fs::is_regular_file(platform::PathFromUtf8(argument), ec)) {
    Bytes bytes;
    if (platform::LoadFile(argument, bytes)) text.assign(bytes.begin(), bytes.end());
  }
  std::string_view view = Trim(text);
  if (view.starts_with("ssh-rsa ")) {
    view = Trim(view.substr(8));
    // Cuts off the comment: "ssh-rsa AAAA me" leaves "AAAA". Without a blank the search gives npos
    // and the whole rest is kept.
    view = view.substr(0, view.find_first_of(" \t"));
  }
  return std::string(view);
}

}  // namespace

// Options and positional arguments may be mixed, as only the order of the two positional ones
// matters. Arguments, key and source are settled before the walk starts, and the first fault among
// them ends the command.
int VerifyCommand(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) {
      positional.push_back(args[i]);
      continue;
    }
    if (args[i] != "--game" && args[i] != "--edition" && args[i] != "--platform" && args[i] != "--module")
      return Fail("unknown option " + args[i]);
    if (i + 1 >= args.size()) return Fail(args[i] + " needs a value");
    // emplace leaves an existing entry alone and returns false, which is how a repeated option is
    // noticed.
    if (!options.emplace(args[i], args[i + 1]).second) return Fail(args[i] + " is given twice");
    // Skips the value, which is taken as it stands, even if it begins with "--"; the name check
    // below judges it.
    ++i;
  }
  if (positional.size() != 2) return Fail("PUBLIC_KEY and OUT or URL are needed, in this order");
  ReleaseLine line;
  for (const char* name : {"--game", "--edition", "--platform", "--module"}) {
    const auto option = options.find(name);
    if (option == options.end()) {
      if (std::string_view(name) != "--module") return Fail(std::string(name) + " is needed");
      continue;
    }
    // These values become folder and file names, so a "/" or a leading "." has to be stopped
    // before ReleaseLine joins them.
    if (!IsPlainName(option->second))
      return Fail(std::string(name) + " '" + option->second + "' is no plain name");
  }
  line.game = options["--game"];
  line.edition = options["--edition"];
  line.platform = options["--platform"];
  // Asked with contains because operator[] would add an empty entry, and an empty module would
  // give "_.txt.bin" instead of "_main.txt.bin".
  if (options.contains("--module")) line.module = options["--module"];

  PublicKey key;
  if (ParsePublicKey(KeyText(positional[0]), key) != 0)
    return Fail("no public key in '" + positional[0] + "'");

  const std::string& where = positional[1];
  std::unique_ptr<Source> source;
  if (where.starts_with("http://")) {
    std::string rest = where.substr(7);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    const std::string prefix = slash == std::string::npos ? std::string() : rest.substr(slash);
    if (host.empty()) return Fail("no host in '" + where + "'");
    source = std::make_unique<HttpSource>(SplitHostPort(host, 80), prefix);
  } else if (where.find("://") != std::string::npos) {
    return Fail("only http:// addresses can be checked (the updater reads no others): '" + where + "'");
  } else {
    if (!platform::FolderExists(where)) return Fail("'" + where + "' is no folder");
    // Trailing separators go because the paths appended later bring their own "/"; the length test
    // keeps a root of just "/" from becoming empty.
    std::string root = where;
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    source = std::make_unique<FolderSource>(root);
  }
  Verifier verifier(*source, key, line);
  return verifier.Run();
}

}  // namespace korvalume::publish
