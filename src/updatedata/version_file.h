// The version file: one published version, its updater, its predecessor and its packets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/framework_string.h"
#include "updatedata/hashes.h"

namespace korvalume {

/// One packet of a version file: an archive and the files it installs.
struct PacketEntry {
  std::string hash;                // combined hash of the installed files, 64 hexadecimal digits
  std::string url;                 // scheme-less download URL; its last component names the archive
  int32_t size = 0;                // archive size in bytes (informational)
  int32_t install = 0;             // 0 for a "patch" packet, 1 for a packet of the full installation
  std::vector<std::string> files;  // file names in file order

  /// The combined hash of the listed files below `base` (empty: the current folder).
  /// Files that cannot be opened are left out, so missing files never match a real hash.
  Sha256Digest FilesHash(const std::string& base) const;
};

/// A version file parsed incrementally, one line per ParseLine call. Packets are sorted
/// into `needed` and `satisfied` by comparing their hash with the files on disk.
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
  /// was found; then hasError is 1 and errorText is "Bad VersionFile! (<what>) line <n>"
  /// with the index of the failing line. Further calls after that return true at once.
  bool ParseLine();

  FrameworkString updaterHash;
  FrameworkString updaterUrl;
  FrameworkString updaterFileName;
  int32_t updateNumber = 0;
  FrameworkString predecessor;
  std::vector<PacketEntry> needed;     // packets whose files on disk differ, in file order
  std::vector<PacketEntry> satisfied;  // packets already installed, in file order
  int32_t hasError = 0;
  std::u16string errorText;
  FrameworkString text;
  int32_t lineIndex = 0;                    // index of the next line to parse
  int32_t position = 0;                     // byte offset of the next line
  std::unique_ptr<PacketEntry> openPacket;  // the packet whose file list is being read

 private:
  bool Fail(const char* what);
  bool ParsePacketLine(std::string_view line);
  void ClosePacket();
};

}  // namespace korvalume
