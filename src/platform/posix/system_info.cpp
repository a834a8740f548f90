// System facts from uname, /proc/cpuinfo and sysfs (network interfaces, DRM and PCI devices).
#include "platform/system_info.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

namespace korvalume::platform {

namespace {

namespace fs = std::filesystem;

// sysfs and procfs files are small; the cap keeps a strange mount from filling memory.
constexpr std::streamsize kMaxSmallFile = 1 << 20;
// pci.ids is a few megabytes; anything far larger is not that file.
constexpr std::streamsize kMaxPciIds = 64 << 20;

// Empty optional only when the file cannot be opened; an empty file gives an empty string. It
// reads in chunks until the stream ends because procfs files do not report a useful size
// beforehand.
std::optional<std::string> ReadText(const fs::path& path, std::streamsize limit = kMaxSmallFile) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (in && static_cast<std::streamsize>(text.size()) < limit) {
    in.read(buffer, sizeof buffer);
    // The last, short read sets the stream's fail state, yet gcount still tells how many bytes
    // arrived.
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  // The loop tests the limit before each chunk, so the text can overshoot by part of one.
  if (static_cast<std::streamsize>(text.size()) > limit) text.resize(static_cast<size_t>(limit));
  return text;
}

std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// A missing file and a blank first line both come back as an empty string, which the callers take
// as "not known".
std::string FirstLine(const fs::path& path) {
  auto text = ReadText(path);
  if (!text) return {};
  return Trim(text->substr(0, text->find('\n')));
}

std::optional<unsigned> ParseHex(std::string_view text, size_t maxDigits) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  // The digits are counted after the prefix is gone, so "0x1002" passes a limit of 4. The limit
  // also keeps the value from overflowing: callers here ask for at most 6 digits, or 24 bits.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// Whole megahertz of a text such as "2445.404"; empty unless it starts with a digit.
std::string WholeNumber(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(text[digits])))
    ++digits;
  if (digits == 0) return {};
  std::string out(text.substr(0, digits));
  // Drops leading zeros but keeps the last digit: "0800" becomes "800" and "000" becomes "0".
  out.erase(0, std::min(out.find_first_not_of('0'), out.size() - 1));
  return out;
}

std::string CpuMhzFromFrequencyFiles() {
  // cpufreq lists kilohertz.
  for (const char* name : {"/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
                           "/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq"}) {
    std::string khz = WholeNumber(FirstLine(name));
    // Cutting three digits divides by 1000, so "3700000" gives "3700". A shorter number is below
    // one megahertz and the next file is tried.
    if (khz.size() > 3) return khz.substr(0, khz.size() - 3);
  }
  return {};
}

// The order values compare only within one listing; PrimaryDisplayName never mixes candidates from
// both sources.
struct DisplayCandidate {
  fs::path device;  // the PCI device folder
  int order = 0;    // card number, or position in the PCI listing
};

std::string PciIdsText() {
  for (const char* name : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids", "/usr/share/pci.ids"}) {
    if (auto text = ReadText(name, kMaxPciIds)) return *text;
  }
  return {};
}

// Tries the PCI name list first, where an unlisted device still yields its vendor's name. Only
// when that gives nothing does the name of the bound kernel driver stand in, taken from the last
// part of the symlink's target.
std::string DisplayName(const fs::path& device) {
  auto vendor = ParseHex(FirstLine(device / "vendor"), 4);
  auto id = ParseHex(FirstLine(device / "device"), 4);
  if (vendor && id) {
    std::string name =
        LookupPciName(PciIdsText(), static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*id));
    if (!name.empty()) return name;
  }
  std::error_code ec;
  fs::path driver = fs::read_symlink(device / "driver", ec);
  if (!ec && !driver.filename().empty()) return driver.filename().string();
  return {};
}

std::vector<DisplayCandidate> DrmCards() {
  std::vector<DisplayCandidate> cards;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing: the loop then does not run, and an
  // error midway ends it with the cards found so far.
  for (fs::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= 4 || !name.starts_with("card")) continue;
    std::string number = name.substr(4);
    // Keeps "card0" but passes over connector entries such as "card0-HDMI-A-1".
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Six digits at most, so std::stoi cannot overflow and throw.
    if (number.size() > 6) continue;
    cards.push_back({it->path() / "device", std::stoi(number)});
  }
  return cards;
}

std::vector<DisplayCandidate> PciDisplayControllers() {
  std::vector<DisplayCandidate> devices;
  std::error_code ec;
  int position = 0;
  for (fs::directory_iterator it("/sys/bus/pci/devices", ec), end; !ec && it != end; it.increment(ec)) {
    // Class 0x03xxxx: display controllers.
    auto cls = ParseHex(FirstLine(it->path() / "class"), 6);
    // "0x030000" shifted right by 16 leaves 0x03. The position advances only for devices that are
    // kept.
    if (cls && (*cls >> 16) == 0x03) devices.push_back({it->path(), position++});
  }
  return devices;
}

