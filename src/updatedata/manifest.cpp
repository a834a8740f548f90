// Parsing and writing manifests.
#include "updatedata/manifest.h"

#include <charconv>

#include "framework/ascii.h"

namespace korvalume {

namespace {

constexpr std::string_view kMagic = "KorvalumeManifest1";

}  // namespace

std::optional<Sha256Digest> ParseSha256Text(std::string_view text) {
  Sha256Digest digest{};
  if (text.size() != 2 * digest.size()) return std::nullopt;
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = HexDigitValue(text[2 * i]);
    const int low = HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return digest;
}

namespace {

template <typename Number>
std::optional<Number> ParseDecimal(std::string_view text) {
  Number value = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits "<first> <rest>" at the first space; nothing without one.
std::optional<std::pair<std::string_view, std::string_view>> SplitField(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::pair{line.substr(0, space), line.substr(space + 1)};
}

// Adds the entry unless an equal one is there; false when another value is listed under the name.
template <typename Map, typename Value>
bool AddOnce(Map& map, std::string_view name, const Value& value) {
  const auto [at, added] = map.try_emplace(std::string(name), value);
  return added || at->second == value;
}

const char* FaultName(ManifestFault fault) {
  switch (fault) {
    case ManifestFault::None:
      break;
    case ManifestFault::NoMagic:
      return "no magic";
    case ManifestFault::UpdateNumber:
      return "update number";
    case ManifestFault::BadLine:
      return "bad line";
    case ManifestFault::BadDigest:
      return "bad digest";
    case ManifestFault::BadSize:
      return "bad size";
    case ManifestFault::Duplicate:
      return "duplicate";
    case ManifestFault::Unterminated:
      return "unterminated";
  }
  return "";
}

}  // namespace

const ManifestPacket* Manifest::Packet(std::string_view name) const {
  const auto at = packets.find(name);
  return at == packets.end() ? nullptr : &at->second;
}

const Sha256Digest* Manifest::File(std::string_view name) const {
  const auto at = files.find(name);
  return at == files.end() ? nullptr : &at->second;
}

ManifestParse ParseManifest(std::string_view text) {
  ManifestParse result;
  Manifest manifest;
  int32_t index = 0;
  auto fail = [&](ManifestFault fault) {
    result.fault = fault;
    result.line = index;
    return result;
  };
  size_t start = 0;
  for (; start < text.size(); ++index) {
    const size_t end = text.find("\r\n", start);
    // A text cut short in transit must not pass as a shorter list.
    if (end == std::string_view::npos) return fail(ManifestFault::Unterminated);
    const std::string_view line = text.substr(start, end - start);
    start = end + 2;
    if (index == 0) {
      if (line != kMagic) return fail(ManifestFault::NoMagic);
      continue;
    }
    if (index == 1) {
      const std::optional<int32_t> number = ParseDecimal<int32_t>(line);
      if (!number) return fail(ManifestFault::UpdateNumber);
      manifest.updateNumber = *number;
      continue;
    }
    // A lone CR or LF inside a name would make the manifest a text it cannot be written back as.
    if (line.find_first_of("\r\n") != std::string_view::npos) return fail(ManifestFault::BadLine);
    const auto kind = SplitField(line);
    if (!kind || (kind->first != "P" && kind->first != "F")) return fail(ManifestFault::BadLine);
    const auto digestAndRest = SplitField(kind->second);
    if (!digestAndRest) return fail(ManifestFault::BadLine);
    const std::optional<Sha256Digest> digest = ParseSha256Text(digestAndRest->first);
    if (!digest) return fail(ManifestFault::BadDigest);
    if (kind->first == "F") {
      if (digestAndRest->second.empty()) return fail(ManifestFault::BadLine);
      if (!AddOnce(manifest.files, digestAndRest->second, *digest)) return fail(ManifestFault::Duplicate);
      continue;
    }
    const auto sizeAndName = SplitField(digestAndRest->second);
    if (!sizeAndName || sizeAndName->second.empty()) return fail(ManifestFault::BadLine);
    const std::optional<int64_t> size = ParseDecimal<int64_t>(sizeAndName->first);
    if (!size) return fail(ManifestFault::BadSize);
    if (!AddOnce(manifest.packets, sizeAndName->second, ManifestPacket{*size, *digest}))
      return fail(ManifestFault::Duplicate);
  }
  if (index < 2) return fail(index == 0 ? ManifestFault::NoMagic : ManifestFault::UpdateNumber);
  result.manifest = std::move(manifest);
  return result;
}

std::string ManifestText(const Manifest& manifest) {
  std::string text = std::string(kMagic) + "\r\n" + std::to_string(manifest.updateNumber) + "\r\n";
  auto unsafe = [](const std::string& name) { return name.find_first_of("\r\n") != std::string::npos; };
  for (const auto& [name, packet] : manifest.packets) {
    if (unsafe(name)) return {};
    text += "P " + HexText(packet.sha256.data(), packet.sha256.size()) + " " + std::to_string(packet.size) +
            " " + name + "\r\n";
  }
  for (const auto& [name, digest] : manifest.files) {
    if (unsafe(name)) return {};
    text += "F " + HexText(digest.data(), digest.size()) + " " + name + "\r\n";
  }
  return text;
}

std::string Describe(ManifestFault fault, int32_t line) {
  if (fault == ManifestFault::None) return {};
  return std::string("Bad Manifest! (") + FaultName(fault) + ") line " + std::to_string(line);
}

std::string ManifestPathFor(std::string_view versionPath) {
  for (const std::string_view suffix : {std::string_view(".txt.bin"), std::string_view(".bin")}) {
    if (versionPath.size() >= suffix.size() &&
        versionPath.substr(versionPath.size() - suffix.size()) == suffix) {
      return std::string(versionPath.substr(0, versionPath.size() - suffix.size())) + ".manifest.bin";
    }
  }
  return std::string(versionPath) + ".manifest.bin";
}

std::string ManifestFileFor(std::string_view versionPath) { return std::string(versionPath) + ".manifest"; }

}  // namespace korvalume
