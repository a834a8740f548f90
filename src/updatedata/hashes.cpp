// Digests of files and buffers through the platform's digest provider.
#include "updatedata/hashes.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "framework/ascii.h"
#include "framework/log.h"
#include "framework/system.h"
#include "platform/clock.h"
#include "platform/digest.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/workers.h"
#include "updatedata/scramble.h"

namespace korvalume {

namespace {

// Large reads keep the digest, not the system calls, the cost of hashing a file; the result
// is the same for any piece size. A multiple of four keeps the scramble groups aligned.
constexpr size_t kReadBlock = 1 << 20;

// NotOpened and ReadFailed stay apart for FileSha256, which answers them differently; the other
// callers treat both as one failure.
enum class FileDigestResult { Ok, NotOpened, ReadFailed };

void LogScrambling(const std::string& path) { LogInfo("scrambling file for hashing: %s", path.c_str()); }

// Feeds the file's content to the digest, scrambled with `key` when one is given. The
// scrambling is logged only once the file is open: a file that cannot be read is not scrambled.
// Off the caller's thread nothing is logged (`log` false), so that the caller can keep the order.
FileDigestResult DigestFile(const std::string& path, platform::Digest& digest, const std::string* key,
                            bool log = true) {
  FilePointer file(platform::OpenReadStream(path));
  if (!file) return FileDigestResult::NotOpened;
  if (key != nullptr && log) LogScrambling(path);
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(kReadBlock);
  std::optional<ScrambleStream> stream;
  if (key != nullptr) stream.emplace(*key);
  for (;;) {
    const size_t got = std::fread(block.get(), 1, kReadBlock, file.get());
    if (got > 0) {
      if (stream) stream->Apply(block.get(), block.get(), got);
      digest.Update(block.get(), got);
    }
    if (got < kReadBlock) break;
  }
  return std::ferror(file.get()) ? FileDigestResult::ReadFailed : FileDigestResult::Ok;
}

}  // namespace

std::string HexText(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High half first: byte 0xA7 gives "a7".
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 15];
  }
  return text;
}

std::string JoinDataPath(const std::string& base, std::string_view name) {
  std::string path = base;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  // Marks where the name begins, so the loop below leaves backslashes in `base` alone: base "d:\x"
  // and name "a\b" give "d:\x/a/b".
  const size_t start = path.size();
  path.append(name);
  // Windows takes "/" as well, so one form serves every system.
  for (size_t i = start; i < path.size(); ++i) {
    if (path[i] == '\\') path[i] = '/';
  }
  return path;
}

std::optional<Sha256Digest> FileSha256(const std::string& path) {
  platform::Digest digest(platform::DigestKind::Sha256);
  Sha256Digest out{};
  switch (DigestFile(path, digest, nullptr)) {
    case FileDigestResult::NotOpened:
      return std::nullopt;
    case FileDigestResult::ReadFailed:
      // Still all zeros, as Finish has not run. CombineDigests XORs this without effect, while
      // Sha256Text writes it as 64 zeros and not as the "0" for no digest.
      return out;
    case FileDigestResult::Ok:
      break;
  }
  digest.Finish(out.data());
  return out;
}

Sha256Digest BufferSha256(const uint8_t* data, size_t size) {
  return platform::Sha256(size == 0 ? nullptr : data, size);
}

std::string Sha256Text(const std::optional<Sha256Digest>& digest) {
  if (!digest) return "0";
  return HexText(digest->data(), digest->size());
}

std::string Sha256Text(const DigestAccumulator& accumulator) { return HexText(accumulator.data(), 32); }

DigestAccumulator CombineDigests(const std::vector<std::string>& names, const NameDigest& digestOf) {
  DigestAccumulator accumulator{};
  for (const std::string& name : names) {
    const std::optional<Sha256Digest> digest = digestOf(name);
    if (!digest) continue;
    // XOR makes the order irrelevant, but a name listed twice with the same digest cancels itself
    // out. The digest's size bounds the loop, so bytes 32 to 39 stay zero.
    for (size_t i = 0; i < digest->size(); ++i) accumulator[i] ^= (*digest)[i];
  }
  return accumulator;
}

DigestAccumulator CombinedHash(const std::string& base, const std::vector<std::string>& names) {
  return CombineDigests(names,
                        [&base](const std::string& name) { return FileSha256(JoinDataPath(base, name)); });
}

