// Where a release's files lie on the update server.
#include "release_layout.h"

#include <algorithm>

namespace korvalume::publish {

// Builds the folder and file names of a release line, and checks names and addresses before they
// become paths. Game, edition and platform are joined here as they come, so IsPlainName has to
// pass them first. AddressPath gives either a relative path that can be appended to a root folder,
// or nothing and a filled error text.
std::string ReleaseLine::VersionFolder() const { return game + "/" + platform + "/live/" + edition; }

std::string ReleaseLine::NewestName() const {
  return "_" + (module ? *module : std::string("main")) + ".txt.bin";
}

std::string ReleaseLine::VersionStem() const { return module ? *module + "_v" : std::string("v"); }

bool IsPlainName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

std::optional<std::string> AddressPath(std::string_view address, std::string& error) {
  for (const char c : address) {
    // Without the cast, a byte from 0x80 up could be a negative char, and the test for blanks
    // would refuse it.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '?' || c == '#' || c == '\\') {
      error = "the address '" + std::string(address) + "' has a blank, a control character, '?', '#' or '\\'";
      return std::nullopt;
    }
  }
  const size_t slash = address.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == address.size()) {
    error = "the address '" + std::string(address) + "' is no host/path without a scheme";
    return std::nullopt;
  }
  if (address.substr(0, slash).find(':') != std::string_view::npos &&
      address.substr(0, slash).ends_with(':')) {
    error = "the address '" + std::string(address) + "' is no host/path without a scheme";
    return std::nullopt;
  }
  const std::string_view path = address.substr(slash + 1);
  // The bound includes path.size() so that a trailing slash is noticed: for "a/" the second round
  // starts at 2, finds an empty part and fails.
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part.front() == '.') {
      error = "the address '" + std::string(address) + "' has an empty part or one beginning with '.'";
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::string(path);
}

std::string NarrowBytes(std::u16string_view text) {
  std::string narrow;
  narrow.reserve(text.size());
  // U+00E9 becomes the single byte E9 again; a unit from 0x100 up has no such byte and becomes
  // '?'.
  for (const char16_t unit : text) narrow += unit < 0x100 ? static_cast<char>(unit) : '?';
  return narrow;
}

}  // namespace korvalume::publish
