// System facts from the version query, the registry, the IP Helper and the display devices.
#include "platform/system_info.h"

#include <algorithm>
#include <cwchar>
#include <iterator>

#include "platform/win32/registry.h"
// The adapter structures need the socket types, which lean windows.h leaves out.
#include <winsock2.h>
#include <ws2tcpip.h>
// The IP Helper declarations build on both socket headers.
#include <iphlpapi.h>

namespace korvalume::platform {

namespace {

// Service-pack texts and processor names are only taken when they are plain ASCII.
std::string AsciiOnly(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    if (c == 0 || c > 0x7F) return {};
    out += static_cast<char>(c);
  }
  return out;
}

// GetVersionExW is kept for its exact structure; newer systems report the version the
// executable's manifest asks for, which is what the description has always carried.
OSVERSIONINFOW SystemVersion() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!::GetVersionExW(&version)) version = OSVERSIONINFOW{};
#pragma GCC diagnostic pop
  return version;
}

std::vector<std::vector<uint8_t>> PreferredAddresses(DWORD major) {
  std::vector<std::vector<uint8_t>> addresses;
  const ULONG flags = major >= 6 ? GAA_FLAG_INCLUDE_ALL_INTERFACES : 0;
  std::vector<uint8_t> buffer(368);
  ULONG size = static_cast<ULONG>(buffer.size());
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.assign(size, 0);
    list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size);
  }
  if (rc != ERROR_SUCCESS) return addresses;
  for (const IP_ADAPTER_ADDRESSES* a = list; a != nullptr; a = a->Next) {
    const ULONG length = std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    if (length == 0) continue;
    addresses.emplace_back(a->PhysicalAddress, a->PhysicalAddress + length);
  }
  return addresses;
}

std::vector<std::vector<uint8_t>> OlderAddresses() {
  std::vector<std::vector<uint8_t>> addresses;
  // A fixed list of 16 adapters; a machine with more gets no addresses, as it always has.
  std::vector<uint8_t> buffer(10368);
  ULONG size = static_cast<ULONG>(buffer.size());
  auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  if (::GetAdaptersInfo(list, &size) != ERROR_SUCCESS) return addresses;
  for (const IP_ADAPTER_INFO* a = list; a != nullptr; a = a->Next) {
    addresses.emplace_back(a->Address, a->Address + 6);
  }
  return addresses;
}

std::string PrimaryDisplayName() {
  std::string name;
  DISPLAY_DEVICEW device{};
  device.cb = sizeof device;
  for (DWORD i = 0; ::EnumDisplayDevicesW(nullptr, i, &device, 0); ++i) {
    const DWORD state = device.StateFlags;
    if ((state & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0 && (state & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0 &&
        (state & DISPLAY_DEVICE_MIRRORING_DRIVER) == 0) {
      name =
          win32::Narrow(device.DeviceString, ::wcsnlen(device.DeviceString, std::size(device.DeviceString)));
    }
    device = DISPLAY_DEVICEW{};
    device.cb = sizeof device;
  }
  return name;
}

}  // namespace

SystemInfo ReadSystemInfo() {
  SystemInfo info;
  info.platformName = "Windows";
  const OSVERSIONINFOW version = SystemVersion();
  const std::string servicePack = AsciiOnly(
      std::wstring(version.szCSDVersion, ::wcsnlen(version.szCSDVersion, std::size(version.szCSDVersion))));
  info.osVersion = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
                   "." + std::to_string(version.dwBuildNumber) + "." + std::to_string(version.dwPlatformId) +
                   "." + servicePack;
  info.osName = WindowsShortName(version.dwMajorVersion, version.dwMinorVersion);

  const bool wine =
      static_cast<bool>(win32::RegistryKey(HKEY_CURRENT_USER, L"Software\\Wine", KEY_QUERY_VALUE));
  if (wine) {
    info.osVersion = "Wine." + info.osVersion;
    info.osName = "Wine";
  }

  win32::RegistryKey cpu(HKEY_LOCAL_MACHINE, L"Hardware\\Description\\System\\CentralProcessor\\0",
                         KEY_QUERY_VALUE);
  if (cpu) {
    info.haveCpu = true;
    if (auto vendor = cpu.Text(L"VendorIdentifier", 1024)) info.cpuVendor = AsciiOnly(*vendor);
    if (auto model = cpu.Text(L"Identifier", 1024)) info.cpuModel = AsciiOnly(*model);
    if (auto mhz = cpu.Number(L"~MHz")) info.cpuMhz = std::to_string(*mhz);
  }

  // Wine's newer adapter interface has been unreliable, so it is asked the old way.
  if (!wine && version.dwMajorVersion >= 5) {
    info.hardwareAddresses = PreferredAddresses(version.dwMajorVersion);
    info.distinctAddresses = true;
  } else {
    info.hardwareAddresses = OlderAddresses();
    info.distinctAddresses = false;
  }
  info.videoName = PrimaryDisplayName();
  return info;
}

}  // namespace korvalume::platform
