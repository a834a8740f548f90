// Which packets bring a game folder from the installed version to the newest: each newer
// version's patch, or the newest version's own packets when they weigh less.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updatedata/version_file.h"

namespace korvalume {

/// Where the packets of an update come from.
enum class PacketSource : uint8_t {
  PatchChain,     // each version newer than the installed one brings its patch, oldest first
  NewestPackets,  // the newest version's packets that the folder does not match
};

/// Why the patch chain stays although the newest version's packets may weigh less.
enum class ChainReason : uint8_t {
  None,          // the newest version's packets were taken
  NotLighter,    // they weigh as much as the chain or more (a tie keeps the chain)
  UnknownSize,   // one of them has no signed size, so it could weigh anything
  NoManifest,    // a version on the way has no valid manifest to compare its files by
  OtherContent,  // a file the chain leaves differs from the newest version's (by the manifests)
  LeftBehind,    // a file the chain writes and the newest drops would not be removed after it
  AlreadyThere,  // a file the chain writes and the newest drops lies in the folder already
  CaseOnly,      // the newest lists a file the chain writes in another letter case only
};

/// The packets to download, in download order, and what each way would weigh.
struct PacketChoice {
  PacketSource source = PacketSource::PatchChain;
  ChainReason reason = ChainReason::NotLighter;
  std::vector<PacketEntry> packets;
  /// Sums of the signed sizes of the chain's packets and of the newest version's needed ones;
  /// a packet of size 0 adds nothing and makes its side's sum a lower bound only.
  int64_t chainBytes = 0;
  int64_t newestBytes = 0;
  bool chainSizesKnown = true;
};

/// What the choice asks of the game folder and of the updater, by file name as listed.
struct FolderQuestions {
  /// Something lies at the name in the game folder (empty: nothing does).
  std::function<bool(const std::string& name)> exists;
  /// The updater keeps the file although no newer version lists it (empty: it keeps none).
  std::function<bool(const std::string& name)> keepsOldFile;
};

/// The patch packet a version file contributes to the chain: its first needed packet if that is
/// a patch, else its first satisfied one; null when it has neither.
const PacketEntry* ChainPatch(const VersionFile& file);

/// Chooses the packets once the chain walk has reached the installed version. `newer` holds the
/// version files newer than it, newest first, each still needing a packet. The newest version's
/// needed packets replace the chain when every one has a signed size and together they weigh
/// less than the chain's known sizes do, and when the folder comes out the same as after the
/// chain and the removal of the files older versions left: every file a chain patch writes is
/// either listed by the newest version with the digest the chain would leave (by the
/// manifests), or dropped by it, not in the folder yet, and removed after the chain again.
PacketChoice ChoosePackets(const std::vector<VersionFile>& newer, const FolderQuestions& folder);

/// The updater log's line for a choice of the newest version's packets over the chain from
/// version `installedNumber`; empty when the chain stays, which needs no word.
std::string DescribeChoice(const PacketChoice& choice, const std::vector<VersionFile>& newer,
                           int32_t installedNumber);

}  // namespace korvalume
