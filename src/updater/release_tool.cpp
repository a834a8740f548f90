// The release tool: hashes the new tree against the old list, packs and lists the packets.
#include "updater/release_tool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/ascii.h"
#include "framework/system.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "updatedata/hashes.h"
#include "updatedata/packet_archive.h"
#include "updater/release_manifest.h"

namespace korvalume {

namespace {

std::string WithSeparator(const std::string& folder) {
  if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder;
  return folder + "/";
}

std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

uint64_t CurrentSize(const std::string& path) {
  const int64_t size = platform::FileSize(path);
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

// The old version file's first two lines, its update number raised, and its name as the
// predecessor; lines are read as a 1024-byte line buffer reads them.
std::string NewHeader(std::FILE* in, const std::string& oldVersion) {
  std::string header;
  char line[1024];
  for (int i = 0; i < 2; ++i) {
    if (std::fgets(line, sizeof line, in) != nullptr) header += line;
  }
  if (std::fgets(line, sizeof line, in) != nullptr) {
    const long long number = std::strtoll(line, nullptr, 10);
    const auto raised = static_cast<int32_t>(static_cast<uint32_t>(number) + 1u);
    header += std::to_string(raised) + "\r\n";
  }
  return header + BaseName(oldVersion) + ".txt.bin\r\n\r\n";
}

// Adds the old list's files that still exist, marking those whose hash changed. False when
// the list has a syntax error (the text is in `error`).
bool ReadOldHashes(const ReleaseOptions& options, const std::string& source, FileHashList& list,
                   std::u16string& error) {
  std::vector<HashListLine> lines;
  const HashListRead read = ReadHashList(options.oldHashes, lines, error);
  if (read == HashListRead::Missing) return true;
  if (read == HashListRead::SyntaxError) return false;
  for (const HashListLine& line : lines) {
    const std::string path = source + line.name;
    const std::optional<Sha256Digest> digest = InstalledFormSha256(path, line.name);
    if (!digest) continue;  // deleted from the new version
    FileHashEntry entry;
    entry.hash = Sha256Text(digest);
    entry.name = line.name;
    entry.changed = entry.hash != line.hash;
    entry.size = CurrentSize(path);
    list.Add(std::move(entry));
  }
  return true;
}

}  // namespace

std::string ReleasePacketName(const ReleaseOptions& options, int installNumber) {
  if (installNumber <= 0) return "patch_" + options.platform + ".gar";
  char number[16];
  std::snprintf(number, sizeof number, "%02i", installNumber);
  return "install_" + options.platform + "_" + number + ".gar";
}

std::string ReleasePacketKey(const ReleaseOptions& options, const std::string& name) {
  std::string key = options.tag + "_";
  if (options.module) key += *options.module + "_";
  return key + name;
}

uint32_t WriteReleasePacket(const ReleaseOptions& options, const std::string& name,
                            const std::vector<FileHashEntry>& files, std::u16string& error) {
  const std::string target = WithSeparator(options.target);
  const std::string key = ReleasePacketKey(options, name);
  std::vector<ArchiveFile> archiveFiles;
  for (const FileHashEntry& file : files) archiveFiles.push_back({file.name, file.size});
  const uint64_t written =
      WriteArchive(archiveFiles, WithSeparator(options.source), key, target + key, target + key, error);
  return static_cast<uint32_t>(std::min<uint64_t>(written, UINT32_MAX));
}

std::string ReleaseVersionEntry(const ReleaseOptions& options, const std::string& name, uint32_t size,
                                const std::string& kind, const std::vector<FileHashEntry>& files) {
  DigestAccumulator accumulator{};
  for (const FileHashEntry& file : files) AddHexDigest(accumulator, file.hash);
  std::string text = Sha256Text(accumulator) + " " + options.url + "/" + ReleasePacketKey(options, name) +
                     " " + std::to_string(size) + " " + kind + "\r\n";
  for (const FileHashEntry& file : files) text += file.name + "\r\n";
  return text + "\r\n";
}

bool BuildRelease(const ReleaseOptions& options, std::u16string& error, std::u16string& versionReport) {
  error.clear();
  versionReport.clear();
  const std::string source = WithSeparator(options.source);

  FileHashList list;
  if (!ReadOldHashes(options, source, list, error)) return false;
  HashTree(source, list);

  if (!WriteHashList(options.newHashes, list)) {
    error = u"File Error: Could not write to new_hashes '" + WidenName(options.newHashes) + u"'";
    return false;
  }

  // Opened first, so that a version file that cannot be written stops the tool before any
  // packet is built; it takes its content only once every packet is listed.
  platform::FileSaver version(options.newVersion);
  if (!version) {
    error = u"File Error: Could not write to new_version '" + WidenName(options.newVersion) + u"'";
    return false;
  }
  std::string text;
  {
    FilePointer old(platform::OpenReadStream(options.oldVersion));
    if (!old) {
      error = u"File Error: Could not read old_version '" + WidenName(options.oldVersion) + u"'";
      return false;
    }
    text = NewHeader(old.get(), options.oldVersion);
  }

  // Each packet is written and listed, even when building it failed (then with size 0).
  auto closePacket = [&](const std::string& name, const std::vector<FileHashEntry>& files, const char* kind) {
    std::u16string packetError;
    const uint32_t size = WriteReleasePacket(options, name, files, packetError);
    if (size == 0) error = packetError;
    text += ReleaseVersionEntry(options, name, size, kind, files);
    return size != 0;
  };

  std::vector<FileHashEntry> changed;
  for (const FileHashEntry& entry : list.Entries()) {
    if (entry.changed) changed.push_back(entry);
  }
  if (closePacket(ReleasePacketName(options), changed, "patch")) {
    std::vector<FileHashEntry> packet;
    uint64_t total = 0;
    int number = 0;
    bool failed = false;
    for (const FileHashEntry& entry : list.Entries()) {
      if (entry.changed) continue;
      FileHashEntry current = entry;
      current.size = CurrentSize(source + entry.name);
      total += current.size;
      packet.push_back(std::move(current));
      if (total >= kInstallPacketBytes) {
        failed = !closePacket(ReleasePacketName(options, ++number), packet, "install");
        packet.clear();
        total = 0;
        if (failed) break;
      }
    }
    if (!failed && !packet.empty()) closePacket(ReleasePacketName(options, ++number), packet, "install");
  }

  const bool saved = version.Write(text.data(), text.size()) && version.Commit();
  if (!saved && error.empty()) {
    error = u"File Error: Could not write to new_version '" + WidenName(options.newVersion) + u"'";
  }
  const std::string md5 = FileMd5Text(options.newVersion);
  versionReport = u"versionhash " + WidenName(options.newVersion) + u" " + WidenName(md5) + u"\n";
  if (error.empty()) WriteReleaseManifest(options, list, text, error);
  return error.empty();
}

}  // namespace korvalume
