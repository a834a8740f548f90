// The version file: one published version, its updater, its predecessor and its packets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework_string.h"
#include "updatedata/hashes.h"
#include "updatedata/manifest.h"

namespace korvalume {

/// One packet of a version file: an archive and the files it installs.
struct PacketEntry {
  std::string hash;                // combined hash of the installed files, 64 hexadecimal digits
  std::string url;                 // scheme-less download URL; its last component names the archive
  int64_t size = 0;                // archive size in bytes: its 32 bits allow up to 4 GiB
  int32_t install = 0;             // 0 for a "patch" packet, 1 for a packet of the full installation
  std::vector<std::string> files;  // file names in file order

  /// The combined hash of the listed files below `base` (empty: the current folder).
  /// Files that cannot be opened are left out, so missing files never match a real hash.
  /// With a manifest, `filesMatch` (when given) tells whether every listed file is there with
  /// the manifest's digest; each file is read once for both. The files are read at the same
  /// time on several threads, through `digests` when given (then each only once for the run).
  Sha256Digest FilesHash(const std::string& base, const Manifest* manifest = nullptr,
                         bool* filesMatch = nullptr, FileDigestCache* digests = nullptr) const;
  /// FilesHash through `digests` without waiting for its workers: nothing (and `filesMatch`
  /// untouched) while a listed file is still being read, so the caller asks again later.
  std::optional<Sha256Digest> FilesHashIfReady(const std::string& base, const Manifest* manifest,
                                               bool* filesMatch, FileDigestCache& digests) const;
};

/// What made a version file unreadable.
enum class VersionFileFault : uint8_t {
  None,
  ShortFile,     // ended before its five header lines
  NoMagic,       // the first line is not the magic word
  NoSpace,       // the updater line has no space between hash and URL
  NoSlash,       // the updater URL names no file after its last "/"
  UpdateNumber,  // the update number does not begin with a digit
  NoPacketHash,
  NoPacketUrl,
  NoPacketSize,
  EndOfFile,  // a packet's file list is not closed by an empty line
};

/// A fault and the index of the line it was found on.
struct VersionFileError {
  VersionFileFault fault = VersionFileFault::None;
  int32_t line = 0;

  bool operator==(const VersionFileError&) const = default;
};

/// "Bad VersionFile! (<what>) line <n>"; empty without a fault. The release tools print it
/// too, and it reads the same in every language, so it is made here and not at the edge.
std::string Describe(const VersionFileError& error);

/// The last component of a scheme-less URL, after its last "/" (all of it without one): the
/// name a download is saved under.
std::string_view UrlFileName(std::string_view url);

/// The paths FilesHash reads below `base` for the packets of a version file's text, in the order
/// they are listed (repeats included), for reading them ahead into a FileDigestCache.
std::vector<std::string> ListedFilePaths(std::string_view text, const std::string& base = {});

/// A version file parsed incrementally, one line per ParseLine call. Packets are sorted
/// into `needed` and `satisfied` by comparing their hash with the files on disk, and with a
/// manifest also each file with its digest there.
class VersionFile {
 public:
  /// Copies the text; nothing is parsed yet.
  explicit VersionFile(const FrameworkString& text);
  VersionFile(const VersionFile& other);
  VersionFile& operator=(const VersionFile& other);
  VersionFile(VersionFile&& other) noexcept = default;
  VersionFile& operator=(VersionFile&& other) noexcept = default;
  virtual ~VersionFile();

  /// Parses the next line. Returns true when the document is finished or a syntax error
  /// was found; then `error` names it with the index of the failing line. Further calls
  /// after that return true at once. With `digests`, the line that closes a packet whose
  /// files are still being read is left for the next call (false, WaitingForDigests()).
  bool ParseLine();
  bool HasError() const { return error.fault != VersionFileFault::None; }
  /// The last ParseLine left its line because the packet's files were still being read.
  bool WaitingForDigests() const { return waitingForDigests_; }

  FrameworkString updaterHash;
  FrameworkString updaterUrl;
  FrameworkString updaterFileName;
  int32_t updateNumber = 0;
  FrameworkString predecessor;
  std::vector<PacketEntry> needed;     // packets whose files on disk differ, in file order
  std::vector<PacketEntry> satisfied;  // packets already installed, in file order
  VersionFileError error;
  FrameworkString text;
  int32_t lineIndex = 0;                    // index of the next line to parse
  int32_t position = 0;                     // byte offset of the next line
  std::unique_ptr<PacketEntry> openPacket;  // the packet whose file list is being read
  const Manifest* manifest = nullptr;       // the version's manifest, owned by the caller; may be null
  FileDigestCache* digests =
      nullptr;  // the run's digests of installed files, owned by the caller; may be null

 private:
  bool Fail(VersionFileFault fault);
  bool ParsePacketLine(std::string_view line);
  /// Sorts the open packet into needed or satisfied; false while its digests are not read yet.
  bool ClosePacket();

  bool waitingForDigests_ = false;
};

}  // namespace korvalume
