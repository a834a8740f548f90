// The digest store's file: "KVDIGEST", a format number, the start count, the entry count, the
// entries (path, identity, digest) and a SHA-256 of everything before it, all little-endian.
#include "updatedata/digest_store.h"

#include <algorithm>
#include <cstring>

#include "framework/log.h"
#include "platform/digest.h"
#include "platform/files.h"

namespace korvalume {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'D', 'I', 'G', 'E', 'S', 'T'};
constexpr uint32_t kFormat = 1;
// Far beyond any game, small enough that a forged count or size cannot make a run hold much.
constexpr size_t kMostEntries = size_t{1} << 22;
constexpr size_t kMostPath = 4096;
constexpr size_t kMostFileBytes = size_t{512} << 20;
constexpr size_t kHeadBytes = sizeof kMagic + 12;
constexpr size_t kEntryFixedBytes = 2 + 5 * 8 + 32;
constexpr size_t kSealBytes = 32;
// A file whose times lie this close before its read began may be written again within the same
// step of a coarse file clock (two seconds on FAT) and keep its identity; its digest waits for
// a later start.
constexpr int64_t kSettleNs = int64_t{2} * 1000000000;

void PutBytes(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t GetBytes(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}

int64_t Newest(const platform::FileIdentity& identity) {
  return std::max(identity.modifiedNs, identity.changedNs);
}

// Reads the fields of a file in order; every read is checked against what is left.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  bool Take(size_t bytes, const uint8_t*& at) {
    if (bytes > left_) return false;
    at = data_;
    data_ += bytes;
    left_ -= bytes;
    return true;
  }
  bool Number(int bytes, uint64_t& value) {
    const uint8_t* at = nullptr;
    if (!Take(static_cast<size_t>(bytes), at)) return false;
    value = GetBytes(at, bytes);
    return true;
  }
  size_t Left() const { return left_; }

 private:
  const uint8_t* data_;
  size_t left_;
};

}  // namespace

DigestStore::DigestStore(std::string file) : file_(std::move(file)) {}

DigestStoreLoad DigestStore::Load() {
  entries_.clear();
  starts_ = 0;
  const std::optional<platform::FileIdentity> own = platform::IdentifyFile(file_);
  if (!own) return DigestStoreLoad::Missing;
  std::vector<uint8_t> bytes;
  if (platform::ReadWholeFile(file_, bytes, kMostFileBytes) != platform::LoadResult::Loaded ||
      bytes.size() < kHeadBytes + kSealBytes) {
    return DigestStoreLoad::Ignored;
  }
  const size_t body = bytes.size() - kSealBytes;
  const std::array<uint8_t, 32> seal = platform::Sha256(bytes.data(), body);
  if (std::memcmp(seal.data(), bytes.data() + body, kSealBytes) != 0) return DigestStoreLoad::Ignored;
  Cursor cursor(bytes.data(), body);
  const uint8_t* magic = nullptr;
  uint64_t format = 0;
  uint64_t starts = 0;
  uint64_t count = 0;
  if (!cursor.Take(sizeof kMagic, magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0 ||
      !cursor.Number(4, format) || format != kFormat || !cursor.Number(4, starts) ||
      !cursor.Number(4, count) || count > kMostEntries || count > cursor.Left() / kEntryFixedBytes) {
    return DigestStoreLoad::Ignored;
  }
  std::unordered_map<std::string, Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length = 0;
    const uint8_t* path = nullptr;
    if (!cursor.Number(2, length) || length == 0 || length > kMostPath || !cursor.Take(length, path)) {
      return DigestStoreLoad::Ignored;
    }
    Entry entry;
    uint64_t fields[5] = {};
    for (uint64_t& field : fields) {
      if (!cursor.Number(8, field)) return DigestStoreLoad::Ignored;
    }
    const uint8_t* digest = nullptr;
    if (!cursor.Take(entry.digest.size(), digest)) return DigestStoreLoad::Ignored;
    entry.identity.size = fields[0];
    entry.identity.modifiedNs = static_cast<int64_t>(fields[1]);
    entry.identity.changedNs = static_cast<int64_t>(fields[2]);
    entry.identity.index = fields[3];
    entry.identity.volume = fields[4];
    std::copy_n(digest, entry.digest.size(), entry.digest.begin());
    // Not older than the store itself: the file may have changed after its digest was taken
    // and still show the same identity.
    if (Newest(entry.identity) >= own->modifiedNs) continue;
    entries.insert_or_assign(std::string(reinterpret_cast<const char*>(path), length), entry);
  }
  if (cursor.Left() != 0) return DigestStoreLoad::Ignored;
  entries_ = std::move(entries);
  starts_ = static_cast<uint32_t>(starts);
  return DigestStoreLoad::Loaded;
}

