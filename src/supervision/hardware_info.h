// HardwareInfo: the process-wide description of the machine, its escaped and packed forms.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "framework/settings.h"
#include "platform/system_info.h"

namespace korvalume {

/// Nine texts describing the machine, each empty until detected.
class HardwareInfo {
 public:
  enum ItemIndex {
    kPlatform = 0,
    kOs = 1,
    kOsName = 2,
    kModel = 3,
    kBios = 4,
    kCpu = 5,
    kVideo = 6,
    kMac = 7,
    kHarddisk = 8,
  };
  static constexpr int kItemCount = 9;
  /// Buckets of the set that collects distinct hardware addresses.
  static constexpr int32_t kAddressBuckets = 128;

  /// "PLATFORM", "OS", "OS_NAME", "MODEL", "BIOS", "CPU", "VIDEO", "MAC", "HARDDISK"; "" for
  /// an index outside 0..8.
  static const char* ItemName(int index);

  HardwareInfo() = default;
  HardwareInfo(const HardwareInfo&) = delete;
  HardwareInfo& operator=(const HardwareInfo&) = delete;

  virtual ~HardwareInfo() = default;
  /// The text at the index; the empty text for an index outside 0..8.
  virtual const std::string& Item(int index) const;
  /// "NAME=value" of every non-empty item except OS_NAME, joined by the separator; inside a
  /// value the separator and "=" get a backslash before them. An empty MAC logs
  /// "Could not detect all Hardware!" (level 0).
  virtual std::string Describe(char separator) const;
  /// Base64 of the packed form of Describe('&'); empty when packing fails.
  virtual std::string Packed() const;
  /// What a version check sends at the given report level: Packed() in full; the same form
  /// of the description without the MAC item (and without its log line) for NoAddresses;
  /// nothing for None.
  std::optional<std::string> Report(SystemReport level) const;
  /// Fills the items from the running system; never fails (unknown items stay empty).
  virtual void Detect() = 0;

  /// Fills the items from the given facts: PLATFORM, OS, OS_NAME as given; CPU as
  /// vendor/model/MHz (each "unknown" when missing) when the processor could be read;
  /// VIDEO as given or "unknown"; MAC as the addresses in "aa:bb:..." form joined by "/".
  void DetectFrom(const platform::SystemInfo& facts);

 protected:
  void SetItem(int index, std::string value);

 private:
  /// Describe, with or without the MAC item.
  std::string DescribeItems(char separator, bool withAddresses) const;

  std::array<std::string, kItemCount> items_;
};

/// HardwareInfo detected through the platform layer.
class SystemHardwareInfo : public HardwareInfo {
 public:
  void Detect() override;
};

/// The MAC text of a list of hardware addresses. Distinct: each address once, ordered as the
/// 128-bucket set of strings keeps them (buckets by increasing index from the texts' Hash,
/// within a bucket the address met last first). Otherwise: every address in list order, each
/// as its first six bytes.
std::string HardwareAddressText(const std::vector<std::vector<uint8_t>>& addresses, bool distinct);

/// Creates the process-wide object and runs Detect, unless it exists already. Returns it.
HardwareInfo& CreateHardwareInfo();

/// The process-wide object; nullptr (and "HardwareInfo is NULL!" logged at level 0) when it
/// has not been created.
HardwareInfo* GetHardwareInfo();

/// The report source a version check asks: the process-wide object's Report at `level`, looked
/// up on every call (so a missing object is logged each time), described only when wanted.
std::optional<std::string> SystemReportFor(SystemReport level, bool wanted);

/// The runner's detection step: CreateHardwareInfo() and the system's name, Item(OS_NAME).
std::string DetectSystem();

/// Installs a replacement process-wide object (tests); nullptr removes it.
void SetHardwareInfoForTesting(std::unique_ptr<HardwareInfo> info);

}  // namespace korvalume
