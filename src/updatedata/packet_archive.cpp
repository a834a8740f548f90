// Unpacking downloaded packet archives after their hash check, and writing new ones.
#include "updatedata/packet_archive.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "framework/ascii.h"
#include "framework/log.h"
#include "framework/system.h"
#include "platform/digest.h"
#include "platform/file_stream.h"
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

// Decoded bytes handed on per step.
constexpr size_t kPiece = size_t{1} << 20;
// The most decoded bytes a table may take: room for 250 000 entries of the longest name, far
// beyond a game of 100 000 files, so a forged first offset cannot claim gigabytes.
constexpr size_t kMaxTable = size_t{32} << 20;
// The end of the last file: wherever the stream ends.
constexpr uint64_t kToEnd = UINT64_MAX;

struct TableEntry {
  std::string name;  // copied: a file's data may overlap the table it is listed in
  uint64_t start = 0;
  uint64_t end = 0;  // kToEnd for the last file
};

enum class TableRead { Complete, NeedMore, Bad };

// Walks the table up to the first file's data over the `size` bytes decoded so far. An entry
// reaching past them needs more unless the stream has `ended`. A range beyond the declared
// `limit`, or ending before it starts, is bad at once; against the content's real size the
// ranges are checked once the stream is over.
TableRead ReadTable(const uint8_t* content, size_t size, bool ended, uint64_t limit,
                    std::vector<TableEntry>& out) {
  out.clear();
  const TableRead shortOfBytes = ended ? TableRead::Bad : TableRead::NeedMore;
  size_t pos = 0;
  uint64_t firstOffset = UINT64_MAX;
  while (pos < firstOffset) {
    if (size < 4 || pos > size - 4) return shortOfBytes;
    const uint32_t offset = ReadU32(content + pos);
    if (offset == 0) break;
    if (out.empty()) firstOffset = offset;
    const size_t nameStart = pos + 4;
    const void* nul = nameStart < size ? std::memchr(content + nameStart, 0, size - nameStart) : nullptr;
    if (nul == nullptr) return shortOfBytes;
    const size_t next = static_cast<size_t>(static_cast<const uint8_t*>(nul) - content) + 1;
    if (next > size - 4) return shortOfBytes;
    const uint32_t nextOffset = ReadU32(content + next);
    const uint64_t end = nextOffset == 0 ? kToEnd : nextOffset;
    if (offset > limit || (end != kToEnd && (end > limit || end < offset))) return TableRead::Bad;
    TableEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(content + nameStart), next - 1 - nameStart);
    entry.start = offset;
    entry.end = end;
    out.push_back(std::move(entry));
    pos = next;
  }
  return TableRead::Complete;
}

std::string NormalizedKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return key;
}

ArchiveError StageError(StageFailure failure, const std::string& name) {
  return {failure == StageFailure::NoSpace ? ArchiveFailure::NoSpace : ArchiveFailure::FileNotWritten, 0,
          name};
}

// One table entry whose data is needed: written to its staged file, hashed in its installed
// form for the packet check, or both.
struct Sink {
  size_t entry = 0;
  size_t file = SIZE_MAX;  // index among the staged files; SIZE_MAX when only hashed
  std::unique_ptr<platform::Digest> digest;
  std::optional<ScrambleStream> scramble;
  uint8_t carry[4] = {};  // scrambling goes by groups of four bytes across pieces
  size_t carried = 0;
  Sha256Digest installed{};
};

// Hands the decoded content on to the sinks whose ranges it covers, in order of position.
class ContentRouter {
 public:
  ContentRouter(const std::vector<TableEntry>& table, std::vector<Sink>& sinks, StagedFiles& stage)
      : table_(table),
        sinks_(sinks),
        stage_(stage),
        scratch_(std::make_unique_for_overwrite<uint8_t[]>(kPiece)) {
    for (size_t i = 0; i < sinks_.size(); ++i) byStart_.push_back(i);
    std::stable_sort(byStart_.begin(), byStart_.end(),
                     [&](size_t a, size_t b) { return Range(a).start < Range(b).start; });
  }

