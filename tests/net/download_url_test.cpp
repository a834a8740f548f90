// The update-server setting and download URLs split into host, port and target.
#include "net/download_url.h"

#include <gtest/gtest.h>

namespace korvalume {
namespace {

// The setting's port is read as the C library reads a number and a URL's as bare digits;
// mixing the two up turns a working "+8080" into port 0 or lets a URL's "-5" through.
TEST(DownloadUrlTest, SettingAndUrlReadTheirPortsTheirOwnWay) {
  const struct {
    const char* setting;
    ServerAddress address;
  } settings[] = {
      {"updates.lan", {"updates.lan", 80}},
      {"127.0.0.1:8080", {"127.0.0.1", 8080}},
      {"h:+8080", {"h", 8080}},
      {"h: 81", {"h", 81}},
      {"h:-1", {"h", -1}},
      {"h:abc", {"h", 0}},
      {"h:", {"h", 0}},
      {":80", {"", 80}},
      {"h:99999999999", {"h", INT32_MAX}},
      {"h:1:2", {"h", 1}},
  };
  for (const auto& c : settings) EXPECT_EQ(ParseServerSetting(c.setting), c.address) << c.setting;

  const struct {
    const char* url;
    ServerAddress address;
    const char* target;
  } urls[] = {
      {"10.0.0.7:8080/a/b?x=1", {"10.0.0.7", 8080}, "/a/b?x=1"},
      {"10.0.0.7/a:b", {"10.0.0.7", 80}, "/a:b"},
      {"h:+8080/p", {"h", 0}, "/p"},
      {"h:-5/p", {"h", 0}, "/p"},
      {"/p", {"", 80}, "/p"},
  };
  for (const auto& c : urls) {
    const std::optional<DownloadUrl> url = ParseDownloadUrl(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->text, c.url);
    EXPECT_EQ(url->server, c.address) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
  EXPECT_FALSE(ParseDownloadUrl("10.0.0.7:80"));
  EXPECT_FALSE(ParseDownloadUrl(""));

  // The job's own URLs always name the port, as the log shows them.
  EXPECT_EQ(ServerUrl({"h", 80}, "/g/x.bin"), "h:80/g/x.bin");
  EXPECT_EQ(ServerUrl(ParseServerSetting("h:-1"), "/g"), "h:-1/g");
}

// An address the updater is to connect to as given takes no port it would have to guess at.
TEST(DownloadUrlTest, StrictPortsAreDigitsInRange) {
  const struct {
    const char* text;
    std::optional<ServerAddress> address;
  } cases[] = {
      {"h", ServerAddress{"h", 80}},
      {"h:8080", ServerAddress{"h", 8080}},
      {"h:00080", ServerAddress{"h", 80}},
      {"h:65535", ServerAddress{"h", 65535}},
      {"h:0", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:123456", std::nullopt},
      {"h:+80", std::nullopt},
      {"h: 80", std::nullopt},
      {"h:", std::nullopt},
      {"h:80:1", std::nullopt},
      {":81", ServerAddress{"", 81}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHostPort(c.text, PortRule::Strict, 80), c.address) << c.text;
}

}  // namespace
}  // namespace korvalume
