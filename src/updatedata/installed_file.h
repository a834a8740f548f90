// Files as a packet installs them: names that stay below the game folder, and the save that
// scrambles by name and makes the folders on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvalume {

/// True for a name that could leave the game folder: empty, rooted, with a drive letter or
/// a ".." component (either separator).
bool IsUnsafeName(std::string_view name);

/// Receives "CreateDirectory <folder>" when SaveFile cannot create a folder; the window
/// registers it to show the system's last error. Null (the default) reports nothing.
using SaveFolderReport = void (*)(const std::string& context);
void SetSaveFolderReport(SaveFolderReport report);

/// Saves a file under `name` (backslashes taken as "/"), or under `outputPath` when that is
/// not empty, creating the folders along the way; an interrupted or failed save leaves the old
/// file. When the name is a scrambled name the bytes are scrambled IN PLACE with the name as key
/// first. False when the file could not be saved (an empty buffer always counts as saved). A
/// folder that cannot be created is passed to the last-error report and does not stop the save.
bool SaveFile(uint8_t* data, size_t size, std::string_view name, const std::string& outputPath = {});

}  // namespace korvalume