  // The content bytes from `position` on.
  ArchiveError Feed(const uint8_t* data, uint64_t position, size_t size) {
    const uint64_t stop = position + size;
    while (next_ < byStart_.size() && Range(byStart_[next_]).start < stop)
      active_.push_back(byStart_[next_++]);
    for (size_t i = 0; i < active_.size();) {
      const TableEntry& range = Range(active_[i]);
      const uint64_t from = std::max(range.start, position);
      const uint64_t to = std::min(range.end, stop);
      if (from < to) {
        if (ArchiveError error =
                Take(sinks_[active_[i]], data + (from - position), static_cast<size_t>(to - from));
            error.Failed()) {
          return error;
        }
      }
      if (range.end > stop) {
        ++i;
        continue;
      }
      if (ArchiveError error = Finish(sinks_[active_[i]]); error.Failed()) return error;
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return {};
  }

  // Completes the sinks still open once the stream is over and every range checked.
  ArchiveError FinishAll() {
    while (next_ < byStart_.size()) active_.push_back(byStart_[next_++]);
    for (size_t sink : active_) {
      if (ArchiveError error = Finish(sinks_[sink]); error.Failed()) return error;
    }
    active_.clear();
    return {};
  }

 private:
  const TableEntry& Range(size_t sink) const { return table_[sinks_[sink].entry]; }

  ArchiveError Emit(Sink& sink, const uint8_t* data, size_t size) {
    if (sink.digest) sink.digest->Update(data, size);
    if (sink.file == SIZE_MAX) return {};
    if (const StageFailure failure = stage_.Write(sink.file, data, size); failure != StageFailure::None) {
      return StageError(failure, table_[sink.entry].name);
    }
    return {};
  }

  ArchiveError Take(Sink& sink, const uint8_t* data, size_t size) {
    if (!sink.scramble) return Emit(sink, data, size);
    if (sink.carried > 0) {
      const size_t n = std::min(size, 4 - sink.carried);
      std::copy_n(data, n, sink.carry + sink.carried);
      sink.carried += n;
      data += n;
      size -= n;
      if (sink.carried < 4) return {};
      sink.carried = 0;
      sink.scramble->Apply(sink.carry, scratch_.get(), 4);
      if (ArchiveError error = Emit(sink, scratch_.get(), 4); error.Failed()) return error;
    }
    const size_t whole = size & ~size_t{3};
    for (size_t done = 0; done < whole;) {
      const size_t n = std::min(kPiece, whole - done);
      sink.scramble->Apply(data + done, scratch_.get(), n);
      if (ArchiveError error = Emit(sink, scratch_.get(), n); error.Failed()) return error;
      done += n;
    }
    sink.carried = size - whole;
    std::copy_n(data + whole, sink.carried, sink.carry);
    return {};
  }

  ArchiveError Finish(Sink& sink) {
    if (sink.carried > 0) {
      sink.scramble->Apply(sink.carry, scratch_.get(), sink.carried);
      if (ArchiveError error = Emit(sink, scratch_.get(), sink.carried); error.Failed()) return error;
      sink.carried = 0;
    }
    if (sink.digest) sink.digest->Finish(sink.installed.data());
    if (sink.file == SIZE_MAX) return {};
    if (const StageFailure failure = stage_.Seal(sink.file); failure != StageFailure::None) {
      return StageError(failure, table_[sink.entry].name);
    }
    return {};
  }

  const std::vector<TableEntry>& table_;
  std::vector<Sink>& sinks_;
  StagedFiles& stage_;
  std::unique_ptr<uint8_t[]> scratch_;
  std::vector<size_t> byStart_;
  size_t next_ = 0;
  std::vector<size_t> active_;
};

// Decodes until the table is complete; `head` keeps every byte decoded so far, since the
// first file's data may begin inside it.
ArchiveError ReadStreamedTable(Bzip2Reader& reader, uint64_t limit, std::vector<uint8_t>& head,
                               std::vector<TableEntry>& table) {
  size_t filled = 0;
  for (;;) {
    switch (ReadTable(head.data(), filled, reader.Done(), limit, table)) {
      case TableRead::Complete:
        head.resize(filled);
        return {};
      case TableRead::Bad:
        return {ArchiveFailure::BadHeader};
      case TableRead::NeedMore:
        break;
    }
    if (filled >= kMaxTable) return {ArchiveFailure::BadHeader};
    head.resize(std::min(kMaxTable, std::max<size_t>(size_t{1} << 16, filled * 2)));
    while (filled < head.size() && !reader.Done())
      filled += reader.Read(head.data() + filled, head.size() - filled);
    if (reader.Done() && reader.Code() != BZ_OK) return {ArchiveFailure::Decompression, reader.Code()};
  }
}

}  // namespace