std::string PrimaryDisplayName() {
  std::vector<DisplayCandidate> candidates = DrmCards();
  if (candidates.empty()) candidates = PciDisplayControllers();
  if (candidates.empty()) return {};
  // Sorted by number because folder order is arbitrary; the fallback to the first candidate relies
  // on it.
  std::sort(candidates.begin(), candidates.end(),
            [](const DisplayCandidate& a, const DisplayCandidate& b) { return a.order < b.order; });
  // The firmware's boot adapter is the primary one; without that mark the first card is.
  auto primary = std::find_if(candidates.begin(), candidates.end(), [](const DisplayCandidate& c) {
    return FirstLine(c.device / "boot_vga") == "1";
  });
  if (primary == candidates.end()) primary = candidates.begin();
  return DisplayName(primary->device);
}

std::vector<std::vector<uint8_t>> InterfaceAddresses() {
  std::vector<std::pair<long, std::vector<uint8_t>>> found;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    std::vector<uint8_t> address = ParseHardwareAddress(FirstLine(it->path() / "address"));
    // Passes over interfaces without a usable address, including loopback, whose all-zero address
    // parses to nothing.
    if (address.empty()) continue;
    std::string index = WholeNumber(FirstLine(it->path() / "ifindex"));
    // WholeNumber returns at most nine digits, so std::stol cannot overflow. An interface without
    // a readable index counts as 0 and sorts to the front.
    found.emplace_back(index.empty() ? 0 : std::stol(index), std::move(address));
  }
  // Directory order is arbitrary; interface index order is the order the system created them.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<uint8_t>> out;
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

}  // namespace

// Reads only the first processor's block and keeps the first non-empty value for each fact. Facts
// that the block does not list stay empty.
CpuFacts ParseCpuInfo(const std::string& text) {
  CpuFacts facts;
  std::istringstream in(text);
  std::string line;
  bool seenField = false;
  while (std::getline(in, line)) {
    std::string trimmed = Trim(line);
    if (trimmed.empty()) {
      if (seenField) break;  // end of the first processor's block
      continue;
    }
    seenField = true;
    // Splits at the first colon, so a value may itself contain colons.
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Trim(std::string_view(line).substr(0, colon));
    std::string value = Trim(std::string_view(line).substr(colon + 1));
    if (key == "vendor_id" && facts.vendor.empty()) {
      facts.vendor = value;
    } else if ((key == "model name" || key == "Model" || key == "cpu model") && facts.model.empty()) {
      facts.model = value;
    } else if ((key == "cpu MHz" || key == "clock") && facts.mhz.empty()) {
      facts.mhz = WholeNumber(value);
    }
  }
  return facts;
}

// Scans the list line by line: a vendor line starts with its four-digit id, its device lines
// follow with one leading tab, and lines with two tabs are passed over. Gives "vendor device" when
// both are found, the vendor alone when the device is not listed, and an empty string for an
// unknown vendor.
std::string LookupPciName(const std::string& pciIds, uint16_t vendor, uint16_t device) {
  std::istringstream in(pciIds);
  std::string line;
  std::string vendorName;
  bool inVendor = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      if (inVendor) break;  // the next vendor starts: the device is not listed
      auto id = ParseHex(std::string_view(line).substr(0, 4), 4);
      // In "1234  Acme" the id fills positions 0 to 3, two spaces follow and the name starts at 6.
      // Class lines such as "C 03  Display" fail the hex parse.
      if (line.size() > 6 && line.compare(4, 2, "  ") == 0 && id && *id == vendor) {
        inVendor = true;
        vendorName = Trim(std::string_view(line).substr(6));
      }
      continue;
    }
    if (!inVendor || line.size() < 8 || line[1] == '\t') continue;
    auto id = ParseHex(std::string_view(line).substr(1, 4), 4);
    if (id && *id == device && line.compare(5, 2, "  ") == 0) {
      // The leading tab shifts everything by one, so the device name starts at 7.
      return vendorName + " " + Trim(std::string_view(line).substr(7));
    }
  }
  return vendorName;
}

std::vector<uint8_t> ParseHardwareAddress(const std::string& text) {
  std::vector<uint8_t> bytes;
  const std::string trimmed = Trim(text);
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto part = rest.substr(0, colon);
    auto value = ParseHex(part, 2);
    // ParseHex would accept a "0x" prefix, which has no place in an address, so it is refused
    // here. One bad part discards the whole address.
    if (!value || part.starts_with("0x")) return {};
    bytes.push_back(static_cast<uint8_t>(*value));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
    // A trailing colon, as in "02:1f:", makes the address malformed.
    if (rest.empty()) return {};
  }
  // Also true for an empty list, so blank text takes this path.
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return {};
  return bytes;
}

SystemInfo ReadSystemInfo() {
  SystemInfo info;
  info.platformName = "Linux";
  info.osName = "Linux";
  utsname names{};
  if (uname(&names) == 0) info.osVersion = names.release;
  if (auto cpuinfo = ReadText("/proc/cpuinfo")) {
    // Says only that the file could be opened; the single CPU facts may still be empty.
    info.haveCpu = true;
    CpuFacts facts = ParseCpuInfo(*cpuinfo);
    info.cpuVendor = facts.vendor;
    info.cpuModel = facts.model;
    // Some processors list no clock in cpuinfo; the frequency files then supply the maximum
    // instead.
    info.cpuMhz = facts.mhz.empty() ? CpuMhzFromFrequencyFiles() : facts.mhz;
  }
  info.videoName = PrimaryDisplayName();
  info.hardwareAddresses = InterfaceAddresses();
  info.distinctAddresses = true;
  return info;
}

}  // namespace korvalume::platform
