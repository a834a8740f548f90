// The release tool: hashes the new tree against the old list, packs and lists the packets.
#include "updater/release_tool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "framework/ascii.h"
#include "framework/system.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/workers.h"
#include "updatedata/hashes.h"
#include "updatedata/manifest.h"
#include "updatedata/packet_archive.h"
#include "updatedata/version_file.h"
#include "updater/release_manifest.h"

namespace korvalume {

namespace {

// An empty folder stays empty, so the names joined to it stay relative to the working directory;
// adding a "/" would turn them into paths from the root.
std::string WithSeparator(const std::string& folder) {
  if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder;
  return folder + "/";
}

// Cuts after the last separator of either kind, so "out/old\v7" gives "v7"; a path without one is
// returned whole.
std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A negative size becomes 0. Cast directly, -1 would turn into 18446744073709551615 and upset the
// running total that decides when an install packet closes.
uint64_t CurrentSize(const std::string& path) {
  const int64_t size = platform::FileSize(path);
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

// Bytes below 0x20 and 0x7F as "\xNN", so that a refused name cannot break the log line that
// reports it.
std::u16string PrintableName(const std::string& name) {
  std::string text;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      text += c;
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    text += escaped;
  }
  return WidenName(text);
}

std::vector<ArchiveFile> ArchiveFilesOf(const std::vector<FileHashEntry>& files) {
  std::vector<ArchiveFile> archiveFiles;
  archiveFiles.reserve(files.size());
  for (const FileHashEntry& file : files) archiveFiles.push_back({file.name, file.size});
  return archiveFiles;
}

std::u16string SpecialFileError(const std::string& path) {
  return u"File Error: '" + WidenName(path) + u"' is a pipe, socket or device, which no release can carry";
}

std::u16string OutsideTreeError(const std::string& path, const std::string& source) {
  return u"File Error: '" + WidenName(path) + u"' is no file inside source '" + WidenName(source) + u"'";
}

// The new version file's header from the old one's first three lines, as a 1024-byte line
// buffer reads them: the first two copied, the update number raised, the old file's name as
// the predecessor. Each line must be whole and end in CR LF, and the three must be a header the
// updater's parser reads: the first two lines are copied unchanged into the new version file,
// so anything less would publish a version file no updater can read.
bool ReadOldHeader(const std::string& oldVersion, std::string& header, std::u16string& error) {
  FilePointer in(platform::OpenReadStream(oldVersion));
  if (!in) {
    error = u"File Error: Could not read old_version '" + WidenName(oldVersion) + u"'";
    return false;
  }
  const std::u16string notVersionFile =
      u"File Error: old_version '" + WidenName(oldVersion) + u"' is no version file: ";
  std::string lines[3];
  std::string text;
  char line[1024];
  for (int i = 0; i < 3 && std::fgets(line, sizeof line, in.get()) != nullptr; ++i) {
    lines[i] = line;
    // A CR before the end would make the parser see another line than the one copied.
    if (!lines[i].ends_with("\r\n") || lines[i].find('\r') != lines[i].size() - 2) {
      error = notVersionFile + u"line " + WidenBytes(std::to_string(i)) + u" is no line of at most " +
              WidenBytes(std::to_string(sizeof line - 1)) + u" bytes ending in CR LF";
      return false;
    }
    text += lines[i];
  }
  VersionFile parsed(text);
  for (int i = 0; i < 3 && !parsed.ParseLine(); ++i) {
  }
  if (parsed.HasError()) {
    error = notVersionFile + WidenBytes(Describe(parsed.error));
    return false;
  }
  const long long number = std::strtoll(lines[2].c_str(), nullptr, 10);
  if (number >= INT32_MAX) {
    error = notVersionFile + u"update number " + WidenBytes(std::to_string(number)) + u" cannot be raised";
    return false;
  }
  header =
      lines[0] + lines[1] + std::to_string(number + 1) + "\r\n" + BaseName(oldVersion) + ".txt.bin\r\n\r\n";
  return true;
}

// Adds the old list's files that still exist, marking those whose hash changed. False when
// the list has a syntax error or names a file the release must not take (the text is in `error`).
bool ReadOldHashes(const ReleaseOptions& options, const std::string& source, FileHashList& list,
                   std::u16string& error) {
  std::vector<HashListLine> lines;
  const HashListRead read = ReadHashList(options.oldHashes, lines, error);
  if (read == HashListRead::Missing) return true;
  if (read == HashListRead::SyntaxError) return false;
  const std::string resolvedSource = platform::ResolvedPath(source);
  std::vector<InstalledFormFile> files;
  files.reserve(lines.size());
  for (const HashListLine& line : lines) files.push_back({source + line.name, line.name});
  const std::vector<InstalledFormDigest> digests = InstalledFormSha256s(files, options.threads);
  for (size_t i = 0; i < lines.size(); ++i) {
    const HashListLine& line = lines[i];
    const std::string& path = files[i].path;
    LogInstalledFormHashing(digests[i], path);
    const std::optional<Sha256Digest>& digest = digests[i].digest;
    // Something there that is neither file nor folder would otherwise count as deleted.
    if (!digest && platform::FileSize(path) >= 0 && !platform::FileExists(path) &&
        !platform::FolderExists(path)) {
      error = SpecialFileError(path);
      return false;
    }
    if (!digest) continue;  // deleted from the new version
    // The tree walk checks what it meets; a name from the old list may lead elsewhere.
    if (HasControlCharacter(line.name)) {
      error = u"File Error: control character in the name '" + PrintableName(path) + u"'";
      return false;
    }
    if (!IsFileInsideTree(resolvedSource, path)) {
      error = OutsideTreeError(path, source);
      return false;
    }
    FileHashEntry entry;
    entry.hash = Sha256Text(digest);
    entry.name = line.name;
    entry.changed = entry.hash != line.hash;
    entry.size = CurrentSize(path);
    list.Add(std::move(entry));
  }
  return true;
}

std::u16string TreeError(const TreeWalk& walk, const std::string& source) {
  const std::string path = walk.name.empty() ? source : source + walk.name;
  switch (walk.fault) {
    case TreeFault::None:
      break;
    case TreeFault::NotListed:
      return u"File Error: could not list folder '" + WidenName(path) + u"'";
    case TreeFault::ControlCharacter:
      return u"File Error: control character in the name '" + PrintableName(path) + u"'";
    case TreeFault::FolderLink:
      return u"File Error: link to a folder '" + WidenName(path) + u"' (links to folders are not followed)";
    case TreeFault::OutsideTree:
      return OutsideTreeError(path, source);
    case TreeFault::SpecialFile:
      return SpecialFileError(path);
  }
  return {};
}

// One packet of a release, in the order the version file lists them.
struct PlannedPacket {
  std::string name;
  const char* kind = "patch";
  std::vector<FileHashEntry> files;
};

// What a release publishes, gathered and checked before its first file is written, so that a
// refused release leaves no hash list, packet or version file behind.
struct ReleasePlan {
  FileHashList list;                   // the old list's files first, then those only the tree has
  std::string header;                  // the new version file's lines before its packets
  std::vector<PlannedPacket> packets;  // the patch packet first, then the install packets
};

// The patch packet of the changed files, then install packets of the others, each closed once
// it reaches kInstallPacketBytes; the sizes are taken from the files now.
std::vector<PlannedPacket> PlanPackets(const ReleaseOptions& options, const std::string& source,
                                       const FileHashList& list) {
  std::vector<PlannedPacket> packets(1, PlannedPacket{ReleasePacketName(options), "patch", {}});
  uint64_t total = 0;
  for (const FileHashEntry& entry : list.Entries()) {
    if (entry.changed) {
      packets.front().files.push_back(entry);
      continue;
    }
    if (packets.size() == 1 || total >= kInstallPacketBytes) {
      packets.push_back({ReleasePacketName(options, static_cast<int>(packets.size())), "install", {}});
      total = 0;
    }
    FileHashEntry current = entry;
    current.size = CurrentSize(source + entry.name);
    total += current.size;
    packets.back().files.push_back(std::move(current));
  }
  return packets;
}

// A packet's unpacked size is written in 32 bits: one that would pass it is refused, naming the
// file that takes it past, before anything is written rather than as a failed packet halfway.
bool PacketsFitTheFormat(const ReleaseOptions& options, const std::string& source,
                         const std::vector<PlannedPacket>& packets, std::u16string& error) {
  for (const PlannedPacket& packet : packets) {
    uint64_t size = ArchiveContentSize({});
    for (const FileHashEntry& file : packet.files) {
      size += ArchiveContentSize({{file.name, file.size}}) - ArchiveContentSize({});
      if (size <= kMaxArchiveContent) continue;
      error = u"File Error: '" + WidenName(source + file.name) + u"' takes packet '" +
              WidenName(ReleasePacketKey(options, packet.name)) +
              u"' past 4294967295 bytes unpacked, the most a packet can hold";
      return false;
    }
  }
  return true;
}

// Every option value ends up in a line of the version file, the hash list or the log, or in a
// file name: a line break in one would cut or add lines there.
bool OptionsArePrintable(const ReleaseOptions& options, std::u16string& error) {
  const std::pair<const char*, const std::string*> values[] = {
      {"old_version", &options.oldVersion},
      {"old_hashes", &options.oldHashes},
      {"new_version", &options.newVersion},
      {"new_hashes", &options.newHashes},
      {"source", &options.source},
      {"target", &options.target},
      {"tag", &options.tag},
      {"url", &options.url},
      {"platform", &options.platform},
  };
  for (const auto& [name, value] : values) {
    if (!HasControlCharacter(*value)) continue;
    error = u"Syntax Error: control character in the value of option '" + WidenBytes(name) + u"': '" +
            PrintableName(*value) + u"'";
    return false;
  }
  if (options.module && HasControlCharacter(*options.module)) {
    error = u"Syntax Error: control character in the value of option 'module': '" +
            PrintableName(*options.module) + u"'";
    return false;
  }
  return true;
}

bool PlanRelease(const ReleaseOptions& options, ReleasePlan& plan, std::u16string& error) {
  if (!OptionsArePrintable(options, error)) return false;
  const std::string source = WithSeparator(options.source);
  if (!platform::FolderExists(options.source)) {
    error = u"File Error: source '" + WidenName(options.source) + u"' is no folder";
    return false;
  }
  if (!ReadOldHeader(options.oldVersion, plan.header, error)) return false;
  if (!ReadOldHashes(options, source, plan.list, error)) return false;
  error = TreeError(HashTree(source, plan.list, options.threads), source);
  if (!error.empty()) return false;
  plan.packets = PlanPackets(options, source, plan.list);
  return PacketsFitTheFormat(options, source, plan.packets, error);
}

bool WriteRelease(const ReleaseOptions& options, const ReleasePlan& plan, std::u16string& error,
                  std::u16string& versionReport, ReleaseSummary& summary) {
  const std::string source = WithSeparator(options.source);
  if (!WriteHashList(options.newHashes, plan.list)) {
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
  std::string text = plan.header;
  const std::vector<PlannedPacket>& packets = plan.packets;

  // Built on every thread, a few packets ahead of the one put in place next, each streamed to
  // its temporary file, so a worker holds a few pieces and the compressor's state whatever the
  // files' sizes. Put in place and listed one after another in list order, so the packets in
  // place and the version file are the same as one thread's. Each packet is listed even when
  // building it failed (then with size 0), and the first failure ends the release there.
  const unsigned threads = platform::WorkerCount(options.threads);
  const std::string target = WithSeparator(options.target);
  struct Built {
    BuiltArchive archive;
    std::u16string error;
    bool ok = false;
    std::atomic<bool> done{false};
  };
  std::vector<Built> built(packets.size());
  // The patch packet may hold the whole game: its blocks are compressed on every thread as well,
  // into the one stream that one thread makes.
  auto build = [&](size_t i) {
    const std::string key = ReleasePacketKey(options, packets[i].name);
    built[i].ok = BuildArchive(ArchiveFilesOf(packets[i].files), source, key, target + key, target + key,
                               built[i].archive, built[i].error, i == 0 ? threads : 1);
    built[i].done.store(true, std::memory_order_release);
  };
  std::optional<platform::WorkerPool> pool;
  if (threads > 1) pool.emplace(threads);
  const size_t ahead = pool && pool->Threads() > 0 ? size_t{2} * pool->Threads() : 1;
  size_t posted = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    for (; posted < packets.size() && posted < i + ahead; ++posted) {
      if (pool && pool->Threads() > 0) {
        pool->Post([&build, posted] { build(posted); });
      } else {
        build(posted);
      }
    }
    if (pool) pool->WaitUntil([&] { return built[i].done.load(std::memory_order_acquire); });
    const std::string key = ReleasePacketKey(options, packets[i].name);
    uint64_t written = 0;
    if (built[i].ok) written = SaveArchive(built[i].archive, target + key, built[i].error);
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(written, UINT32_MAX));
    text += ReleaseVersionEntry(options, packets[i].name, size, packets[i].kind, packets[i].files);
    if (size > 0) {
      ++summary.packets;
      summary.bytes += written;
    }
    if (size == 0) {
      error = built[i].error;
      break;
    }
  }
  // The packets still being built after a failure are waited for and dropped with their
  // temporary files.
  if (pool) pool->Wait();
  built.clear();

