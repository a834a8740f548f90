// Incremental parser of version files and the needed/satisfied split of their packets.
#include "updatedata/version_file.h"

#include <algorithm>
#include <string_view>

#include "updatedata/installed_file.h"

namespace korvalume {
namespace {

// Reads a version file one line per call and sorts its packets by whether the files on disk
// already match. The position and line index carried between calls decide how a line is read: five
// header lines come first, then packets made of a description line, file names and a closing empty
// line. A packet stays open while its names are collected; closing it hashes the installed files
// and moves it to the satisfied or the needed list. The first fault is stored and stops all later
// parsing.
constexpr std::string_view kMagic = "MagicVersionFile";
constexpr int32_t kHeaderLines = 5;

// Decimal value at the start of the text, as atoi reads it (optional sign, leading digits,
// 0 for no digits), clamped to 32 bits instead of overflowing.
int32_t LeadingNumber(std::string_view text) {
  // The value is held in 64 bits and capped at 2147483648 after each digit, so long digit runs
  // cannot overflow. That cap is one above INT32_MAX because its negation is still a valid
  // int32_t; a positive result is cut to 2147483647 at the end.
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = std::min<int64_t>(value * 10 + (text[at] - '0'), int64_t{INT32_MAX} + 1);
  }
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

// A packet's size as LeadingNumber reads it, but in the 32 bits without a sign the release tool
// writes it with, so a packet between 2 and 4 GiB keeps its size.
int64_t SizeNumber(std::string_view text) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = std::min<int64_t>(value * 10 + (text[at] - '0'), int64_t{UINT32_MAX});
  }
  return negative ? -value : value;
}

const char* FaultName(VersionFileFault fault) {
  switch (fault) {
    case VersionFileFault::None:
      break;
    case VersionFileFault::ShortFile:
      return "short file";
    case VersionFileFault::NoMagic:
      return "no magic";
    case VersionFileFault::NoSpace:
      return "no space";
    case VersionFileFault::NoSlash:
      return "no slash";
    case VersionFileFault::UpdateNumber:
      return "update number";
    case VersionFileFault::NoPacketHash:
      return "no paket hash";
    case VersionFileFault::NoPacketUrl:
      return "no paket url";
    case VersionFileFault::NoPacketSize:
      return "no paket size";
    case VersionFileFault::EndOfFile:
      return "end of file";
  }
  return "";
}

}  // namespace

std::string Describe(const VersionFileError& error) {
  if (error.fault == VersionFileFault::None) return {};
  return std::string("Bad VersionFile! (") + FaultName(error.fault) + ") line " + std::to_string(error.line);
}