void AddHexDigest(DigestAccumulator& accumulator, std::string_view hexText) {
  // Asking for both digits of a pair drops a lone last one: "abc" adds only 0xab. Digits after the
  // 64th go to bytes 32 to 39, which Sha256Text leaves out.
  for (size_t i = 0; i < accumulator.size() && 2 * i + 1 < hexText.size(); ++i) {
    const int high = HexDigitValue(hexText[2 * i]);
    const int low = HexDigitValue(hexText[2 * i + 1]);
    if (high < 0 || low < 0) return;
    accumulator[i] ^= static_cast<uint8_t>(high << 4 | low);
  }
}

std::optional<Sha256Digest> InstalledFormSha256(const std::string& path, std::string_view name) {
  const std::string key(name);
  const bool scrambled = IsScrambledName(key);
  platform::Digest digest(platform::DigestKind::Sha256);
  // A read that fails part way gives no digest here, unlike in FileSha256, so a hash of half a
  // file is never returned.
  if (DigestFile(path, digest, scrambled ? &key : nullptr) != FileDigestResult::Ok) return std::nullopt;
  Sha256Digest out{};
  digest.Finish(out.data());
  return out;
}

std::vector<InstalledFormDigest> InstalledFormSha256s(const std::vector<InstalledFormFile>& files,
                                                      unsigned threads) {
  std::vector<InstalledFormDigest> results(files.size());
  platform::ParallelFor(files.size(), threads, [&](size_t i) {
    const std::string& key = files[i].name;
    const bool scrambled = IsScrambledName(key);
    platform::Digest digest(platform::DigestKind::Sha256);
    const FileDigestResult read = DigestFile(files[i].path, digest, scrambled ? &key : nullptr, false);
    results[i].scrambled = scrambled && read != FileDigestResult::NotOpened;
    if (read != FileDigestResult::Ok) return;
    Sha256Digest out{};
    digest.Finish(out.data());
    results[i].digest = out;
  });
  return results;
}

void LogInstalledFormHashing(const InstalledFormDigest& result, const std::string& path) {
  if (result.scrambled) LogScrambling(path);
}

// A path's digest as it is read. Whoever moves it from Queued to Reading reads it, a worker or
// the caller, so no file is read twice and the caller never waits for a read nobody started.
struct FileDigestCache::Slot {
  enum : int { Queued, Reading, Read };
  std::atomic<int> state{Queued};
  std::optional<Sha256Digest> digest;
  bool posted = false;  // handed to the workers; touched by the owner only

  bool Claim() {
    int expected = Queued;
    return state.compare_exchange_strong(expected, Reading, std::memory_order_acquire);
  }
  void Take(const std::string& path, const FileDigestCache::Reader& read, DigestStore* store) {
    digest = store != nullptr ? store->DigestOf(path, read) : read(path);
    state.store(Read, std::memory_order_release);
  }
};

FileDigestCache::FileDigestCache(unsigned threads, Reader read)
    : threads_(platform::WorkerCount(threads)),
      read_(std::move(read)),
      dropped_(std::make_shared<std::atomic<bool>>(false)) {}

FileDigestCache::~FileDigestCache() {
  dropped_->store(true);
  pool_.reset();  // the reads under way finish; the queued ones see `dropped_` and skip
}

void FileDigestCache::SetReading(unsigned threads, Reader read) {
  threads_ = platform::WorkerCount(threads);
  read_ = std::move(read);
}

void FileDigestCache::Wrote(const std::vector<std::pair<std::string, Sha256Digest>>& files) {
  if (!store_) return;
  for (const auto& [path, digest] : files) store_->Wrote(path, digest);
}

bool FileDigestCache::SaveStore() {
  // A read still under way records before or after the save, under the store's lock.
  return store_ && store_->Save();
}

void FileDigestCache::Queue(std::vector<std::pair<std::string, Slot*>>& batch) {
  if (batch.empty()) return;
  if (!pool_) pool_ = std::make_unique<platform::WorkerPool>(threads_ - 1);
  // The reader outlives the task: the destructor lets the running tasks end before it goes.
  pool_->Post([batch = std::move(batch), dropped = dropped_, read = &read_, store = store_.get()] {
    for (const auto& [path, slot] : batch) {
      if (dropped->load()) return;
      if (slot->Claim()) slot->Take(path, *read, store);
    }
  });
  batch.clear();
}

