// The files older versions of the game left behind, and the updater's own that never count.
#pragma once

#include <string>
#include <string_view>

#include "updater/updater_config.h"

namespace korvalume {

class UpdateJob;

/// True for a name of the game folder that is the updater's own, whatever a version file says:
/// its program (the default name, the configured one and the one it runs under), its logs and
/// their archives, its records, configuration, pictures and staging journals, and everything in
/// the scene folder. Letter case does not count.
bool IsUpdaterOwnFile(std::string_view name, const UpdaterConfig& config);

/// After an update that reached the newest version: removes from the game folder (the working
/// folder) what the job's older version files left (UpdateJob::FilesLeftByOlderVersions),
/// except the updater's own files.
void RemoveFilesOfOlderVersions(const UpdateJob& job, const UpdaterConfig& config);

}  // namespace korvalume
