// The highest update number installed in the game folder, per newest-version path on the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvalume {

/// The file in the game folder that remembers the installed update numbers.
inline constexpr const char* kInstalledRecordFile = "updater.installed";

/// The highest update number recorded for `versionPath` (the server path of a product's newest
/// version file: game, platform, stage, edition and modules); while none is recorded for it, the
/// one recorded for `fallbackPath` (when not empty). Nothing when neither has one or the record
/// cannot be read.
std::optional<int32_t> InstalledUpdateNumber(const std::string& versionPath,
                                             const std::string& fallbackPath = {});

/// Records `number` for `versionPath` unless a higher one is recorded already; the other
/// products' lines stay. Saved by temporary name, so a kill leaves the old record or the new.
/// False when the record could not be saved.
bool RecordInstalledUpdateNumber(const std::string& versionPath, int32_t number);

/// The lowest update number of a newest version file for `versionPath` that came with a valid
/// manifest here; nothing before the first. From then on the publisher publishes manifests, so
/// a version file of that number or higher without one is not to be trusted. While `versionPath`
/// has no mark, the mark of `fallbackPath` (when not empty) counts.
std::optional<int32_t> ManifestSeenSince(const std::string& versionPath,
                                         const std::string& fallbackPath = {});

/// Marks that a valid manifest came with the newest version file `number` for `versionPath`
/// (the lowest such number is kept), saved as RecordInstalledUpdateNumber saves. False when
/// the record could not be saved.
bool RecordManifestSeen(const std::string& versionPath, int32_t number);

/// The highest update number of a newest version file for `versionPath` whose updater this
/// folder renewed itself to; nothing before the first renewal. A version file of a lower number
/// names no updater any more: its updater is older than the one it would replace.
std::optional<int32_t> RenewedByUpdateNumber(const std::string& versionPath);

/// Records that the newest version file `number` for `versionPath` renewed the updater (the
/// highest number is kept), saved as RecordInstalledUpdateNumber saves. A build that knows no
/// such line skips it. False when the record could not be saved.
bool RecordRenewal(const std::string& versionPath, int32_t number);

}  // namespace korvalume
