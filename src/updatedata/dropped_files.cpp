// Removing what older versions installed and the newest left out, as far as it is still theirs.
#include "updatedata/dropped_files.h"

#include <algorithm>
#include <map>
#include <set>

#include "framework/ascii.h"
#include "framework/log.h"
#include "platform/contained_file.h"
#include "platform/digest.h"
#include "updatedata/installed_file.h"

namespace korvalume {

std::string SlashedName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::string FoldedName(std::string name) {
  for (char& c : name) c = LowerAscii(c);
  return name;
}

// Gathers every kept name first, then walks the older listings, so one path listed by several
// versions ends as one entry with all their digests. An empty `newest` makes every listed file
// with a digest and a safe name count as dropped.
std::vector<DroppedFile> DroppedFiles(const std::vector<std::string>& newest,
                                      const std::vector<VersionListing>& older) {
  // Folded names serve only this lookup; the map below keeps each path's own letter case for
  // opening the file later.
  std::set<std::string> kept;
  for (const std::string& name : newest) kept.insert(FoldedName(SlashedName(name)));
  std::map<std::string, std::vector<Sha256Digest>> dropped;
  for (const VersionListing& listing : older) {
    if (listing.manifest == nullptr) continue;
    for (const std::string& name : listing.files) {
      const Sha256Digest* digest = listing.manifest->File(name);
      std::string path = SlashedName(name);
      if (digest == nullptr || IsUnsafeName(path) || kept.contains(FoldedName(path))) continue;
      // Versions giving digests A, A and B for one path leave {A, B}, so content from any of them
      // is recognised.
      std::vector<Sha256Digest>& digests = dropped[std::move(path)];
      if (std::find(digests.begin(), digests.end(), *digest) == digests.end()) digests.push_back(*digest);
    }
  }
  std::vector<DroppedFile> files;
  // The map iterates in key order, which gives the result its order by name.
  for (auto& [name, digests] : dropped) files.push_back({name, std::move(digests)});
  return files;
}

std::vector<std::string> RemoveDroppedFiles(const std::string& baseDir, const std::vector<DroppedFile>& files,
                                            const std::function<bool(const std::string& name)>& keep) {
  std::vector<std::string> removed;
  for (const DroppedFile& dropped : files) {
    // An empty `keep` spares nothing.
    if (keep && keep(dropped.name)) continue;
    platform::ContainedFile file(baseDir, dropped.name);
    if (file.State() != platform::ContainedState::Opened) {
      if (file.State() == platform::ContainedState::Link)
        UpdaterLog("old file behind a link kept: " + dropped.name);
      continue;
    }
    platform::Digest digest(platform::DigestKind::Sha256);
    // A read that fails part way leaves a digest of only some of the content, so the file is
    // skipped before any comparison.
    if (!file.Read([&digest](const uint8_t* data, size_t size) { digest.Update(data, size); })) continue;
    Sha256Digest content{};
    digest.Finish(content.data());
    // Changed since that version installed it: the player's, or another program's, now.
    if (std::find(dropped.digests.begin(), dropped.digests.end(), content) == dropped.digests.end()) continue;
    if (!file.Remove()) {
      UpdaterLog("could not remove old file " + dropped.name);
      continue;
    }
    UpdaterLog("removed old file " + dropped.name);
    removed.push_back(dropped.name);
    // Runs after each removal: with "a/1" and "a/2" dropped, "a" can only become empty once the
    // second is gone.
    for (const std::string& folder : file.RemoveEmptyFolders()) UpdaterLog("removed empty folder " + folder);
  }
  return removed;
}

}  // namespace korvalume