StagedPacket StagePacket(const uint8_t* bytes, size_t length, const PacketEntry* packet,
                         const std::string& baseDir, unsigned journalSlot, LogLines& log,
                         const std::function<void(size_t)>& bytesDone) {
  log.Info("save");
  if (bytes == nullptr || length < 7 || std::memcmp(bytes + 4, "BZh", 3) != 0) {
    return ArchiveError{ArchiveFailure::BadMagic};
  }
  // A declared length above the real one is no fault; only the bytes the stream produces are
  // content.
  const uint64_t limit = ReadU32(bytes);
  Bzip2Reader::InputDone inputDone;
  if (bytesDone) inputDone = [&bytesDone](size_t consumed) { bytesDone(consumed + 4); };
  Bzip2Reader reader(bytes + 4, length - 4, limit, std::move(inputDone));
  std::vector<uint8_t> head;
  std::vector<TableEntry> table;
  if (ArchiveError error = ReadStreamedTable(reader, limit, head, table); error.Failed()) return error;
  for (const TableEntry& entry : table) {
    if (IsUnsafeName(entry.name)) {
      log.Error("unsafe file name %s", entry.name.c_str());
      return ArchiveError{ArchiveFailure::BadHeader};
    }
  }

  // Of several entries for one file the last is installed, and for the packet check the last
  // of exactly the listed name counts.
  std::unordered_set<std::string_view> listed;
  if (packet != nullptr) listed.insert(packet->files.begin(), packet->files.end());
  std::unordered_map<std::string_view, size_t> lastListed;
  std::unordered_map<std::string, size_t> lastWritten;
  for (size_t i = 0; i < table.size(); ++i) {
    if (packet != nullptr && !listed.contains(table[i].name)) continue;
    if (packet != nullptr) lastListed[table[i].name] = i;
    lastWritten[NormalizedKey(table[i].name)] = i;
  }
  std::vector<Sink> sinks;
  std::vector<size_t> sinkOf(table.size(), SIZE_MAX);
  std::vector<std::string> names;
  uint64_t bytesNeeded = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string key = NormalizedKey(table[i].name);
    const auto written = lastWritten.find(key);
    const bool writes = written != lastWritten.end() && written->second == i;
    const auto hashed = lastListed.find(table[i].name);
    const bool hashes = hashed != lastListed.end() && hashed->second == i;
    if (!writes && !hashes) continue;
    Sink& sink = sinks.emplace_back();
    sinkOf[i] = sinks.size() - 1;
    sink.entry = i;
    if (IsScrambledName(key)) sink.scramble.emplace(key);
    // A written file is hashed too, for the record of digests, even where no packet check asks.
    if (hashes || writes) sink.digest = std::make_unique<platform::Digest>(platform::DigestKind::Sha256);
    if (writes) {
      sink.file = names.size();
      names.push_back(key);
      // The last file's size is known once the stream ends: a declared length above the content
      // must not refuse a packet that fits; a full disk still shows as the write fails.
      if (table[i].end != kToEnd) bytesNeeded += table[i].end - table[i].start;
    }
  }

  if (packet != nullptr) log.Info("check paket hash ...");
  StagedPacket staged;
  staged.files = std::make_unique<StagedFiles>(baseDir, std::move(names), journalSlot, &log);
  StagedFiles& stage = *staged.files;
  if (const StageFailure failure = stage.Begin(bytesNeeded); failure != StageFailure::None) {
    return StageError(failure, stage.FailedName());
  }
  ContentRouter router(table, sinks, stage);
  if (ArchiveError error = router.Feed(head.data(), 0, head.size()); error.Failed()) return error;
  uint64_t size = head.size();
  head = {};
  auto piece = std::make_unique_for_overwrite<uint8_t[]>(kPiece);
  while (!reader.Done()) {
    const size_t n = reader.Read(piece.get(), kPiece);
    if (n == 0) continue;
    if (ArchiveError error = router.Feed(piece.get(), size, n); error.Failed()) return error;
    size += n;
  }
  if (reader.Code() != BZ_OK) return ArchiveError{ArchiveFailure::Decompression, reader.Code()};
  for (TableEntry& entry : table) {
    if (entry.end == kToEnd) entry.end = size;
    if (entry.start > size || entry.end > size || entry.end < entry.start)
      return ArchiveError{ArchiveFailure::BadHeader};
  }
  if (ArchiveError error = router.FinishAll(); error.Failed()) return error;

  if (packet != nullptr) {
    // A listed file the packet does not carry counts as it lies on disk.
    const DigestAccumulator combined = CombineDigests(packet->files, [&](const std::string& name) {
      if (auto it = lastListed.find(name); it != lastListed.end()) {
        return std::optional<Sha256Digest>(sinks[sinkOf[it->second]].installed);
      }
      staged.readFromDisk.push_back(NormalizedKey(name));
      return FileSha256(JoinDataPath(baseDir, name));
    });
    if (Sha256Text(combined) != packet->hash) {
      log.Info("check paket hash ... failed.");
      // What was read from disk still counts: the verdict may be void.
      staged.files.reset();
      staged.error = ArchiveError(ArchiveFailure::WrongHash);
      return staged;
    }
  }

  for (const Sink& sink : sinks) {
    if (sink.file != SIZE_MAX)
      staged.written.emplace_back(JoinDataPath(baseDir, stage.Names()[sink.file]), sink.installed);
  }
  for (const TableEntry& entry : table) {
    if (packet != nullptr && !listed.contains(entry.name)) {
      log.Info("skip %s", entry.name.c_str());
    } else if (const std::string key = NormalizedKey(entry.name); IsScrambledName(key)) {
      log.Info("scrambling file %s", key.c_str());
    }
  }
  return staged;
}

