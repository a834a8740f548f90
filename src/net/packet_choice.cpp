// The choice between the patch chain and the newest version's own packets.
#include "net/packet_choice.h"

#include <map>
#include <set>

#include "updatedata/dropped_files.h"
#include "updatedata/installed_file.h"
#include "updatedata/manifest.h"

namespace korvalume {

namespace {

struct Weight {
  int64_t bytes = 0;
  bool known = true;
};

// A size of 0 is what the release tool writes for a packet it could not build, and a packet
// whose size is not known could weigh anything: it counts for nothing, and its side's sum is
// only a lower bound.
void Add(Weight& weight, const PacketEntry& packet) {
  const int64_t size = packet.size;
  if (size > 0) {
    weight.bytes += size;
  } else {
    weight.known = false;
  }
}

// The last content the chain writes under a name: the digest its version's manifest gives it.
struct ChainWrite {
  std::string listedAs;
  const Sha256Digest* digest = nullptr;
};

// Why the folder would come out otherwise after the newest version's packets than after the
// chain and the removal of the files older versions left; None when it would not.
ChainReason Difference(const std::vector<VersionFile>& newer, const FolderQuestions& folder) {
  const VersionFile& newest = newer.front();
  std::map<std::string, std::string> newestNames;  // normalized name -> as listed
  std::set<std::string> newestFolded;
  for (const std::vector<PacketEntry>* packets : {&newest.needed, &newest.satisfied}) {
    for (const PacketEntry& packet : *packets) {
      for (const std::string& name : packet.files) {
        newestNames.emplace(SlashedName(name), name);
        newestFolded.insert(FoldedName(SlashedName(name)));
      }
    }
  }
  std::map<std::string, ChainWrite> written;
  for (auto file = newer.rbegin(); file != newer.rend(); ++file) {
    const PacketEntry* patch = ChainPatch(*file);
    if (patch == nullptr) continue;
    for (const std::string& name : patch->files)
      written[SlashedName(name)] = {name, file->manifest->File(name)};
  }
  for (const auto& [name, write] : written) {
    // Without its digest nobody can tell what the chain leaves there, nor remove it after.
    if (write.digest == nullptr) return ChainReason::OtherContent;
    if (const auto listed = newestNames.find(name); listed != newestNames.end()) {
      const Sha256Digest* digest = newest.manifest->File(listed->second);
      if (digest == nullptr || *digest != *write.digest) return ChainReason::OtherContent;
      continue;
    }
    // A file renamed in letter case only is not dropped where the system folds case, and is two
    // files where it does not.
    if (newestFolded.contains(FoldedName(name))) return ChainReason::CaseOnly;
    // The chain puts the file there and the removal of old files takes it away again, unless
    // the updater keeps it or the name is one no removal touches.
    if (IsUnsafeName(name) || (folder.keepsOldFile && folder.keepsOldFile(name)))
      return ChainReason::LeftBehind;
    // What lies there already (an older version's file, or the player's) the chain would
    // replace before the removal; left alone it could stay.
    if (folder.exists && folder.exists(name)) return ChainReason::AlreadyThere;
  }
  return ChainReason::None;
}

}  // namespace

const PacketEntry* ChainPatch(const VersionFile& file) {
  if (!file.needed.empty() && file.needed.front().install == 0) return &file.needed.front();
  if (!file.satisfied.empty()) return &file.satisfied.front();
  return nullptr;
}

PacketChoice ChoosePackets(const std::vector<VersionFile>& newer, const FolderQuestions& folder) {
  PacketChoice choice;
  if (newer.empty()) return choice;
  Weight chain;
  bool manifests = newer.front().manifest != nullptr;
  for (auto file = newer.rbegin(); file != newer.rend(); ++file) {
    if (const PacketEntry* patch = ChainPatch(*file)) {
      choice.packets.push_back(*patch);
      Add(chain, *patch);
      manifests = manifests && file->manifest != nullptr;
    }
  }
  Weight newest;
  for (const PacketEntry& packet : newer.front().needed) Add(newest, packet);
  choice.chainBytes = chain.bytes;
  choice.chainSizesKnown = chain.known;
  choice.newestBytes = newest.bytes;
  // Only a newest side whose whole weight is known can be shown lighter, and the chain's known
  // part is never more than its real weight, so the comparison never takes the heavier way.
  if (!newest.known) {
    choice.reason = ChainReason::UnknownSize;
  } else if (newest.bytes >= chain.bytes) {
    choice.reason = ChainReason::NotLighter;
  } else if (!manifests) {
    choice.reason = ChainReason::NoManifest;
  } else {
    choice.reason = Difference(newer, folder);
  }
  if (choice.reason == ChainReason::None) {
    choice.source = PacketSource::NewestPackets;
    choice.packets = newer.front().needed;
  }
  return choice;
}

std::string DescribeChoice(const PacketChoice& choice, const std::vector<VersionFile>& newer,
                           int32_t installedNumber) {
  if (choice.source != PacketSource::NewestPackets || newer.empty()) return {};
  return "packets of version " + std::to_string(newer.front().updateNumber) +
         " instead of the patches since version " + std::to_string(installedNumber) + ": " +
         std::to_string(choice.newestBytes) + " bytes instead of " +
         (choice.chainSizesKnown ? "" : "at least ") + std::to_string(choice.chainBytes);
}

}  // namespace korvalume
