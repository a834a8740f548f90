// Deployment settings: the build's value unless an environment variable of the same
// name overrides it.
#pragma once

#include <cstdint>
#include <string>

namespace korvalume {

enum class Setting {
  UpdateServer,    // KORVALUME_UPDATE_SERVER, "host" or "host:port"
  SceneService,    // KORVALUME_SCENE_SERVICE
  Bugreport,       // KORVALUME_BUGREPORT
  PublicKey,       // KORVALUME_PUBLIC_KEY, base64 SSH RSA blob
  ManifestKey,     // KORVALUME_MANIFEST_KEY, 60 characters
  CheckText,       // KORVALUME_CHECK_TEXT, 9 characters
  Magic,           // KORVALUME_MAGIC, a 32-bit number (decimal or 0x hex)
  VersionFileCap,  // KORVALUME_VERSION_FILE_CAP, bytes (decimal)
};

/// The environment variable that overrides a setting.
const char* SettingName(Setting setting);

/// The effective value: the environment variable when set, else the build's value.
std::string SettingValue(Setting setting);

/// The magic constant as a number; 0 when the text is not a number.
uint32_t MagicConstant();

/// The largest version file accepted, in bytes: the setting when it is a positive number, else
/// the build's value.
int64_t VersionFileCapBytes();

}  // namespace korvalume
