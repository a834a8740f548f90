// The release manifest: built from the version file's packet list and the hash list.
#include "updater/release_manifest.h"

#include <charconv>
#include <string_view>
#include <unordered_map>

#include "framework/ascii.h"
#include "platform/files.h"
#include "updatedata/hashes.h"
#include "updatedata/manifest.h"
#include "updatedata/version_file.h"

namespace korvalume {

namespace {

constexpr size_t kHeaderLines = 5;

std::u16string FileError(const std::string& what, const std::string& path) {
  return u"File Error: Could not " + WidenName(what) + u" '" + WidenName(path) + u"'";
}

}  // namespace

bool WriteReleaseManifest(const ReleaseOptions& options, const FileHashList& list,
                          const std::string& versionText, std::u16string& error) {
  const std::string path = ManifestFileFor(options.newVersion);
  std::unordered_map<std::string_view, std::string_view> hashes;
  // If a name occurs twice, emplace keeps the first entry's hash.
  for (const FileHashEntry& entry : list.Entries()) hashes.emplace(entry.name, entry.hash);

  // An empty target stays empty, so packet names stay relative; adding a slash would point them at
  // the root folder.
  std::string target = options.target;
  if (!target.empty() && target.back() != '/' && target.back() != '\\') target += '/';

  Manifest manifest;
  const std::string_view text = versionText;
  bool inPacket = false;
  size_t index = 0;
  for (size_t start = 0; start < text.size(); ++index) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // After a last line without CR LF this passes the end of the text, which ends the loop just
    // the same.
    start = end + 2;
    if (index == 2) {
      std::from_chars(line.data(), line.data() + line.size(), manifest.updateNumber);
      continue;
    }
    if (index < kHeaderLines) continue;
    // A blank line closes a packet, so the next line with text is read as a packet header, not a
    // file name.
    if (line.empty()) {
      inPacket = false;
    } else if (inPacket) {
      const auto hash = hashes.find(line);
      const std::optional<Sha256Digest> digest =
          hash == hashes.end() ? std::nullopt : ParseSha256Text(hash->second);
      if (!digest) {
        error = FileError("find the hash of '" + std::string(line) + "' for manifest", path);
        return false;
      }
      manifest.files.emplace(std::string(line), *digest);
    } else {
      // "<hash> <url> <size> <kind>": the archive is stored under the URL's last part.
      inPacket = true;
      const size_t urlStart = line.find(' ');
      const size_t urlEnd = line.find(' ', urlStart + 1);
      const std::string_view url = line.substr(urlStart + 1, urlEnd - urlStart - 1);
      const std::string name(UrlFileName(url));
      const std::optional<Sha256Digest> digest =
          urlStart == std::string_view::npos || urlEnd == std::string_view::npos ? std::nullopt
                                                                                 : FileSha256(target + name);
      const int64_t size = platform::FileSize(target + name);
      if (!digest || size < 0) {
        error = FileError("read packet '" + name + "' for manifest", path);
        return false;
      }
      // The size is the one measured on disk, not the number in the line.
      manifest.packets[name] = {size, *digest};
    }
  }
  const std::string out = ManifestText(manifest);
  // Nothing is saved until every packet and file has its digest, and an empty text counts as a
  // failure.
  if (out.empty() || !platform::SaveFile(path, reinterpret_cast<const uint8_t*>(out.data()), out.size())) {
    error = FileError("write to manifest", path);
    return false;
  }
  return true;
}

}  // namespace korvalume
