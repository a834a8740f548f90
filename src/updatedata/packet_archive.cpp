// Unpacking downloaded packet archives after their hash check, and writing new ones.
#include "updatedata/packet_archive.h"

#include <bzlib.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "framework/ascii.h"
#include "framework/log.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "updatedata/hashes.h"
#include "updatedata/installed_file.h"
#include "updatedata/packed_blob.h"
#include "updatedata/scramble.h"
#include "updatedata/version_file.h"

namespace korvalume {

namespace {

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct TableEntry {
  std::string name;  // copied: a file's data may overlap the table it is listed in
  size_t start = 0;
  size_t end = 0;
};

// Walks the table up to the first file's data; false for any entry that does not lie within
// the content or whose data range is not inside it.
bool ReadTable(const uint8_t* content, size_t size, std::vector<TableEntry>& out) {
  size_t pos = 0;
  size_t firstOffset = SIZE_MAX;
  while (pos < firstOffset) {
    if (size < 4 || pos > size - 4) return false;
    const uint32_t offset = ReadU32(content + pos);
    if (offset == 0) break;
    if (out.empty()) firstOffset = offset;
    const size_t nameStart = pos + 4;
    const void* nul = nameStart < size ? std::memchr(content + nameStart, 0, size - nameStart) : nullptr;
    if (nul == nullptr) return false;
    const size_t next = static_cast<size_t>(static_cast<const uint8_t*>(nul) - content) + 1;
    if (size < 4 || next > size - 4) return false;
    const uint32_t nextOffset = ReadU32(content + next);
    const size_t end = nextOffset == 0 ? size : nextOffset;
    if (offset > size || end > size || end < offset) return false;
    TableEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(content + nameStart), next - 1 - nameStart);
    entry.start = offset;
    entry.end = end;
    out.push_back(std::move(entry));
    pos = next;
  }
  return true;
}

std::string NormalizedKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return key;
}

// SHA-256 of a file's data as SaveFile will leave it on disk, scrambled piece by piece so the
// content is not copied whole.
Sha256Digest InstalledDigest(const uint8_t* data, size_t size, std::string_view name) {
  const std::string key = NormalizedKey(name);
  if (!IsScrambledName(key)) return BufferSha256(data, size);
  platform::Digest digest(platform::DigestKind::Sha256);
  ScrambleStream stream(key);
  constexpr size_t kPiece = 1 << 16;
  auto piece = std::make_unique_for_overwrite<uint8_t[]>(kPiece);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(kPiece, size - done);
    stream.Apply(data + done, piece.get(), n);
    digest.Update(piece.get(), n);
    done += n;
  }
  Sha256Digest out{};
  digest.Finish(out.data());
  return out;
}

bool PacketHashMatches(const uint8_t* content, const std::vector<TableEntry>& table,
                       const PacketEntry& packet, const std::string& baseDir) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < table.size(); ++i) last[table[i].name] = i;
  // A listed file the packet does not carry counts as it lies on disk.
  const DigestAccumulator combined = CombineDigests(packet.files, [&](const std::string& name) {
    if (auto it = last.find(name); it != last.end()) {
      const TableEntry& entry = table[it->second];
      return std::optional<Sha256Digest>(
          InstalledDigest(content + entry.start, entry.end - entry.start, entry.name));
    }
    return FileSha256(JoinDataPath(baseDir, name));
  });
  return Sha256Text(combined) == packet.hash;
}

}  // namespace

ArchiveError UnpackArchive(const uint8_t* bytes, size_t length, const PacketEntry* packet,
                           const std::string& baseDir) {
  LogInfo("save");
  if (bytes == nullptr || length < 7 || std::memcmp(bytes + 4, "BZh", 3) != 0) {
    return {ArchiveFailure::BadMagic};
  }
  std::unique_ptr<uint8_t[]> content;
  // A declared length above the real one is no fault; only the bytes the stream produced are
  // content.
  size_t size = 0;
  const int code = DecompressUpTo(bytes + 4, length - 4, ReadU32(bytes), content, size);
  if (code != BZ_OK) return {ArchiveFailure::Decompression, code};

  std::vector<TableEntry> table;
  if (!ReadTable(content.get(), size, table)) return {ArchiveFailure::BadHeader};
  for (const TableEntry& entry : table) {
    if (IsUnsafeName(entry.name)) {
      LogError("unsafe file name %s", entry.name.c_str());
      return {ArchiveFailure::BadHeader};
    }
  }

  std::unordered_set<std::string_view> listed;
  if (packet != nullptr) {
    LogInfo("check paket hash ...");
    if (!PacketHashMatches(content.get(), table, *packet, baseDir)) {
      LogInfo("check paket hash ... failed.");
      return {ArchiveFailure::WrongHash};
    }
    listed.insert(packet->files.begin(), packet->files.end());
  }

  for (const TableEntry& entry : table) {
    if (packet != nullptr && !listed.contains(entry.name)) {
      LogInfo("skip %s", entry.name.c_str());
      continue;
    }
    const std::string outputPath = baseDir.empty() ? std::string() : JoinDataPath(baseDir, entry.name);
    if (!SaveFile(content.get() + entry.start, entry.end - entry.start, entry.name, outputPath)) {
      return {ArchiveFailure::FileNotWritten, 0, entry.name};
    }
  }
  return {};
}

