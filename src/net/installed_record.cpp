// The record of installed update numbers: one line per product, "<number> <version path>".
#include "net/installed_record.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace korvalume {

namespace {

// A record holds a line per product of this folder; more than this is no record of ours.
constexpr size_t kRecordLimit = 64 * 1024;

struct Line {
  int32_t number;
  std::string path;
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
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank + 1 == line.size()) continue;
    int32_t number = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + blank, number);
    if (error != std::errc() || rest != line.data() + blank) continue;
    lines.push_back({number, std::string(line.substr(blank + 1))});
  }
  return lines;
}

}  // namespace

std::optional<int32_t> InstalledUpdateNumber(const std::string& versionPath) {
  std::optional<int32_t> highest;
  for (const Line& line : ReadRecord()) {
    if (line.path == versionPath && (!highest || line.number > *highest)) highest = line.number;
  }
  return highest;
}

bool RecordInstalledUpdateNumber(const std::string& versionPath, int32_t number) {
  // A path with a line end would write a second line of its own.
  if (versionPath.find_first_of("\r\n") != std::string::npos) return false;
  std::vector<Line> lines = ReadRecord();
  bool found = false;
  for (Line& line : lines) {
    if (line.path != versionPath) continue;
    if (line.number >= number) return true;
    line.number = number;
    found = true;
  }
  if (!found) lines.push_back({number, versionPath});
  std::string text;
  for (const Line& line : lines) text += std::to_string(line.number) + " " + line.path + "\n";
  return platform::SaveFile(kInstalledRecordFile, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace korvalume
