// Deployment settings: the build's value unless an environment variable of the same
// name overrides it.
#pragma once

#include <cstdint>
#include <string>

namespace korvalume {

enum class Setting {
  UpdateServer,         // KORVALUME_UPDATE_SERVER, "host" or "host:port"
  SceneService,         // KORVALUME_SCENE_SERVICE
  Bugreport,            // KORVALUME_BUGREPORT
  PublicKey,            // KORVALUME_PUBLIC_KEY, base64 SSH RSA blob
  ManifestKey,          // KORVALUME_MANIFEST_KEY, 60 characters
  CheckText,            // KORVALUME_CHECK_TEXT, 9 characters
  Magic,                // KORVALUME_MAGIC, a 32-bit number (decimal or 0x hex)
  VersionFileCap,       // KORVALUME_VERSION_FILE_CAP, bytes (decimal)
  UpdaterCap,           // KORVALUME_UPDATER_CAP, bytes (decimal)
  PacketCap,            // KORVALUME_PACKET_CAP, bytes (decimal)
  PacketMemory,         // KORVALUME_PACKET_MEMORY, bytes (decimal)
  VersionFileDeadline,  // KORVALUME_VERSION_FILE_DEADLINE, seconds (decimal)
  Platform,             // KORVALUME_PLATFORM, the platform folder of version paths
  RequireManifest,      // KORVALUME_REQUIRE_MANIFEST, "0" or "OFF" turns it off
  SystemReport,         // KORVALUME_SYSTEM_REPORT, "full", "no-addresses" or "none"
  VerifyEvery,          // KORVALUME_VERIFY_EVERY, starts (decimal)
};

/// How much of the machine the version check describes to the server.
enum class SystemReport {
  Full,         // the whole hardware description
  NoAddresses,  // without the network interfaces' hardware addresses
  None,         // no description at all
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

/// The largest new updater accepted, in bytes; read as VersionFileCapBytes is.
int64_t UpdaterCapBytes();

/// The largest packet accepted whose signed size is 0, in bytes; read as VersionFileCapBytes is.
int64_t PacketCapBytes();

/// The largest packet (by its signed size) downloaded into memory, in bytes; a larger one goes to
/// a file in the game folder. Read as VersionFileCapBytes is.
int64_t PacketMemoryBytes();

/// How long a version file may take from its first request to its decoded text, in
/// milliseconds: the setting's seconds when they are a positive number, else the build's.
int64_t VersionFileDeadlineMs();

/// The platform part of version paths; the build's value when the override is empty.
std::string PlatformFolder();

/// Whether version files that list packets need a valid manifest: off only for "0" or "OFF"
/// (any case).
bool ManifestRequired();

/// The report setting; an unknown text counts as the build's value, and an unknown build value
/// as Full, so a typo never sends less than the publisher chose nor fails the run.
SystemReport SystemReportLevel();

/// Every how many starts the installed files are all read instead of trusting their kept
/// digests: the setting when it is a positive number, else the build's value.
uint32_t VerifyEveryStarts();

}  // namespace korvalume