void FileDigestCache::QueueAll(const std::vector<std::pair<const std::string*, Slot*>>& slots) {
  if (threads_ <= 1) return;  // read by the caller when asked for
  // A task per file would make the workers fight over the pool's lock more than they read.
  constexpr size_t kFilesPerTask = 64;
  std::vector<std::pair<std::string, Slot*>> batch;
  for (const auto& [path, slot] : slots) {
    if (slot->posted || slot->state.load(std::memory_order_relaxed) != Slot::Queued) continue;
    slot->posted = true;
    batch.emplace_back(*path, slot);
    if (batch.size() == kFilesPerTask) Queue(batch);
  }
  Queue(batch);
}

void FileDigestCache::Prefetch(const std::vector<std::string>& paths) {
  std::vector<std::pair<const std::string*, Slot*>> slots;
  for (const std::string& path : paths) {
    auto [at, added] = known_.try_emplace(path);
    if (!added) continue;
    at->second = std::make_unique<Slot>();
    slots.emplace_back(&at->first, at->second.get());
  }
  QueueAll(slots);
}

std::vector<std::pair<const std::string*, FileDigestCache::Slot*>> FileDigestCache::SlotsOf(
    const std::vector<std::string>& paths) {
  std::vector<std::pair<const std::string*, Slot*>> slots;
  slots.reserve(paths.size());
  for (const std::string& path : paths) {
    auto [at, added] = known_.try_emplace(path);
    if (added) at->second = std::make_unique<Slot>();
    slots.emplace_back(&at->first, at->second.get());
  }
  return slots;
}

std::vector<std::optional<Sha256Digest>> FileDigestCache::Digests(const std::vector<std::string>& paths) {
  const std::vector<std::pair<const std::string*, Slot*>> slots = SlotsOf(paths);
  // The new ones go to the workers too; the caller reads from the other end of the list, so
  // both work until they meet.
  QueueAll(slots);
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    if (it->second->Claim()) it->second->Take(*it->first, read_, store_.get());
  }
  std::vector<std::optional<Sha256Digest>> digests;
  digests.reserve(paths.size());
  for (const auto& [path, slot] : slots) {
    // What is left is being read by a worker right now, so the wait is one file's read at most.
    while (slot->state.load(std::memory_order_acquire) != Slot::Read) platform::SleepMs(0);
    digests.push_back(slot->digest);
  }
  return digests;
}

std::optional<std::vector<std::optional<Sha256Digest>>> FileDigestCache::DigestsIfReady(
    const std::vector<std::string>& paths) {
  if (threads_ <= 1) return Digests(paths);
  const std::vector<std::pair<const std::string*, Slot*>> slots = SlotsOf(paths);
  QueueAll(slots);
  // The caller reads nothing itself: one large file would hold it for seconds.
  for (const auto& entry : slots) {
    if (entry.second->state.load(std::memory_order_acquire) != Slot::Read) return std::nullopt;
  }
  std::vector<std::optional<Sha256Digest>> digests;
  digests.reserve(paths.size());
  for (const auto& entry : slots) digests.push_back(entry.second->digest);
  return digests;
}

std::string FileMd5Text(const std::string& path) {
  if (path.empty()) return std::string(32, '0');
  platform::Digest digest(platform::DigestKind::Md5);
  // Both failures give an empty text, distinct from the 32 zeros for an empty path and from the
  // "0" of FileMd5TextWhole.
  if (DigestFile(path, digest, nullptr) != FileDigestResult::Ok) return {};
  Md5Digest out{};
  digest.Finish(out.data());
  return HexText(out.data(), out.size());
}

std::string FileMd5TextWhole(const std::string& path, std::string_view name) {
  const std::string key(name);
  const bool scrambled = !key.empty() && IsScrambledName(key);
  platform::Digest digest(platform::DigestKind::Md5);
  if (DigestFile(path, digest, scrambled ? &key : nullptr) != FileDigestResult::Ok) return "0";
  Md5Digest out{};
  digest.Finish(out.data());
  return HexText(out.data(), out.size());
}

Md5Digest BufferMd5(const uint8_t* data, size_t size) {
  return platform::Md5(size == 0 ? nullptr : data, size);
}

std::string BufferMd5Text(const uint8_t* data, size_t size) {
  // Answered ahead of BufferMd5, because the MD5 of an empty message is not zero.
  if (data == nullptr || size == 0) return std::string(32, '0');
  const Md5Digest digest = BufferMd5(data, size);
  return HexText(digest.data(), digest.size());
}

}  // namespace korvalume