  const bool saved = version.Write(text.data(), text.size()) && version.Commit();
  if (!saved && error.empty()) {
    error = u"File Error: Could not write to new_version '" + WidenName(options.newVersion) + u"'";
  }
  const std::string md5 = FileMd5Text(options.newVersion);
  versionReport = u"versionhash " + WidenName(options.newVersion) + u" " + WidenName(md5) + u"\n";
  if (error.empty()) WriteReleaseManifest(options, plan.list, text, error);
  return error.empty();
}

}  // namespace

// With platform "win", number 0 gives "patch_win.gar", 3 gives "install_win_03.gar" and 120 gives
// "install_win_120.gar", since the width is only a minimum.
std::string ReleasePacketName(const ReleaseOptions& options, int installNumber) {
  if (installNumber <= 0) return "patch_" + options.platform + ".gar";
  char number[16];
  std::snprintf(number, sizeof number, "%02i", installNumber);
  return "install_" + options.platform + "_" + number + ".gar";
}

// Tag "v2", module "hd" and name "patch_win.gar" give "v2_hd_patch_win.gar"; without a module it
// is "v2_patch_win.gar".
std::string ReleasePacketKey(const ReleaseOptions& options, const std::string& name) {
  std::string key = options.tag + "_";
  if (options.module) key += *options.module + "_";
  return key + name;
}

