// HardwareInfo: items from system facts, address order, description escaping, detection here.
#include "supervision/hardware_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "support/captured_log.h"
#include "support/system_report.h"

namespace korvalume {
namespace {

// Replaces the machine's own facts with fixed ones, so item texts can be compared literally on
// whatever computer the tests run. The constructor only stores them; each test calls Detect before
// it reads an item.
class FactsHardwareInfo : public HardwareInfo {
 public:
  explicit FactsHardwareInfo(platform::SystemInfo facts) : facts_(std::move(facts)) {}
  void Detect() override { DetectFrom(facts_); }

 private:
  platform::SystemInfo facts_;
};

// videoName stays unset, which the first test expects to read as "unknown". Tests change single
// fields of a copy to produce one gap at a time.
platform::SystemInfo SampleFacts() {
  platform::SystemInfo facts;
  facts.platformName = "Linux";
  facts.osVersion = "6.1.0-18-amd64";
  facts.osName = "Linux";
  facts.haveCpu = true;
  facts.cpuVendor = "AuthenticAMD";
  facts.cpuModel = "AMD EPYC";
  facts.cpuMhz = "2445";
  facts.hardwareAddresses = {{0x02, 0xfc, 0x00, 0x00, 0x00, 0x01}};
  return facts;
}

TEST(HardwareInfoTest, ItemsFromFacts) {
  FactsHardwareInfo info(SampleFacts());
  info.Detect();
  EXPECT_EQ(info.Item(HardwareInfo::kPlatform), "Linux");
  EXPECT_EQ(info.Item(HardwareInfo::kOs), "6.1.0-18-amd64");
  EXPECT_EQ(info.Item(HardwareInfo::kOsName), "Linux");
  EXPECT_EQ(info.Item(HardwareInfo::kCpu), "AuthenticAMD/AMD EPYC/2445");
  EXPECT_EQ(info.Item(HardwareInfo::kVideo), "unknown");
  EXPECT_EQ(info.Item(HardwareInfo::kMac), "02:fc:00:00:00:01");
  // -1 and 9 lie just past either end of the index range, so a lookup that checks only one side
  // would show here.
  for (int i : {3, 4, 8, -1, 9}) {  // MODEL, BIOS, HARDDISK and two indexes outside
    EXPECT_EQ(info.Item(i), "") << i;
  }

  // Unreadable processor parts are "unknown"; without a processor description at all the
  // item stays empty.
  platform::SystemInfo partial = SampleFacts();
  // The processor item joins vendor, model and clock with slashes. A cleared part keeps its place,
  // so the item still has three parts.
  partial.cpuVendor.clear();
  partial.cpuMhz.clear();
  partial.videoName = "Intel Corporation UHD Graphics 620";
  FactsHardwareInfo withGaps(partial);
  withGaps.Detect();
  EXPECT_EQ(withGaps.Item(HardwareInfo::kCpu), "unknown/AMD EPYC/unknown");
  EXPECT_EQ(withGaps.Item(HardwareInfo::kVideo), "Intel Corporation UHD Graphics 620");
  // cpuModel still holds a text here, yet haveCpu alone decides that the whole item stays empty.
  partial.haveCpu = false;
  FactsHardwareInfo noCpu(partial);
  noCpu.Detect();
  EXPECT_EQ(noCpu.Item(HardwareInfo::kCpu), "");
}

// The expected orders were worked out independently of the code: ...:5d and ...:a8 share
// bucket 1 of 128, ...:4c lies in bucket 0. In the set the address met later leads its
// bucket and equal addresses appear once; the plain list keeps order and duplicates.
TEST(HardwareInfoTest, AddressOrderOfTheSetAndOfThePlainList) {
  const std::vector<std::vector<uint8_t>> addresses = {
      {2, 0, 0, 0, 0, 0x5d}, {2, 0, 0, 0, 0, 0xa8}, {2, 0, 0, 0, 0, 0x4c}, {2, 0, 0, 0, 0, 0x5d}};
  // Traced: ...:4c comes first from bucket 0. In bucket 1, ...:a8 was met after ...:5d and goes
  // before it, and the second ...:5d is dropped, so four addresses give three entries.
  EXPECT_EQ(HardwareAddressText(addresses, true), "02:00:00:00:00:4c/02:00:00:00:00:a8/02:00:00:00:00:5d");
  EXPECT_EQ(HardwareAddressText(addresses, false),
            "02:00:00:00:00:5d/02:00:00:00:00:a8/02:00:00:00:00:4c/02:00:00:00:00:5d");
  EXPECT_EQ(HardwareAddressText({}, true), "");
}

TEST(HardwareInfoTest, DescriptionEscapesAndLeavesOutNameAndEmptyItems) {
  platform::SystemInfo facts = SampleFacts();
  // The values contain both a separator and the equals sign, which would otherwise read as the end
  // of an entry or of its name.
  facts.cpuVendor = "A&B";
  facts.cpuModel = "x=y";
  FactsHardwareInfo info(facts);
  info.Detect();
  // Only the separator in use and "=" are escaped: with '&' the vendor becomes A\&B, while the
  // slashes that join the processor parts stay bare.
  EXPECT_EQ(info.Describe('&'),
            "PLATFORM=Linux&OS=6.1.0-18-amd64&CPU=A\\&B/x\\=y/2445&VIDEO=unknown&MAC=02:fc:00:00:00:01");
  // With '/' the roles swap: the ampersand stays bare and the joining slashes are escaped. The OS
  // name is set in the facts but appears in neither text.
  EXPECT_EQ(info.Describe('/'),
            "PLATFORM=Linux/OS=6.1.0-18-amd64/CPU=A&B\\/x\\=y\\/2445/VIDEO=unknown/MAC=02:fc:00:00:00:01");

  facts.hardwareAddresses.clear();
  FactsHardwareInfo noAdapter(facts);
  noAdapter.Detect();
  // Capturing starts after Detect, so the warning found below comes from Describe.
  testing::CapturedLog log;
  EXPECT_EQ(noAdapter.Describe('&').find("MAC="), std::string::npos);
  EXPECT_TRUE(log.Contains("Could not detect all Hardware!")) << log.Text();
}

// Each report level sends what it says, in the packed form the server unpacks: the whole
// description, the same without the interfaces' addresses (and with no complaint about them), or
// nothing. The source asked by the version check finds the process-wide object on every call.
TEST(HardwareInfoTest, ReportLevels) {
  platform::SystemInfo facts = SampleFacts();
  facts.hardwareAddresses.push_back({0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f});
  FactsHardwareInfo info(facts);
  info.Detect();
  const std::string full = info.Describe('&');
  ASSERT_NE(std::string::npos, full.find("&MAC=")) << full;

  EXPECT_EQ(std::optional<std::string>(info.Packed()), info.Report(SystemReport::Full));
  EXPECT_EQ(std::optional<std::string>(full), testing::UnpackReport(*info.Report(SystemReport::Full)));
  testing::CapturedLog log;
  const std::optional<std::string> withoutAddresses = info.Report(SystemReport::NoAddresses);
  ASSERT_TRUE(withoutAddresses);
  EXPECT_EQ(std::optional<std::string>(full.substr(0, full.find("&MAC="))),
            testing::UnpackReport(*withoutAddresses));
  EXPECT_FALSE(log.Contains("Could not detect all Hardware!")) << log.Text();
  EXPECT_EQ(std::nullopt, info.Report(SystemReport::None));

  auto installed = std::make_unique<FactsHardwareInfo>(facts);
  installed->Detect();
  SetHardwareInfoForTesting(std::move(installed));
  EXPECT_EQ(info.Report(SystemReport::NoAddresses), SystemReportFor(SystemReport::NoAddresses, true));
  EXPECT_EQ(std::nullopt, SystemReportFor(SystemReport::Full, false));
  SetHardwareInfoForTesting(nullptr);
  testing::CapturedLog missing;
  EXPECT_EQ(std::nullopt, SystemReportFor(SystemReport::Full, false));
  EXPECT_TRUE(missing.Contains("HardwareInfo is NULL!")) << missing.Text();
}

TEST(HardwareInfoTest, ProcessWideObjectIsCreatedOnce) {
  SetHardwareInfoForTesting(nullptr);
  {
    testing::CapturedLog log;
    EXPECT_EQ(GetHardwareInfo(), nullptr);
    EXPECT_TRUE(log.Contains("HardwareInfo is NULL!")) << log.Text();
  }
#if defined(_WIN32)
  const std::string system = DetectSystem();
  EXPECT_TRUE(system == "Windows" || system == "Wine") << system;
#else
  EXPECT_EQ(DetectSystem(), "Linux");
#endif
  HardwareInfo* first = GetHardwareInfo();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(&CreateHardwareInfo(), first);

#if defined(_WIN32)
  // Major.minor.build and the service pack; Wine says so in front.
  EXPECT_EQ(first->Item(HardwareInfo::kPlatform), "Windows");
  const std::string prefix = system == "Wine" ? "Wine\\." : "";
  EXPECT_TRUE(
      std::regex_match(first->Item(HardwareInfo::kOs), std::regex(prefix + "[0-9]+\\.[0-9]+\\.[0-9]+.*")))
      << first->Item(HardwareInfo::kOs);
#else
  // What this machine says through other channels than the ones the detection reads.
  std::ifstream release("/proc/sys/kernel/osrelease");
  std::string kernel;
  std::getline(release, kernel);
  EXPECT_EQ(first->Item(HardwareInfo::kPlatform), "Linux");
  EXPECT_EQ(first->Item(HardwareInfo::kOs), kernel);
#endif
  EXPECT_TRUE(std::regex_match(first->Item(HardwareInfo::kCpu), std::regex("[^/]+/[^/]+/[^/]+")))
      << first->Item(HardwareInfo::kCpu);
  EXPECT_FALSE(first->Item(HardwareInfo::kVideo).empty());
  const std::string mac = first->Item(HardwareInfo::kMac);
  std::set<std::string> seen;
  std::stringstream entries(mac);
  for (std::string entry; std::getline(entries, entry, '/');) {
    EXPECT_TRUE(std::regex_match(entry, std::regex("([0-9a-f]{2}:)+[0-9a-f]{2}"))) << mac;
    EXPECT_NE(entry, "00:00:00:00:00:00") << "loopback has no hardware address";
    EXPECT_TRUE(seen.insert(entry).second) << "listed twice: " << entry;
  }
  SetHardwareInfoForTesting(nullptr);
}

TEST(SystemInfoTest, ProcessorFactsFromCpuinfo) {
#if defined(_WIN32)
  GTEST_SKIP() << "reads the Linux processor table; Windows takes the facts from the registry";
#else
  const struct {
    const char* name;
    const char* text;
    platform::CpuFacts expected;
  } cases[] = {
      {"x86",
       "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i5\ncpu MHz\t\t: "
       "0800.512\n\n"
       "processor\t: 1\nvendor_id\t: Other\n",
       {"GenuineIntel", "Intel(R) Core(TM) i5", "800"}},
      {"no vendor, no clock",
       "processor\t: 0\nBogoMIPS\t: 48.00\nModel\t: Raspberry Pi 4\n",
       {"", "Raspberry Pi 4", ""}},
      {"empty", "", {"", "", ""}},
      {"clock not a number", "cpu MHz : fast\n", {"", "", ""}},
  };
  for (const auto& c : cases) {
    platform::CpuFacts facts = platform::ParseCpuInfo(c.text);
    EXPECT_EQ(facts.vendor, c.expected.vendor) << c.name;
    EXPECT_EQ(facts.model, c.expected.model) << c.name;
    EXPECT_EQ(facts.mhz, c.expected.mhz) << c.name;
  }
#endif
}

TEST(SystemInfoTest, PciNamesAndHardwareAddresses) {
#if defined(_WIN32)
  GTEST_SKIP() << "reads the Linux PCI name table and address files; Windows asks the system";
#else
  const std::string ids =
      "# comment\n"
      "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
      "\t1002  Radeon 8500\n"
      "8086  Intel Corporation\n"
      "\t3ea0  UHD Graphics 620\n"
      "\t\t1028 0869  Subsystem line\n"
      "\t5917  UHD Graphics 620 (Whiskey Lake)\n"
      "10de  NVIDIA Corporation\n"
      "\t3ea0  Not Intel\n"
      "C 03  Display controller\n"
      "\t00  VGA compatible controller\n";
  EXPECT_EQ(platform::LookupPciName(ids, 0x8086, 0x5917),
            "Intel Corporation UHD Graphics 620 (Whiskey Lake)");
  EXPECT_EQ(platform::LookupPciName(ids, 0x8086, 0x1234), "Intel Corporation");
  EXPECT_EQ(platform::LookupPciName(ids, 0x10de, 0x3ea0), "NVIDIA Corporation Not Intel");
  EXPECT_EQ(platform::LookupPciName(ids, 0x1234, 0x0001), "");

  EXPECT_EQ(platform::ParseHardwareAddress("02:fc:00:0A:00:01\n"),
            (std::vector<uint8_t>{2, 0xfc, 0, 10, 0, 1}));
  for (const char* bad : {"00:00:00:00:00:00", "", "zz:00:00:00:00:01", "02:fc:", "02::fc", "123:00"}) {
    EXPECT_TRUE(platform::ParseHardwareAddress(bad).empty()) << bad;
  }
#endif
}

}  // namespace
}  // namespace korvalume
