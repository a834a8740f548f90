// The manifest of a version: each packet's exact size and SHA-256, each file's SHA-256.
//
// The packet hash of a version file is an XOR of file digests, which anyone can match with
// other content and which equal files cancel out of. The manifest, signed like the version
// file and published beside it, gives the digests one by one, so neither works against it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updatedata/hashes.h"

namespace korvalume {

/// One packet as the manifest lists it: the archive's bytes as downloaded.
struct ManifestPacket {
  int64_t size = 0;
  Sha256Digest sha256{};

  bool operator==(const ManifestPacket&) const = default;
};

/// What made a manifest unreadable.
enum class ManifestFault : uint8_t {
  None,
  NoMagic,       // the first line is not the magic word
  UpdateNumber,  // the second line is not a decimal number
  BadLine,       // a line is neither a packet nor a file line
  BadDigest,     // a digest is not 64 hexadecimal digits
  BadSize,       // a packet size is not a decimal number
  Duplicate,     // a packet or file is listed twice with different values
  Unterminated,  // the text does not end with a line end
};

/// A parsed manifest.
struct Manifest {
  int32_t updateNumber = 0;
  std::map<std::string, ManifestPacket, std::less<>> packets;  // by archive name (last URL part)
  std::map<std::string, Sha256Digest, std::less<>> files;      // by name as in the version file

  const ManifestPacket* Packet(std::string_view name) const;
  const Sha256Digest* File(std::string_view name) const;
};

/// The result of ParseManifest: the manifest, or the fault and the index of its line.
struct ManifestParse {
  std::optional<Manifest> manifest;
  ManifestFault fault = ManifestFault::None;
  int32_t line = 0;
};

/// Parses a manifest's text. Every entry is built from the bytes of its own line, so a forged
/// text can make the parse take no more memory than its own size.
ManifestParse ParseManifest(std::string_view text);

/// The manifest's text: the magic line, the update number, then "P <sha256> <size> <name>"
/// per packet and "F <sha256> <name>" per file, each line ending in CR LF. Names with a CR or
/// LF cannot be written (the result is empty).
std::string ManifestText(const Manifest& manifest);

/// The digest a 64-digit hexadecimal text (either case) writes; nothing for any other text.
std::optional<Sha256Digest> ParseSha256Text(std::string_view text);

/// "Bad Manifest! (<what>) line <n>"; empty without a fault.
std::string Describe(ManifestFault fault, int32_t line);

/// The server path of the manifest published beside a version file: its ".txt.bin" (or just
/// ".bin") replaced by ".manifest.bin".
std::string ManifestPathFor(std::string_view versionPath);

/// The plain manifest the release tool writes beside the plain version file `versionPath`.
std::string ManifestFileFor(std::string_view versionPath);

}  // namespace korvalume