ArchiveError InstallPacket(std::vector<uint8_t>& bytes, std::string_view key, const PacketEntry* packet,
                           const std::string& baseDir) {
  // Descrambled where it lies: a packet can be hundreds of megabytes.
  Scramble(key, bytes);
  return UnpackArchive(bytes.data(), bytes.size(), packet, baseDir);
}

namespace {

enum class AppendResult { Ok, NotOpened, ReadFailed, NoRoom };

// Appends the whole file to the content, read straight into it; the room was reserved from the
// listed sizes, and the content may not outgrow the 32-bit length.
AppendResult AppendFile(const std::string& path, std::vector<uint8_t>& content) {
  const size_t room = content.size() < UINT32_MAX ? UINT32_MAX - content.size() : 0;
  switch (platform::ReadWholeFile(path, content, room)) {
    case platform::LoadResult::Loaded:
      return AppendResult::Ok;
    case platform::LoadResult::NotOpened:
      return AppendResult::NotOpened;
    case platform::LoadResult::NotRead:
      return AppendResult::ReadFailed;
    case platform::LoadResult::TooLarge:
      break;
  }
  return AppendResult::NoRoom;
}

}  // namespace

uint64_t WriteArchive(const std::vector<ArchiveFile>& files, const std::string& sourceDir,
                      const std::string& key, const std::string& targetPath, const std::string& displayName,
                      std::u16string& error) {
  const std::u16string display = WidenName(displayName);
  uint64_t tableSize = 5;
  uint64_t total = 0;
  for (const ArchiveFile& file : files) {
    if (file.name.size() > kMaxArchiveName) {
      error = u"File Error: file name longer than 122 characters '" + WidenName(file.name) +
              u"' in archive '" + display + u"'";
      return 0;
    }
    tableSize += file.name.size() + 5;
    total += file.size;
  }
  if (tableSize + total > UINT32_MAX) {
    error = u"File Error: content of archive '" + display + u"' is larger than 4 GiB";
    return 0;
  }

  std::vector<uint8_t> content;
  try {
    content.reserve(static_cast<size_t>(tableSize + total));
  } catch (const std::exception&) {
    // Grows as the files are read; a real shortage shows as a copy failure there.
  }
  std::vector<size_t> offsetAt;
  for (const ArchiveFile& file : files) {
    offsetAt.push_back(content.size());
    content.insert(content.end(), 4, 0);
    content.insert(content.end(), file.name.begin(), file.name.end());
    content.push_back(0);
  }
  content.insert(content.end(), 5, 0);

  // Offsets come from the bytes actually read, so a file that changed since it was listed
  // still gives a consistent table.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string path = sourceDir + files[i].name;
    const size_t start = content.size();
    switch (AppendFile(path, content)) {
      case AppendResult::Ok:
        break;
      case AppendResult::NotOpened:
        error = u"File Error: could not open file '" + WidenName(path) + u"'";
        return 0;
      case AppendResult::ReadFailed:
        error = u"File Error: could not read from file '" + WidenName(path) + u"'";
        return 0;
      case AppendResult::NoRoom:
        error = u"File Error: could not copy file '" + WidenName(path) + u"' to archive '" + display + u"'";
        return 0;
    }
    if (content.size() > UINT32_MAX) {
      error = u"File Error: content of archive '" + display + u"' is larger than 4 GiB";
      return 0;
    }
    PutU32(content.data() + offsetAt[i], static_cast<uint32_t>(start));
  }

  const size_t size = content.size();
  std::vector<uint8_t> archive(4);
  PutU32(archive.data(), static_cast<uint32_t>(size));
  const int code = CompressBuffer(content.data(), size, size + size / 100 + 600, archive);
  if (code != BZ_OK) {
    error = u"File Error: could not compress file '" + display + u"'\ncompression error " +
            WidenName(std::to_string(code));
    return 0;
  }
  content = {};
  Scramble(key, archive);

  // A packet cut short by a full disk is listed as failed, not published with the size of its
  // remains.
  if (!platform::SaveFile(targetPath, archive.data(), archive.size())) {
    error = u"File Error: could not write scrambled file '" + WidenName(targetPath) + u"'";
    return 0;
  }
  return archive.size();
}

}  // namespace korvalume