uint32_t WriteReleasePacket(const ReleaseOptions& options, const std::string& name,
                            const std::vector<FileHashEntry>& files, std::u16string& error) {
  const std::string target = WithSeparator(options.target);
  const std::string key = ReleasePacketKey(options, name);
  const uint64_t written = WriteArchive(ArchiveFilesOf(files), WithSeparator(options.source), key,
                                        target + key, target + key, error);
  return static_cast<uint32_t>(std::min<uint64_t>(written, UINT32_MAX));
}

std::string ReleaseVersionEntry(const ReleaseOptions& options, const std::string& name, uint32_t size,
                                const std::string& kind, const std::vector<FileHashEntry>& files) {
  DigestAccumulator accumulator{};
  // XOR does not depend on order, so the same files listed differently give the same packet hash.
  for (const FileHashEntry& file : files) AddHexDigest(accumulator, file.hash);
  std::string text = Sha256Text(accumulator) + " " + options.url + "/" + ReleasePacketKey(options, name) +
                     " " + std::to_string(size) + " " + kind + "\r\n";
  for (const FileHashEntry& file : files) text += file.name + "\r\n";
  return text + "\r\n";
}

bool BuildRelease(const ReleaseOptions& options, std::u16string& error, std::u16string& versionReport,
                  ReleaseSummary* summary) {
  error.clear();
  versionReport.clear();
  ReleasePlan plan;
  ReleaseSummary written;
  const bool built =
      PlanRelease(options, plan, error) && WriteRelease(options, plan, error, versionReport, written);
  if (summary != nullptr) *summary = written;
  return built;
}

std::string ReleaseSummaryLine(const ReleaseOptions& options, const ReleaseSummary& summary) {
  return "release: " + std::to_string(summary.packets) + (summary.packets == 1 ? " packet, " : " packets, ") +
         std::to_string(summary.bytes) + " bytes in " + options.target + " (" + options.newVersion + ", " +
         ManifestFileFor(options.newVersion) + ", " + options.newHashes + ")";
}

}  // namespace korvalume
