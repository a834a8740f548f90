// The manifest a release publishes beside its version file.
#pragma once

#include <string>

#include "updatedata/hash_list.h"
#include "updater/release_tool.h"

namespace korvalume {

/// Writes the manifest of the new version file `versionText` (as BuildRelease wrote it to
/// options.newVersion) to ManifestFileFor(options.newVersion): the size and SHA-256 of each
/// listed packet as it lies in the target folder, and the digest `list` has for each listed
/// file. False with a "File Error: ..." text in `error` when it cannot be made or saved.
bool WriteReleaseManifest(const ReleaseOptions& options, const FileHashList& list,
                          const std::string& versionText, std::u16string& error);

}  // namespace korvalume
