// Deployment settings with run-time overrides from the environment.
#include "framework/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "korvalume/settings.h"
#include "platform/environment.h"

namespace korvalume {

const char* SettingName(Setting setting) {
  switch (setting) {
    case Setting::UpdateServer:
      return "KORVALUME_UPDATE_SERVER";
    case Setting::SceneService:
      return "KORVALUME_SCENE_SERVICE";
    case Setting::Bugreport:
      return "KORVALUME_BUGREPORT";
    case Setting::PublicKey:
      return "KORVALUME_PUBLIC_KEY";
    case Setting::ManifestKey:
      return "KORVALUME_MANIFEST_KEY";
    case Setting::CheckText:
      return "KORVALUME_CHECK_TEXT";
    case Setting::Magic:
      return "KORVALUME_MAGIC";
    case Setting::VersionFileCap:
      return "KORVALUME_VERSION_FILE_CAP";
    case Setting::UpdaterCap:
      return "KORVALUME_UPDATER_CAP";
    case Setting::PacketCap:
      return "KORVALUME_PACKET_CAP";
    case Setting::PacketMemory:
      return "KORVALUME_PACKET_MEMORY";
    case Setting::VersionFileDeadline:
      return "KORVALUME_VERSION_FILE_DEADLINE";
    case Setting::Platform:
      return "KORVALUME_PLATFORM";
    case Setting::RequireManifest:
      return "KORVALUME_REQUIRE_MANIFEST";
    case Setting::SystemReport:
      return "KORVALUME_SYSTEM_REPORT";
    case Setting::VerifyEvery:
      return "KORVALUME_VERIFY_EVERY";
  }
  return "";
}

namespace {

// A positive decimal byte count; 0 for anything else.
int64_t ByteCount(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // A number too large to hold is a typo, not a wish for no limit.
  if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE || value <= 0) return 0;
  return value;
}

const char* BuildValue(Setting setting) {
  switch (setting) {
    case Setting::UpdateServer:
      return settings::kUpdateServer;
    case Setting::SceneService:
      return settings::kSceneService;
    case Setting::Bugreport:
      return settings::kBugreport;
    case Setting::PublicKey:
      return settings::kPublicKey;
    case Setting::ManifestKey:
      return settings::kManifestKey;
    case Setting::CheckText:
      return settings::kCheckText;
    case Setting::Magic:
      return settings::kMagic;
    case Setting::VersionFileCap:
      return settings::kVersionFileCap;
    case Setting::UpdaterCap:
      return settings::kUpdaterCap;
    case Setting::PacketCap:
      return settings::kPacketCap;
    case Setting::PacketMemory:
      return settings::kPacketMemory;
    case Setting::VersionFileDeadline:
      return settings::kVersionFileDeadline;
    case Setting::Platform:
      return settings::kPlatform;
    case Setting::RequireManifest:
      return settings::kRequireManifest;
    case Setting::SystemReport:
      return settings::kSystemReport;
    case Setting::VerifyEvery:
      return settings::kVerifyEvery;
  }
  return "";
}

}  // namespace

std::string SettingValue(Setting setting) {
  if (auto value = platform::GetEnvironment(SettingName(setting))) return *value;
  return BuildValue(setting);
}

uint32_t MagicConstant() {
  std::string text = SettingValue(Setting::Magic);
  char* end = nullptr;
  // Base 0 lets the prefix choose: "31" and "0x1F" both give 31, while a leading zero means octal,
  // so "010" gives 8.
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // The whole text must be consumed, so "12ab" gives 0 rather than 12.
  if (text.empty() || end == nullptr || *end != '\0') return 0;
  return static_cast<uint32_t>(value);
}

namespace {

// A positive count from the override, else the build's: a mistyped override must not lift the
// limit altogether.
int64_t PositiveCount(Setting setting) {
  if (const int64_t value = ByteCount(SettingValue(setting)); value > 0) return value;
  return ByteCount(BuildValue(setting));
}

}  // namespace

int64_t VersionFileCapBytes() { return PositiveCount(Setting::VersionFileCap); }

int64_t UpdaterCapBytes() { return PositiveCount(Setting::UpdaterCap); }

int64_t PacketCapBytes() { return PositiveCount(Setting::PacketCap); }

int64_t PacketMemoryBytes() { return PositiveCount(Setting::PacketMemory); }

int64_t VersionFileDeadlineMs() {
  // Seconds beyond a few weeks would overflow the millisecond count; they mean no sooner end.
  constexpr int64_t kMostSeconds = int64_t{1} << 31;
  return std::min(PositiveCount(Setting::VersionFileDeadline), kMostSeconds) * 1000;
}

uint32_t VerifyEveryStarts() {
  return static_cast<uint32_t>(std::min<int64_t>(PositiveCount(Setting::VerifyEvery), UINT32_MAX));
}

std::string PlatformFolder() {
  std::string value = SettingValue(Setting::Platform);
  return value.empty() ? std::string(BuildValue(Setting::Platform)) : value;
}

bool ManifestRequired() {
  std::string value = SettingValue(Setting::RequireManifest);
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return value != "0" && value != "OFF";
}

namespace {

std::optional<SystemReport> ReportLevel(const std::string& text) {
  if (text == "full") return SystemReport::Full;
  if (text == "no-addresses") return SystemReport::NoAddresses;
  if (text == "none") return SystemReport::None;
  return std::nullopt;
}

}  // namespace

SystemReport SystemReportLevel() {
  if (auto level = ReportLevel(SettingValue(Setting::SystemReport))) return *level;
  return ReportLevel(BuildValue(Setting::SystemReport)).value_or(SystemReport::Full);
}

}  // namespace korvalume
