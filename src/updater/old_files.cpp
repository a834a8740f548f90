// Cleaning up after the newest version is in place.
#include "updater/old_files.h"

#include <algorithm>

#include "framework/ascii.h"
#include "net/installed_record.h"
#include "net/update_job.h"
#include "platform/files.h"
#include "updatedata/digest_store.h"
#include "updatedata/dropped_files.h"
#include "updatedata/installed_file.h"
#include "updater/updater.h"

namespace korvalume {

namespace {

std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = LowerAscii(c == '\\' ? '/' : c);
  return folded;
}

std::string FileNameOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The day archives of the logs: eight digits and ".log".
bool IsLogArchiveName(std::string_view name) {
  return name.size() == 12 && name.ends_with(".log") &&
         name.substr(0, 8).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool IsUpdaterOwnFile(std::string_view name, const UpdaterConfig& config) {
  const std::string folded = Folded(name);
  for (const std::string_view scene : {std::string_view("quib/"), config.sceneFolder.View()}) {
    std::string prefix = Folded(scene);
    if (prefix.empty()) continue;
    if (prefix.back() != '/') prefix += '/';
    if (folded.starts_with(prefix) || folded + "/" == prefix) return true;
  }
  // Everything else of the updater's lies at the top of the game folder.
  if (folded.find('/') != std::string::npos) return false;
  const std::string own[] = {"updater",
                             "updater.exe",
                             DefaultUpdaterName(),
                             config.updaterName.value_or(DefaultUpdaterName()),
                             FileNameOf(config.programPath),
                             "updater.log",
                             "watchdog.log",
                             FileNameOf(config.gameLogFile.View()),
                             kInstalledRecordFile,
                             kDigestStoreFile,
                             "updater.hash",
                             "config.bin",
                             FileNameOf(config.configPath.View()),
                             "updater.bmp",
                             "tmp.bmp",
                             kUpdaterLockFile,
                             std::string(kStagingJournal)};
  for (const std::string& mine : own) {
    if (!mine.empty() && folded == Folded(mine)) return true;
  }
  const std::string journal = std::string(kStagingJournal) + ".";
  return IsLogArchiveName(folded) || folded.starts_with(journal) || platform::IsInterruptedSaveName(folded);
}

void RemoveFilesOfOlderVersions(const UpdateJob& job, const UpdaterConfig& config) {
  RemoveDroppedFiles(std::string(), job.FilesLeftByOlderVersions(),
                     [&config](const std::string& name) { return IsUpdaterOwnFile(name, config); });
}

}  // namespace korvalume
