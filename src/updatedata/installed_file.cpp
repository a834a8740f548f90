// Installed files: the name check shared by every writer below the game folder, and SaveFile.
#include "updatedata/installed_file.h"

#include <algorithm>

#include "framework/log.h"
#include "platform/files.h"
#include "updatedata/scramble.h"

namespace korvalume {

namespace {

SaveFolderReport g_folderReport = nullptr;

void CreateFoldersAlong(const std::string& target) {
  for (size_t slash = target.find('/'); slash != std::string::npos; slash = target.find('/', slash + 1)) {
    if (slash == 0) continue;  // the root of an absolute path
    const std::string folder = target.substr(0, slash);
    // Whatever already stands there (a file too) counts as "already exists"; the save that
    // follows reports the file itself.
    if (!platform::CreateFolder(folder) && platform::FileSize(folder) < 0 && g_folderReport != nullptr) {
      g_folderReport("CreateDirectory " + folder);
    }
  }
}

}  // namespace

bool IsUnsafeName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return true;
  }
  size_t start = 0;
  for (;;) {
    const size_t sep = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (part == "..") return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

void SetSaveFolderReport(SaveFolderReport report) { g_folderReport = report; }

bool SaveFile(uint8_t* data, size_t size, std::string_view name, const std::string& outputPath) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  if (IsScrambledName(key)) {
    LogInfo("scrambling file %s", key.c_str());
    Scramble(key, data, size);
  }
  const std::string& target = outputPath.empty() ? key : outputPath;
  CreateFoldersAlong(target);
  return platform::SaveFile(target, data, size) || size == 0;
}

}  // namespace korvalume
