// What the running system reports about itself, read on whichever backend this is.
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(SystemInfo, DescribesThisSystem) {
  const korvalume::platform::SystemInfo info = korvalume::platform::ReadSystemInfo();
#ifdef _WIN32
  EXPECT_EQ(info.platformName, "Windows");
  // "major.minor.build.platform.service pack", with "Wine." in front under Wine.
  const std::string version = info.osName == "Wine" ? info.osVersion.substr(5) : info.osVersion;
  if (info.osName == "Wine") {
    EXPECT_EQ(info.osVersion.rfind("Wine.", 0), 0u) << info.osVersion;
    // Wine's newer adapter interface is not trusted; the older list keeps duplicates.
    EXPECT_FALSE(info.distinctAddresses);
  }
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 4) << info.osVersion;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(version[0]))) << info.osVersion;
  EXPECT_EQ(info.osName.rfind("Win", 0), 0u) << info.osName;
  // Every x86 Windows lists its first processor in the registry.
  EXPECT_TRUE(info.haveCpu);
  EXPECT_FALSE(info.cpuVendor.empty());
  EXPECT_TRUE(std::all_of(info.cpuMhz.begin(), info.cpuMhz.end(), [](char c) {
    return c >= '0' && c <= '9';
  })) << info.cpuMhz;
#else
  EXPECT_EQ(info.platformName, "Linux");
  EXPECT_EQ(info.osName, "Linux");
  EXPECT_FALSE(info.osVersion.empty());
#endif
  for (const auto& address : info.hardwareAddresses) {
    EXPECT_FALSE(address.empty());
    EXPECT_LE(address.size(), 8u);
  }
}

// Only the listed versions have names of their own; servers and newer systems are "Win".
TEST(SystemInfo, WindowsShortNames) {
  const struct {
    uint32_t major;
    uint32_t minor;
    const char* name;
  } cases[] = {
      {4, 10, "Win98"}, {4, 90, "WinME"}, {5, 0, "Win2K"}, {5, 1, "WinXP"}, {6, 0, "WinVista"},
      {6, 1, "Win7"},   {5, 2, "Win"},    {6, 2, "Win"},   {10, 0, "Win"},  {4, 0, "Win"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(korvalume::platform::WindowsShortName(c.major, c.minor), c.name)
        << c.major << "." << c.minor;
  }
}

}  // namespace