ArchiveError CommitPacket(StagedPacket& staged) {
  if (staged.error.Failed() || !staged.files) return staged.error;
  const StageFailure failure = staged.files->Commit();
  return failure == StageFailure::None ? ArchiveError() : StageError(failure, staged.files->FailedName());
}

ArchiveError UnpackArchive(const uint8_t* bytes, size_t length, const PacketEntry* packet,
                           const std::string& baseDir) {
  LogLines log;
  StagedPacket staged = StagePacket(bytes, length, packet, baseDir, 0, log);
  return CommitPacket(staged);
}

ArchiveError InstallPacket(std::vector<uint8_t>& bytes, std::string_view key, const PacketEntry* packet,
                           const std::string& baseDir,
                           std::vector<std::pair<std::string, Sha256Digest>>* written) {
  // Descrambled where it lies: a packet can be hundreds of megabytes.
  Scramble(key, bytes);
  LogLines log;
  StagedPacket staged = StagePacket(bytes.data(), bytes.size(), packet, baseDir, 0, log);
  ArchiveError error = CommitPacket(staged);
  if (!error.Failed() && written != nullptr) *written = std::move(staged.written);
  return error;
}

uint64_t ArchiveContentSize(const std::vector<ArchiveFile>& files) {
  uint64_t size = 5;
  for (const ArchiveFile& file : files) size += file.name.size() + 5 + file.size;
  return size;
}

namespace {

// Compresses what it is given as one bzip2 stream - the stream the one-call form makes with
// the same block size and work factor - and writes it scrambled behind the 4 bytes of the
// unpacked size, a piece at a time, so that no file and no archive is ever held whole.
class ArchiveStream {
 public:
  ArchiveStream(platform::FileSaver& file, std::string_view key, uint32_t contentSize)
      : file_(file), scramble_(key), out_(std::make_unique_for_overwrite<uint8_t[]>(kPiece)) {
    code_ = BZ2_bzCompressInit(&stream_, 9, 0, 30);
    started_ = code_ == BZ_OK;
    PutU32(out_.get(), contentSize);
    filled_ = 4;
  }
  ~ArchiveStream() {
    if (started_) BZ2_bzCompressEnd(&stream_);
  }
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  bool Add(const uint8_t* data, size_t size) {
    if (size == 0) return Ok();
    // The library takes non-const pointers but does not write through the source.
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    stream_.avail_in = static_cast<unsigned int>(size);
    while (Ok() && stream_.avail_in > 0) Step(BZ_RUN, BZ_RUN_OK);
    return Ok();
  }

  // Ends the stream and writes what is left; the bytes written in all, or 0 on failure.
  uint64_t Finish() {
    stream_.avail_in = 0;
    while (Ok() && !ended_) Step(BZ_FINISH, BZ_FINISH_OK);
    if (Ok() && filled_ > 0) Flush();
    return Ok() ? written_ : 0;
  }

  // The compressor's failure code, BZ_OK while there is none.
  int Code() const { return code_; }
  bool WriteFailed() const { return writeFailed_; }

 private:
  bool Ok() const { return code_ == BZ_OK && !writeFailed_; }

  void Step(int action, int going) {
    stream_.next_out = reinterpret_cast<char*>(out_.get() + filled_);
    stream_.avail_out = static_cast<unsigned int>(kPiece - filled_);
    const int code = BZ2_bzCompress(&stream_, action);
    filled_ = kPiece - stream_.avail_out;
    if (code == BZ_STREAM_END) {
      ended_ = true;
    } else if (code != going) {
      code_ = code;
      return;
    }
    // Only whole pieces go out before the end: a multiple of four keeps the scramble's groups
    // of four bytes aligned across them.
    if (filled_ == kPiece) Flush();
  }

  void Flush() {
    scramble_.Apply(out_.get(), out_.get(), filled_);
    if (!file_.Write(out_.get(), filled_)) writeFailed_ = true;
    written_ += filled_;
    filled_ = 0;
  }

