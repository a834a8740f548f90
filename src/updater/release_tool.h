// The release tool: hash lists, patch and install packets and the version file of a release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updatedata/hash_list.h"

namespace korvalume {

/// The tool's inputs, read from the options "old_version" ... "platform" and the first "module".
struct ReleaseOptions {
  std::string oldVersion;             // previous version file
  std::string oldHashes;              // previous hash list; a missing file makes every file new
  std::string newVersion;             // version file to write
  std::string newHashes;              // hash list to write
  std::string source;                 // folder of the new version's files
  std::string target;                 // folder for the packet files
  std::string tag;                    // first part of every packet's name
  std::string url;                    // download location prefix
  std::string platform;               // part of every packet's name
  std::optional<std::string> module;  // when given, a further part of every packet's name
  // Threads that hash and build packets (0: every core). The release is the same for any count.
  unsigned threads = 0;
};

/// Install packets are closed once their files reach this many bytes.
inline constexpr uint64_t kInstallPacketBytes = 3 * 1024 * 1024;

/// What a release wrote, for the line that tells the publisher.
struct ReleaseSummary {
  int32_t packets = 0;  // packet files written into the target folder
  uint64_t bytes = 0;   // their sizes added up
};

/// "release: N packets, B bytes in TARGET (NEW_VERSION, its manifest, NEW_HASHES)", the files
/// named as the options give them; "1 packet" for one.
std::string ReleaseSummaryLine(const ReleaseOptions& options, const ReleaseSummary& summary);

/// Builds a release: the new hash list, the patch packet of changed files, install packets of
/// the others and the new version file. Returns false with the "Syntax Error: ..." or
/// "File Error: ..." text in `error` on failure. The inputs are checked before anything is
/// written: a source that is no folder, an old version file that is none, a name with a
/// control character, a link to a folder and a link leading out of the tree write nothing. A
/// later failure keeps the files already written; a failed packet is listed with size 0. `versionReport`
/// gets "versionhash <new_version> <md5>\n" once the version file is written (the caller
/// prints it), and stays empty when the version file was never opened.
/// `summary`, when given, gets what a successful release wrote.
bool BuildRelease(const ReleaseOptions& options, std::u16string& error, std::u16string& versionReport,
                  ReleaseSummary* summary = nullptr);

/// "patch_<platform>.gar" or "install_<platform>_<nn>.gar" (number from 1, two digits at least).
std::string ReleasePacketName(const ReleaseOptions& options, int installNumber = 0);

/// The key of a packet: tag, "_", the module and "_" when there is one, then the name. It is
/// also the packet's file name below the target folder and the last part of its download location.
std::string ReleasePacketKey(const ReleaseOptions& options, const std::string& name);

/// Packs the files (relative to the source folder) into target + key; the archive's size, or
/// 0 with `error` set.
uint32_t WriteReleasePacket(const ReleaseOptions& options, const std::string& name,
                            const std::vector<FileHashEntry>& files, std::u16string& error);

/// The version file lines of one packet: "<hash> <url>/<key> <size> <kind>", one line per
/// file and an empty line, each ending in CR LF. The hash is the byte-wise XOR of the files'
/// hash texts.
std::string ReleaseVersionEntry(const ReleaseOptions& options, const std::string& name, uint32_t size,
                                const std::string& kind, const std::vector<FileHashEntry>& files);

}  // namespace korvalume