std::optional<DigestStore::Digest> DigestStore::Known(const std::string& path,
                                                      const platform::FileIdentity& identity) const {
  if (readAll_) return std::nullopt;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto at = entries_.find(path);
  if (at == entries_.end() || at->second.identity != identity) return std::nullopt;
  at->second.seen = true;
  return at->second.digest;
}

void DigestStore::Record(const std::string& path, const platform::FileIdentity& identity,
                         const Digest& digest) {
  if (path.empty() || path.size() > kMostPath) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= kMostEntries && !entries_.contains(path)) return;
  entries_.insert_or_assign(path, Entry{identity, digest, true});
}

std::optional<DigestStore::Digest> DigestStore::TakeRead(const std::string& path,
                                                         const std::optional<Digest>& read,
                                                         const std::optional<platform::FileIdentity>& before,
                                                         int64_t startNs) {
  // All zeros is what a read that failed part way gives: never a digest to keep.
  if (!read || !before || *read == Digest{}) return read;
  const std::optional<platform::FileIdentity> after = platform::IdentifyFile(path);
  if (after && *after == *before && Newest(*before) < startNs - kSettleNs) Record(path, *before, *read);
  return read;
}

void DigestStore::Wrote(const std::string& path, const Digest& digest) {
  if (const std::optional<platform::FileIdentity> identity = platform::IdentifyFile(path)) {
    Record(path, *identity, digest);
  }
}

size_t DigestStore::Entries() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

bool DigestStore::Save() {
  if (file_.empty()) return false;
  std::vector<std::pair<const std::string*, const Entry*>> kept;
  const std::lock_guard<std::mutex> lock(mutex_);
  kept.reserve(entries_.size());
  for (const auto& [path, entry] : entries_) {
    // An entry this run did not touch stays only while its file is as it was.
    if (!entry.seen && platform::IdentifyFile(path) != entry.identity) continue;
    kept.emplace_back(&path, &entry);
  }
  // One order for one content, so two saves of the same digests write the same bytes.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  PutBytes(out, kFormat, 4);
  PutBytes(out, starts_, 4);
  PutBytes(out, kept.size(), 4);
  for (const auto& [path, entry] : kept) {
    PutBytes(out, path->size(), 2);
    out.insert(out.end(), path->begin(), path->end());
    PutBytes(out, entry->identity.size, 8);
    PutBytes(out, static_cast<uint64_t>(entry->identity.modifiedNs), 8);
    PutBytes(out, static_cast<uint64_t>(entry->identity.changedNs), 8);
    PutBytes(out, entry->identity.index, 8);
    PutBytes(out, entry->identity.volume, 8);
    out.insert(out.end(), entry->digest.begin(), entry->digest.end());
  }
  const std::array<uint8_t, 32> seal = platform::Sha256(out.data(), out.size());
  out.insert(out.end(), seal.begin(), seal.end());
  return platform::SaveFile(file_, out.data(), out.size());
}

std::unique_ptr<DigestStore> OpenDigestStore(const std::string& file, bool readAll, uint32_t every) {
  if (file.empty()) return nullptr;
  auto store = std::make_unique<DigestStore>(file);
  const DigestStoreLoad load = store->Load();
  if (load == DigestStoreLoad::Ignored) UpdaterLog("digest cache ignored: " + file);
  if (load != DigestStoreLoad::Loaded) {
    // Nothing is known, so every file is read anyway.
    store->SetStartsSinceFullRead(0);
    return store;
  }
  const uint32_t starts = std::min<uint32_t>(store->StartsSinceFullRead(), UINT32_MAX - 1) + 1;
  if (readAll || (every > 0 && starts >= every)) {
    UpdaterLog("reading every installed file");
    store->SetReadAll(true);
    store->SetStartsSinceFullRead(0);
  } else {
    store->SetStartsSinceFullRead(starts);
  }
  return store;
}

}  // namespace korvalume