  platform::FileSaver& file_;
  ScrambleStream scramble_;
  std::unique_ptr<uint8_t[]> out_;
  size_t filled_ = 0;
  uint64_t written_ = 0;
  bz_stream stream_{};
  int code_ = BZ_OK;
  bool started_ = false;
  bool ended_ = false;
  bool writeFailed_ = false;
};

std::u16string WriteError(const std::string& targetPath) {
  return u"File Error: could not write scrambled file '" + WidenName(targetPath) + u"'";
}

}  // namespace

bool BuildArchive(const std::vector<ArchiveFile>& files, const std::string& sourceDir, const std::string& key,
                  const std::string& targetPath, const std::string& displayName, BuiltArchive& built,
                  std::u16string& error) {
  built = {};
  const std::u16string display = WidenName(displayName);
  for (const ArchiveFile& file : files) {
    if (file.name.size() > kMaxArchiveName) {
      error = u"File Error: file name longer than 122 characters '" + WidenName(file.name) +
              u"' in archive '" + display + u"'";
      return false;
    }
  }
  const uint64_t contentSize = ArchiveContentSize(files);
  if (contentSize > kMaxArchiveContent) {
    error = u"File Error: content of archive '" + display + u"' is larger than 4 GiB";
    return false;
  }

  // The offsets follow the listed sizes, since the table goes out before any file is read; a
  // file whose size is no longer the listed one fails the packet rather than break its table.
  std::vector<uint8_t> table;
  uint64_t offset = contentSize;
  for (const ArchiveFile& file : files) offset -= file.size;
  for (const ArchiveFile& file : files) {
    table.resize(table.size() + 4);
    PutU32(table.data() + table.size() - 4, static_cast<uint32_t>(offset));
    table.insert(table.end(), file.name.begin(), file.name.end());
    table.push_back(0);
    offset += file.size;
  }
  table.insert(table.end(), 5, 0);

  auto saver = std::make_unique<platform::FileSaver>(targetPath);
  if (!*saver) {
    error = WriteError(targetPath);
    return false;
  }
  ArchiveStream stream(*saver, key, static_cast<uint32_t>(contentSize));
  bool ok = stream.Add(table.data(), table.size());
  auto piece = std::make_unique_for_overwrite<uint8_t[]>(kPiece);
  for (size_t i = 0; ok && i < files.size(); ++i) {
    const std::string path = sourceDir + files[i].name;
    FilePointer in(platform::OpenReadStream(path));
    if (!in) {
      error = u"File Error: could not open file '" + WidenName(path) + u"'";
      return false;
    }
    std::setvbuf(in.get(), nullptr, _IONBF, 0);
    uint64_t left = files[i].size;
    while (ok && left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
      const size_t got = std::fread(piece.get(), 1, want, in.get());
      ok = stream.Add(piece.get(), got);
      left -= got;
      if (got < want) break;
    }
    if (!ok) break;
    if (std::ferror(in.get())) {
      error = u"File Error: could not read from file '" + WidenName(path) + u"'";
      return false;
    }
    if (left > 0 || std::fgetc(in.get()) != EOF) {
      error = u"File Error: could not copy file '" + WidenName(path) + u"' to archive '" + display +
              u"': its size is no longer the listed " + WidenBytes(std::to_string(files[i].size)) + u" bytes";
      return false;
    }
  }
  const uint64_t written = ok ? stream.Finish() : 0;
  if (stream.Code() != BZ_OK) {
    error = u"File Error: could not compress file '" + display + u"'\ncompression error " +
            WidenName(std::to_string(stream.Code()));
    return false;
  }
  // A packet cut short by a full disk is listed as failed, not published with the size of its
  // remains.
  if (stream.WriteFailed() || written == 0 || !saver->Seal()) {
    error = WriteError(targetPath);
    return false;
  }
  built.file = std::move(saver);
  built.size = written;
  return true;
}

uint64_t SaveArchive(BuiltArchive& built, const std::string& targetPath, std::u16string& error) {
  const bool saved = built.file && built.file->Commit();
  built.file.reset();
  if (!saved) {
    error = WriteError(targetPath);
    return 0;
  }
  return built.size;
}

uint64_t WriteArchive(const std::vector<ArchiveFile>& files, const std::string& sourceDir,
                      const std::string& key, const std::string& targetPath, const std::string& displayName,
                      std::u16string& error) {
  BuiltArchive built;
  if (!BuildArchive(files, sourceDir, key, targetPath, displayName, built, error)) return 0;
  return SaveArchive(built, targetPath, error);
}

}  // namespace korvalume
