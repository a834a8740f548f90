// Deployment settings: how an environment override of the platform folder, the manifest rule
// and the system report is read.
#include "framework/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "korvalume/settings.h"
#include "support/posix_environment.h"

namespace korvalume {
namespace {

// Sets (or, with nothing, removes) one variable for the scope and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (before_) {
      setenv(name_, before_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// Only "0" and "OFF" in any case turn the rule off: a value that merely looks false must not
// drop the manifest check.
TEST(SettingsTest, ManifestRuleIsOffOnlyForZeroOrOff) {
  const std::string build = settings::kRequireManifest;
  const bool buildOn = build != "0" && build != "OFF" && build != "off";
  struct Case {
    std::optional<std::string> value;
    bool required;
  } cases[] = {
      {std::nullopt, buildOn},
      {"0", false},
      {"OFF", false},
      {"off", false},
      {"Off", false},
      {"1", true},
      {"ON", true},
      {"", true},
      {"no", true},
      {"false", true},
      {"00", true},
      {" 0", true},
  };
  for (const Case& c : cases) {
    ScopedVariable set("KORVALUME_REQUIRE_MANIFEST", c.value);
    EXPECT_EQ(c.required, ManifestRequired()) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

// A download limit takes a positive decimal override; anything else keeps the build's value, so a
// mistyped override never lifts the limit.
TEST(SettingsTest, DownloadLimitsKeepTheBuildValueForAMistypedOverride) {
  struct Limit {
    const char* name;
    int64_t (*read)();
    int64_t build;
    int64_t unit;
  } limits[] = {
      {"KORVALUME_UPDATER_CAP", UpdaterCapBytes, std::stoll(settings::kUpdaterCap), 1},
      {"KORVALUME_PACKET_CAP", PacketCapBytes, std::stoll(settings::kPacketCap), 1},
      {"KORVALUME_PACKET_MEMORY", PacketMemoryBytes, std::stoll(settings::kPacketMemory), 1},
      {"KORVALUME_VERSION_FILE_DEADLINE", VersionFileDeadlineMs, std::stoll(settings::kVersionFileDeadline),
       1000},
  };
  struct Case {
    std::optional<std::string> value;
    int64_t expected;  // 0: the build's value
  } cases[] = {
      {std::nullopt, 0}, {"4096", 4096}, {"1", 1},  {"0", 0},    {"-5", 0},
      {"", 0},           {"12k", 0},     {"7 ", 0}, {"0x10", 0}, {"99999999999999999999", 0},
  };
  for (const Limit& limit : limits) {
    ASSERT_GT(limit.build, 0) << limit.name;
    for (const Case& c : cases) {
      ScopedVariable set(limit.name, c.value);
      const int64_t expected = (c.expected > 0 ? c.expected : limit.build) * limit.unit;
      EXPECT_EQ(expected, limit.read()) << limit.name << " " << (c.value ? "\"" + *c.value + "\"" : "unset");
    }
  }
}

TEST(SettingsTest, PlatformFolderFallsBackToTheBuildForAnEmptyOverride) {
  const std::string build = settings::kPlatform;
  struct Case {
    std::optional<std::string> value;
    std::string folder;
  } cases[] = {{std::nullopt, build}, {"", build}, {"pc", "pc"}, {"linux", "linux"}};
  for (const Case& c : cases) {
    ScopedVariable set("KORVALUME_PLATFORM", c.value);
    EXPECT_EQ(c.folder, PlatformFolder()) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

// A level the updater does not know is the build's: a typo never sends less than the publisher
// chose, nor more.
TEST(SettingsTest, SystemReportLevels) {
  const std::string build = settings::kSystemReport;
  const SystemReport buildLevel = build == "none"           ? SystemReport::None
                                  : build == "no-addresses" ? SystemReport::NoAddresses
                                                            : SystemReport::Full;
  struct Case {
    std::optional<std::string> value;
    SystemReport level;
  } cases[] = {
      {"full", SystemReport::Full},
      {"no-addresses", SystemReport::NoAddresses},
      {"none", SystemReport::None},
      {std::nullopt, buildLevel},
      {"", buildLevel},
      {"NONE", buildLevel},
      {"no_addresses", buildLevel},
  };
  for (const Case& c : cases) {
    ScopedVariable set("KORVALUME_SYSTEM_REPORT", c.value);
    EXPECT_EQ(c.level, SystemReportLevel()) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

}  // namespace
}  // namespace korvalume
