// The record of installed update numbers: one line per product, "<number> <version path>",
// "manifest <number> <version path>" once a manifest was seen for the product, and
// "renewal <number> <version path>" once a version file renewed the updater. A line of another
// kind (a later build's) is kept as it stands.
#include "net/installed_record.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace korvalume {

namespace {

// A record holds a line per product of this folder; more than this is no record of ours.
constexpr size_t kRecordLimit = 64 * 1024;

enum class LineKind : uint8_t {
  Installed,  // "<number> <path>"
  Manifest,   // "manifest <number> <path>": kept is the lowest
  Renewal,    // "renewal <number> <path>": kept is the highest
  Other,      // not understood: written back as it was read
};

constexpr std::string_view kManifestMark = "manifest ";
constexpr std::string_view kRenewalMark = "renewal ";

struct Line {
  LineKind kind = LineKind::Other;
  int32_t number = 0;
  std::string path;  // for Other: the whole line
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
    const std::string_view whole = text.substr(start, end - start);
    start = end + 1;
    if (whole.empty()) continue;
    std::string_view line = whole;
    LineKind kind = LineKind::Installed;
    if (line.starts_with(kManifestMark)) {
      kind = LineKind::Manifest;
      line.remove_prefix(kManifestMark.size());
    } else if (line.starts_with(kRenewalMark)) {
      kind = LineKind::Renewal;
      line.remove_prefix(kRenewalMark.size());
    }
    const size_t blank = line.find(' ');
    int32_t number = 0;
    const bool parsed = blank != std::string_view::npos && blank + 1 != line.size() && [&] {
      const auto [rest, error] = std::from_chars(line.data(), line.data() + blank, number);
      return error == std::errc() && rest == line.data() + blank;
    }();
    if (parsed) {
      lines.push_back({kind, number, std::string(line.substr(blank + 1))});
    } else {
      lines.push_back({LineKind::Other, 0, std::string(whole)});
    }
  }
  return lines;
}

bool KeepsLowest(LineKind kind) { return kind == LineKind::Manifest; }

std::string_view MarkOf(LineKind kind) {
  switch (kind) {
    case LineKind::Manifest:
      return kManifestMark;
    case LineKind::Renewal:
      return kRenewalMark;
    case LineKind::Installed:
    case LineKind::Other:
      break;
  }
  return {};
}

// The kept number of a path's lines of one kind: the highest or the lowest.
std::optional<int32_t> KeptIn(const std::vector<Line>& lines, const std::string& versionPath, LineKind kind) {
  std::optional<int32_t> kept;
  for (const Line& line : lines) {
    if (line.path != versionPath || line.kind != kind) continue;
    if (!kept || (KeepsLowest(kind) ? line.number < *kept : line.number > *kept)) kept = line.number;
  }
  return kept;
}

std::optional<int32_t> Kept(const std::string& versionPath, const std::string& fallbackPath, LineKind kind) {
  const std::vector<Line> lines = ReadRecord();
  if (std::optional<int32_t> kept = KeptIn(lines, versionPath, kind)) return kept;
  // Only until the path has a line of its own: from then on the two may be different products
  // (a folder shared by builds of two systems), and the other's numbers say nothing about it.
  if (fallbackPath.empty() || fallbackPath == versionPath) return std::nullopt;
  return KeptIn(lines, fallbackPath, kind);
}

// Keeps `number` for the path unless the record already keeps one that is as good.
bool Record(const std::string& versionPath, int32_t number, LineKind kind) {
  // A path with a line end would write a second line of its own.
  if (versionPath.find_first_of("\r\n") != std::string::npos) return false;
  std::vector<Line> lines = ReadRecord();
  bool found = false;
  for (Line& line : lines) {
    if (line.path != versionPath || line.kind != kind) continue;
    if (KeepsLowest(kind) ? line.number <= number : line.number >= number) return true;
    line.number = number;
    found = true;
  }
  if (!found) lines.push_back({kind, number, versionPath});
  std::string text;
  for (const Line& line : lines) {
    if (line.kind == LineKind::Other) {
      text += line.path + "\n";
    } else {
      text += std::string(MarkOf(line.kind)) + std::to_string(line.number) + " " + line.path + "\n";
    }
  }
  return platform::SaveFile(kInstalledRecordFile, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

std::optional<int32_t> InstalledUpdateNumber(const std::string& versionPath,
                                             const std::string& fallbackPath) {
  return Kept(versionPath, fallbackPath, LineKind::Installed);
}

bool RecordInstalledUpdateNumber(const std::string& versionPath, int32_t number) {
  return Record(versionPath, number, LineKind::Installed);
}

std::optional<int32_t> ManifestSeenSince(const std::string& versionPath, const std::string& fallbackPath) {
  return Kept(versionPath, fallbackPath, LineKind::Manifest);
}

bool RecordManifestSeen(const std::string& versionPath, int32_t number) {
  return Record(versionPath, number, LineKind::Manifest);
}

std::optional<int32_t> RenewedByUpdateNumber(const std::string& versionPath) {
  return Kept(versionPath, {}, LineKind::Renewal);
}

bool RecordRenewal(const std::string& versionPath, int32_t number) {
  return Record(versionPath, number, LineKind::Renewal);
}

}  // namespace korvalume
