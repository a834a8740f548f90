// The record of installed update numbers: one line per product, "<number> <version path>", and
// "manifest <number> <version path>" once a manifest was seen for the product.
#include "net/installed_record.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace korvalume {

namespace {

// A record holds a line per product of this folder; more than this is no record of ours.
constexpr size_t kRecordLimit = 64 * 1024;

constexpr std::string_view kManifestMark = "manifest ";

struct Line {
  int32_t number;
  std::string path;
  bool manifest = false;  // the mark, not an installed number
};

std::vector<Line> ReadRecord() {
  std::vector<uint8_t> bytes;
  std::vector<Line> lines;
  if (platform::ReadWholeFile(kInstalledRecordFile, bytes, kRecordLimit) != platform::LoadResult::Loaded)
    return lines;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const bool manifest = line.substr(0, kManifestMark.size()) == kManifestMark;
    if (manifest) line.remove_prefix(kManifestMark.size());
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank + 1 == line.size()) continue;
    int32_t number = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + blank, number);
    if (error != std::errc() || rest != line.data() + blank) continue;
    lines.push_back({number, std::string(line.substr(blank + 1)), manifest});
  }
  return lines;
}

// The kept number of a path's lines of one kind: the highest or the lowest.
std::optional<int32_t> KeptIn(const std::vector<Line>& lines, const std::string& versionPath, bool manifest) {
  std::optional<int32_t> kept;
  for (const Line& line : lines) {
    if (line.path != versionPath || line.manifest != manifest) continue;
    if (!kept || (manifest ? line.number < *kept : line.number > *kept)) kept = line.number;
  }
  return kept;
}

std::optional<int32_t> Kept(const std::string& versionPath, const std::string& fallbackPath, bool manifest) {
  const std::vector<Line> lines = ReadRecord();
  if (std::optional<int32_t> kept = KeptIn(lines, versionPath, manifest)) return kept;
  // Only until the path has a line of its own: from then on the two may be different products
  // (a folder shared by builds of two systems), and the other's numbers say nothing about it.
  if (fallbackPath.empty() || fallbackPath == versionPath) return std::nullopt;
  return KeptIn(lines, fallbackPath, manifest);
}

// Keeps `number` for the path unless the record already keeps one that is as good.
bool Record(const std::string& versionPath, int32_t number, bool manifest) {
  // A path with a line end would write a second line of its own.
  if (versionPath.find_first_of("\r\n") != std::string::npos) return false;
  std::vector<Line> lines = ReadRecord();
  bool found = false;
  for (Line& line : lines) {
    if (line.path != versionPath || line.manifest != manifest) continue;
    if (manifest ? line.number <= number : line.number >= number) return true;
    line.number = number;
    found = true;
  }
  if (!found) lines.push_back({number, versionPath, manifest});
  std::string text;
  for (const Line& line : lines) {
    text += (line.manifest ? std::string(kManifestMark) : std::string()) + std::to_string(line.number) + " " +
            line.path + "\n";
  }
  return platform::SaveFile(kInstalledRecordFile, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

std::optional<int32_t> InstalledUpdateNumber(const std::string& versionPath,
                                             const std::string& fallbackPath) {
  return Kept(versionPath, fallbackPath, false);
}

bool RecordInstalledUpdateNumber(const std::string& versionPath, int32_t number) {
  return Record(versionPath, number, false);
}

std::optional<int32_t> ManifestSeenSince(const std::string& versionPath, const std::string& fallbackPath) {
  return Kept(versionPath, fallbackPath, true);
}

bool RecordManifestSeen(const std::string& versionPath, int32_t number) {
  return Record(versionPath, number, true);
}

}  // namespace korvalume
