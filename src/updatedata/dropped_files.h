// Files an older version of the game installed and the newest no longer has.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "updatedata/hashes.h"
#include "updatedata/manifest.h"

namespace korvalume {

/// The files one version file listed in its packets, and its valid manifest (null: none).
struct VersionListing {
  std::vector<std::string> files;
  const Manifest* manifest = nullptr;
};

/// The name with every backslash as "/", as listings of either system compare.
std::string SlashedName(std::string name);
/// The name in small ASCII letters, as a folder that folds case compares it.
std::string FoldedName(std::string name);

/// A file that only older versions list, with each digest a manifest of those gives it.
struct DroppedFile {
  std::string name;  // backslashes as "/"
  std::vector<Sha256Digest> digests;
};

/// The files some older listing names and `newest` does not (compared without regard to letter
/// case, so that a file renamed in case only is never taken for a dropped one where the system
/// folds case), in order of name. Only listings with a manifest count, and only their files it
/// gives a digest; unsafe names (IsUnsafeName) are left out.
std::vector<DroppedFile> DroppedFiles(const std::vector<std::string>& newest,
                                      const std::vector<VersionListing>& older);

/// Removes each dropped file below `baseDir` (empty: the working folder) whose content still has
/// one of its digests, unless `keep` holds for its name: a file the player changed stays, and so
/// does anything reached through a symbolic link (see ContainedFile). Folders the removals empty
/// go too, up to the base. Each removal is written to the updater log ("removed old file <name>",
/// "removed empty folder <name>"). Returns the names of the files removed.
std::vector<std::string> RemoveDroppedFiles(const std::string& baseDir, const std::vector<DroppedFile>& files,
                                            const std::function<bool(const std::string& name)>& keep);

}  // namespace korvalume
