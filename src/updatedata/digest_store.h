// The digests of the game's files kept from one start to the next, so that a start whose
// files are as they were reads none of them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_identity.h"

namespace korvalume {

/// The file in the game folder that keeps the digests.
inline constexpr const char* kDigestStoreFile = "updater.digests";

/// What a store's file came to when it was opened.
enum class DigestStoreLoad {
  Missing,  // no file: every file is read
  Ignored,  // cut, forged or of another format: ignored as if missing
  Loaded,
};

/// SHA-256 digests of files by path, each with the identity (size, times, index) the file had
/// when its digest was taken. A digest counts only while the file shows that same identity, and
/// only when that identity is older than the store's file itself: a file changed in the same
/// clock step as the store was written could show the identity it had before, so it is read
/// again. Lookups and records may come from several threads at once.
class DigestStore {
 public:
  using Digest = std::array<uint8_t, 32>;

  /// An empty store saved as `file` (empty: never saved).
  explicit DigestStore(std::string file = {});

  /// Reads `file`; anything but a whole, well-formed file of this format is ignored and the
  /// store starts empty. Never more than the format's bounds is taken from it.
  DigestStoreLoad Load();

  /// The digest kept for `path` when the file still has `identity`; nothing otherwise, and
  /// nothing at all while every file is to be read (SetReadAll).
  std::optional<Digest> Known(const std::string& path, const platform::FileIdentity& identity) const;

  /// Keeps the digest of the file at `path` as it is with `identity`.
  void Record(const std::string& path, const platform::FileIdentity& identity, const Digest& digest);

  /// The digest of `path` through the store: the kept one when it fits the file, else what
  /// `read` gives, kept for later when the file did not change while it was read and was not
  /// changed moments before (a change right after could keep its identity).
  template <typename Read>
  std::optional<Digest> DigestOf(const std::string& path, const Read& read);

  /// Keeps the digest of a file this run has just written with that content.
  void Wrote(const std::string& path, const Digest& digest);

  /// Every file is read however well its kept digest fits (the digests taken still go in).
  void SetReadAll(bool readAll) { readAll_ = readAll; }
  bool ReadAll() const { return readAll_; }

  /// Starts since every file was last read, this one included, as the file kept them.
  uint32_t StartsSinceFullRead() const { return starts_; }
  void SetStartsSinceFullRead(uint32_t starts) { starts_ = starts; }

  /// Saves the entries that still fit their files, by temporary name and rename; false when
  /// the save failed (the old file then stays, and is only ever a cache).
  bool Save();

  size_t Entries() const;

  /// An entry as the file holds it.
  struct Entry {
    platform::FileIdentity identity;
    Digest digest{};
    bool seen = false;  // looked up or recorded in this run
  };

 private:
  std::optional<Digest> TakeRead(const std::string& path, const std::optional<Digest>& read,
                                 const std::optional<platform::FileIdentity>& before, int64_t startNs);

  std::string file_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Entry> entries_;
  bool readAll_ = false;
  uint32_t starts_ = 0;
};

template <typename Read>
std::optional<DigestStore::Digest> DigestStore::DigestOf(const std::string& path, const Read& read) {
  const std::optional<platform::FileIdentity> before = platform::IdentifyFile(path);
  if (before) {
    if (std::optional<Digest> known = Known(path, *before)) return known;
  }
  const int64_t startNs = platform::FileClockNowNs();
  return TakeRead(path, read(path), before, startNs);
}

/// The store of the game folder for one start: loaded from `file` (empty: none is kept), its
/// start count advanced, and set to read every file when `readAll` asks for it or this is the
/// `every`-th start since every file was read. Logs how the file was found.
std::unique_ptr<DigestStore> OpenDigestStore(const std::string& file, bool readAll, uint32_t every);

}  // namespace korvalume
