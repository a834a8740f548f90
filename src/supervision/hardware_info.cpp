// HardwareInfo: composing the items from the system's facts, describing and packing them.
#include "supervision/hardware_info.h"
#include "framework/text.h"

#include <cstdio>
#include <vector>

#include "framework/bucket_table.h"
#include "framework/framework_string.h"
#include "framework/log.h"
#include "updatedata/packed_blob.h"

namespace korvalume {

namespace {

// Gathers facts about the machine as a fixed array of text items and joins them into one string of
// name=value pairs, which Packed compresses into a blob and Base64 text. DetectFrom fills the
// items from platform::SystemInfo. One instance serves the whole process: CreateHardwareInfo makes
// it and runs the detection, while GetHardwareInfo only looks it up and gives null before that.
// These names run parallel to items_, so a change to the item indices has to be repeated here.
constexpr const char* kItemNames[HardwareInfo::kItemCount] = {
    "PLATFORM", "OS", "OS_NAME", "MODEL", "BIOS", "CPU", "VIDEO", "MAC", "HARDDISK"};

std::unique_ptr<HardwareInfo>& ProcessHardwareInfo() {
  static std::unique_ptr<HardwareInfo> info;
  return info;
}

// Writes exactly count bytes and fills up a shorter address with zeros: 0a 1b with a count of 6
// becomes "0a:1b:00:00:00:00".
std::string AddressText(const std::vector<uint8_t>& bytes, size_t count) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ':';
    std::snprintf(digits, sizeof digits, "%02x", i < bytes.size() ? bytes[i] : 0);
    text += digits;
  }
  return text;
}

}  // namespace

const char* HardwareInfo::ItemName(int index) {
  return index >= 0 && index < kItemCount ? kItemNames[index] : "";
}

const std::string& HardwareInfo::Item(int index) const {
  static const std::string kEmpty;
  return index >= 0 && index < kItemCount ? items_[static_cast<size_t>(index)] : kEmpty;
}

void HardwareInfo::SetItem(int index, std::string value) {
  if (index >= 0 && index < kItemCount) items_[static_cast<size_t>(index)] = std::move(value);
}

namespace {

std::string Pack(const std::string& description) {
  const std::vector<uint8_t> packed = PackBlob(description);
  return Base64Encode(packed.data(), packed.size());
}

}  // namespace

std::string HardwareInfo::Describe(char separator) const { return DescribeItems(separator, true); }

std::string HardwareInfo::DescribeItems(char separator, bool withAddresses) const {
  std::string text;
  bool first = true;
  for (int i = 0; i < kItemCount; ++i) {
    if (i == kOsName || (i == kMac && !withAddresses)) continue;
    const std::string& value = items_[static_cast<size_t>(i)];
    if (i == kMac && value.empty()) LogError("Could not detect all Hardware!");
    if (value.empty()) continue;
    if (!first) text += separator;
    first = false;
    text += kItemNames[i];
    text += '=';
    for (char c : value) {
      if (c == separator || c == '=') text += '\\';
      text += c;
    }
  }
  return text;
}

std::string HardwareInfo::Packed() const { return Pack(Describe('&')); }

std::optional<std::string> HardwareInfo::Report(SystemReport level) const {
  switch (level) {
    case SystemReport::Full:
      return Packed();
    case SystemReport::NoAddresses:
      return Pack(DescribeItems('&', false));
    case SystemReport::None:
      break;
  }
  return std::nullopt;
}

// Sets no model, BIOS or hard disk item, so Describe skips those unless SetItem supplied them.
// Without processor facts the CPU item is left untouched too, but once they exist each missing
// part reads "unknown", as in "x86/unknown/2400".
void HardwareInfo::DetectFrom(const platform::SystemInfo& facts) {
  SetItem(kPlatform, facts.platformName);
  SetItem(kOs, facts.osVersion);
  SetItem(kOsName, facts.osName);
  if (facts.haveCpu) {
    auto known = [](const std::string& part) { return part.empty() ? std::string("unknown") : part; };
    SetItem(kCpu, known(facts.cpuVendor) + "/" + known(facts.cpuModel) + "/" + known(facts.cpuMhz));
  }
  SetItem(kVideo, facts.videoName.empty() ? std::string("unknown") : facts.videoName);
  SetItem(kMac, HardwareAddressText(facts.hardwareAddresses, facts.distinctAddresses));
}

void SystemHardwareInfo::Detect() { DetectFrom(platform::ReadSystemInfo()); }

std::string HardwareAddressText(const std::vector<std::vector<uint8_t>>& addresses, bool distinct) {
  std::string text;
  // Here order and duplicates are kept and each address is written as six bytes; the distinct form
  // below uses the full length and drops empty and repeated addresses.
  if (!distinct) {
    for (const auto& address : addresses) {
      if (!text.empty()) text += '/';
      text += AddressText(address, 6);
    }
    return text;
  }
  // The set places a text by the bucket rule of the framework's tables, with the text's Hash
  // in place of its first four bytes, and puts a new text at the head of its chain.
  std::vector<std::vector<std::string>> buckets(static_cast<size_t>(HardwareInfo::kAddressBuckets));
  for (const auto& address : addresses) {
    if (address.empty()) continue;
    std::string entry = AddressText(address, address.size());
    auto& chain = buckets[static_cast<size_t>(
        BucketIndex(FrameworkString(entry).Hash(), HardwareInfo::kAddressBuckets))];
    bool present = false;
    for (const std::string& member : chain) present = present || member == entry;
    if (!present) chain.insert(chain.begin(), std::move(entry));
  }
  // The order follows the buckets, not the adapters: if A and C fall into bucket 3 and B into
  // bucket 1, the input A, B, C gives "B/C/A". Changing the hash or the bucket count thus changes
  // the text for the same machine.
  for (const auto& chain : buckets) {
    for (const std::string& member : chain) {
      if (!text.empty()) text += '/';
      text += member;
    }
  }
  return text;
}

HardwareInfo& CreateHardwareInfo() {
  auto& info = ProcessHardwareInfo();
  // Detection runs only for a new instance; one that is already set, also by
  // SetHardwareInfoForTesting, is returned as it stands.
  if (!info) {
    info = std::make_unique<SystemHardwareInfo>();
    info->Detect();
  }
  return *info;
}

HardwareInfo* GetHardwareInfo() {
  HardwareInfo* info = ProcessHardwareInfo().get();
  if (info == nullptr) LogError("HardwareInfo is NULL!");
  return info;
}

std::optional<std::string> SystemReportFor(SystemReport level, bool wanted) {
  const HardwareInfo* info = GetHardwareInfo();
  if (!wanted || info == nullptr) return std::nullopt;
  return info->Report(level);
}

std::string DetectSystem() { return CreateHardwareInfo().Item(HardwareInfo::kOsName); }

// The previous instance is destroyed, so references and pointers obtained earlier become invalid.
// Passing null makes the next CreateHardwareInfo detect again.
void SetHardwareInfoForTesting(std::unique_ptr<HardwareInfo> info) {
  ProcessHardwareInfo() = std::move(info);
}

}  // namespace korvalume
