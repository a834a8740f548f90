// What the system tells about itself: version, processor, display adapter, hardware addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalume::platform {

/// Raw facts about the machine; every text is empty when it could not be read.
struct SystemInfo {
  std::string platformName;  // "Linux" / "Windows"
  std::string osVersion;     // POSIX: the kernel release from uname
  std::string osName;        // short system name: "Linux"
  bool haveCpu = false;      // the processor description could be opened at all
  std::string cpuVendor;     // each part empty when unreadable
  std::string cpuModel;
  std::string cpuMhz;     // decimal, whole megahertz
  std::string videoName;  // primary display adapter
  /// Hardware addresses of the network interfaces in the system's order; interfaces without
  /// one (loopback) are left out.
  std::vector<std::vector<uint8_t>> hardwareAddresses;
  /// The addresses come from the preferred source, where equal ones are listed once.
  bool distinctAddresses = true;
};

/// Reads everything; never fails (unreadable parts stay empty).
SystemInfo ReadSystemInfo();

/// The short name of a Windows version ("Win98", "WinME", "Win2K", "WinXP", "WinVista",
/// "Win7"); "Win" for every other version.
const char* WindowsShortName(uint32_t major, uint32_t minor);

/// Processor facts of the first processor block of a /proc/cpuinfo text.
struct CpuFacts {
  std::string vendor;
  std::string model;
  std::string mhz;  // whole megahertz, decimal; empty when not listed
};
CpuFacts ParseCpuInfo(const std::string& text);

/// The name of a PCI device from a pci.ids text: vendor name, a space and device name; only the
/// vendor name when the device is not listed; empty when the vendor is not listed.
std::string LookupPciName(const std::string& pciIds, uint16_t vendor, uint16_t device);

/// Bytes of a "aa:bb:cc:dd:ee:ff" address text; empty when the text is not such an address or
/// every byte is 0.
std::vector<uint8_t> ParseHardwareAddress(const std::string& text);

}  // namespace korvalume::platform