// The result is a view into the caller's text and must not outlive it. A URL ending in "/" gives
// an empty name.
std::string_view UrlFileName(std::string_view url) {
  const size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

std::vector<std::string> ListedFilePaths(std::string_view text, const std::string& base) {
  std::vector<std::string> paths;
  bool inPacket = false;
  int32_t index = 0;
  // Lines end in CR, an LF after it belongs to the line end, as the parser takes them.
  for (size_t start = 0; start < text.size(); ++index) {
    size_t end = text.find('\r', start);
    if (end == std::string_view::npos) {
      if (text.size() - start < 2) break;
      end = text.size();
    }
    size_t from = start;
    if (from < end && text[from] == '\n') ++from;
    const std::string_view line = text.substr(from, end - from);
    start = end + 1;
    if (index < kHeaderLines) continue;
    if (line.empty()) {
      inPacket = false;
    } else if (!inPacket) {
      inPacket = true;
    } else if (!IsUnsafeName(line)) {
      paths.push_back(JoinDataPath(base, line));
    }
  }
  return paths;
}

namespace {

// The files of a packet that are read: no archive installs a name that leaves the game
// folder, so such a listed file counts as missing; reading it could block for ever on a
// device or pipe.
struct ReadList {
  std::vector<const std::string*> inside;
  std::vector<std::string> paths;
  bool allInside = true;
};

ReadList FilesToRead(const std::vector<std::string>& files, const std::string& base) {
  ReadList list;
  for (const std::string& name : files) {
    if (!IsUnsafeName(name)) {
      list.inside.push_back(&name);
      list.paths.push_back(JoinDataPath(base, name));
    } else {
      list.allInside = false;
    }
  }
  return list;
}

Sha256Digest CombineRead(const ReadList& list, const std::vector<std::optional<Sha256Digest>>& read,
                         const Manifest* manifest, bool* filesMatch) {
  // Two equal files cancel out of the combined hash, so only the digests one by one show that
  // one of them is gone or altered.
  bool match = list.allInside;
  Sha256Digest combined{};
  for (size_t i = 0; i < list.inside.size(); ++i) {
    if (manifest) {
      const Sha256Digest* expected = manifest->File(*list.inside[i]);
      if (!read[i] || !expected || *read[i] != *expected) match = false;
    }
    if (!read[i]) continue;
    for (size_t b = 0; b < combined.size(); ++b) combined[b] ^= (*read[i])[b];
  }
  if (filesMatch) *filesMatch = match;
  return combined;
}

}  // namespace

Sha256Digest PacketEntry::FilesHash(const std::string& base, const Manifest* manifest, bool* filesMatch,
                                    FileDigestCache* digests) const {
  const ReadList list = FilesToRead(files, base);
  std::optional<FileDigestCache> own;
  if (digests == nullptr) digests = &own.emplace();
  return CombineRead(list, digests->Digests(list.paths), manifest, filesMatch);
}

std::optional<Sha256Digest> PacketEntry::FilesHashIfReady(const std::string& base, const Manifest* manifest,
                                                          bool* filesMatch, FileDigestCache& digests) const {
  const ReadList list = FilesToRead(files, base);
  const std::optional<std::vector<std::optional<Sha256Digest>>> read = digests.DigestsIfReady(list.paths);
  if (!read) return std::nullopt;
  return CombineRead(list, *read, manifest, filesMatch);
}

VersionFile::VersionFile(const FrameworkString& text) : text(text) {}

VersionFile::VersionFile(const VersionFile& other)
    : updaterHash(other.updaterHash),
      updaterUrl(other.updaterUrl),
      updaterFileName(other.updaterFileName),
      updateNumber(other.updateNumber),
      predecessor(other.predecessor),
      needed(other.needed),
      satisfied(other.satisfied),
      error(other.error),
      text(other.text),
      lineIndex(other.lineIndex),
      position(other.position),
      openPacket(other.openPacket ? std::make_unique<PacketEntry>(*other.openPacket) : nullptr),
      manifest(other.manifest),
      digests(other.digests),
      waitingForDigests_(other.waitingForDigests_) {}

VersionFile& VersionFile::operator=(const VersionFile& other) {
  if (this != &other) {
    // The copy is completed before anything is moved in, so an exception while copying leaves this
    // object unchanged.
    VersionFile copy(other);
    *this = std::move(copy);
  }
  return *this;
}

VersionFile::~VersionFile() = default;

// Must run before lineIndex advances, so that the error names the current line. The constant true
// lets callers report the fault and end parsing in one return.
bool VersionFile::Fail(VersionFileFault fault) {
  error = {fault, lineIndex};
  return true;
}

bool VersionFile::ParseLine() {
  waitingForDigests_ = false;
  if (HasError()) return true;
  const std::string_view all = text.View();
  const size_t start = static_cast<size_t>(std::clamp<int32_t>(position, 0, text.Length()));
  size_t from = start;
  size_t end = all.find('\r', start);
  if (end == std::string_view::npos) {
    if (all.size() - start < 2) {
      if (lineIndex < kHeaderLines) return Fail(VersionFileFault::ShortFile);
      if (openPacket) {
        openPacket.reset();
        return Fail(VersionFileFault::EndOfFile);
      }
      return true;
    }
    end = all.size();
  }
  if (all[from] == '\n') ++from;
  const std::string_view line = all.substr(from, end - from);
  position = static_cast<int32_t>(std::min(end + 1, all.size()));

  switch (lineIndex) {
    case 0:
      if (line != kMagic) return Fail(VersionFileFault::NoMagic);
      break;
    case 1: {
      const size_t space = line.find(' ');
      if (space == std::string_view::npos) return Fail(VersionFileFault::NoSpace);
      updaterHash = std::string(line.substr(0, space));
      updaterUrl = std::string(line.substr(space + 1));
      updaterFileName = std::string(UrlFileName(updaterUrl.View()));
      if (updaterFileName.IsEmpty()) return Fail(VersionFileFault::NoSlash);
      break;
    }
    case 2:
      if (line.empty() || line[0] < '0' || line[0] > '9') return Fail(VersionFileFault::UpdateNumber);
      updateNumber = LeadingNumber(line);
      break;
    case 3:
      predecessor = std::string(line);
      break;
    case 4:
      break;
    default:
      if (line.empty()) {
        if (openPacket && !ClosePacket()) {
          // The same line again at the next call, once the files may have been read.
          position = static_cast<int32_t>(start);
          waitingForDigests_ = true;
          return false;
        }
      } else if (openPacket) {
        openPacket->files.emplace_back(line);
      } else if (ParsePacketLine(line)) {
        return true;
      }
      break;
  }
  ++lineIndex;
  return false;
}

bool VersionFile::ParsePacketLine(std::string_view line) {
  const size_t hashEnd = line.find(' ');
  if (hashEnd == std::string_view::npos) return Fail(VersionFileFault::NoPacketHash);
  const size_t urlEnd = line.find(' ', hashEnd + 1);
  if (urlEnd == std::string_view::npos) return Fail(VersionFileFault::NoPacketUrl);
  const size_t sizeEnd = line.find(' ', urlEnd + 1);
  if (sizeEnd == std::string_view::npos) return Fail(VersionFileFault::NoPacketSize);

  auto packet = std::make_unique<PacketEntry>();
  packet->hash = std::string(line.substr(0, hashEnd));
  packet->url = std::string(line.substr(hashEnd + 1, urlEnd - hashEnd - 1));
  packet->size = SizeNumber(line.substr(urlEnd + 1, sizeEnd - urlEnd - 1));
  packet->install = line.substr(sizeEnd + 1) == "patch" ? 0 : 1;
  openPacket = std::move(packet);
  return false;
}

bool VersionFile::ClosePacket() {
  bool filesMatch = true;
  std::optional<Sha256Digest> digest;
  if (digests != nullptr) {
    digest = openPacket->FilesHashIfReady(std::string(), manifest, &filesMatch, *digests);
    if (!digest) return false;
  } else {
    digest = openPacket->FilesHash(std::string(), manifest, &filesMatch);
  }
  if (filesMatch && HexText(digest->data(), digest->size()) == openPacket->hash) {
    satisfied.push_back(std::move(*openPacket));
  } else {
    needed.push_back(std::move(*openPacket));
  }
  openPacket.reset();
  return true;
}

}  // namespace korvalume
