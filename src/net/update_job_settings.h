// What an update job is configured with, and the server paths every part of it agrees on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework_string.h"
#include "net/download.h"

namespace korvalume {

/// The platform folder every build used before each system had its own: an installed record
/// kept under it still counts for a build of another folder.
inline constexpr const char* kSharedPlatformFolder = "pc";

/// The part of the updater's configuration the job reads.
struct UpdateJobSettings {
  FrameworkString gameName;
  FrameworkString platformName = kSharedPlatformFolder;
  FrameworkString edition;
  std::vector<FrameworkString> modules;         // each name once, in the order given
  std::optional<std::string> installationId;    // "installation"
  std::optional<std::string> localVersionFile;  // "local": read the version file from disk
  bool noHash = false;                          // "nohash"
  /// The cache of the installed files' digests kept between starts (in the game folder); empty
  /// keeps none, and every file is read.
  std::string digestStoreFile;
  bool verifyFiles = false;  // "verify": read every installed file, trusting no kept digest
  bool testStage = false;    // "test"
  /// Every fetched version file that lists a packet needs a valid manifest; off, a missing one
  /// is refused only once the folder has seen one.
  bool requireManifest = true;
  /// What the first version check tells the server about the machine; none without one.
  SystemReportSource systemReport;
  /// This run is the renewed updater of this start (it was started to remove its download):
  /// another updater named now is not renewed to before the next start.
  bool renewedThisStart = false;
  /// A file older versions brought that the updater keeps when the newest no longer lists it
  /// (its own files); empty: none is kept.
  std::function<bool(const std::string& name)> keepsOldFile;
};

/// The folder of a product's version files on the update server:
/// "/<game>/<platform>/live/<edition>/", "/test/" instead of "/live/" for the test stage.
std::string VersionFolder(const FrameworkString& gameName, const FrameworkString& platformName,
                          const FrameworkString& edition, bool testStage);

/// The newest version file's name in that folder: "_main.txt.bin", or with modules "_" and each
/// module followed by "." before "txt.bin".
std::string NewestVersionFileName(const std::vector<FrameworkString>& modules);

}  // namespace korvalume
