// SHA-256 and MD5 of files and buffers, digest texts and the combined hash of file sets.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/workers.h"
#include "updatedata/digest_store.h"

namespace korvalume {

using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

/// 40 bytes into which SHA-256 digests are combined by XOR; only the first 32 take part in
/// its text.
using DigestAccumulator = std::array<uint8_t, 40>;

/// SHA-256 of a file's content; nothing when it is not a regular file or cannot be opened,
/// 32 zero bytes when a read fails part way.
std::optional<Sha256Digest> FileSha256(const std::string& path);

/// SHA-256 of the bytes (an empty buffer gives the digest of the empty message).
Sha256Digest BufferSha256(const uint8_t* data, size_t size);

/// 64 lower-case hexadecimal digits; "0" for no digest.
std::string Sha256Text(const std::optional<Sha256Digest>& digest);
/// The text of the accumulator's first 32 bytes.
std::string Sha256Text(const DigestAccumulator& accumulator);

/// The digest a name stands for in a combined hash; nothing leaves the name out.
using NameDigest = std::function<std::optional<Sha256Digest>(const std::string& name)>;

/// XOR of the digests of the names, in any order; names without a digest are left out, so an
/// empty list or one without any digest gives all zeros.
DigestAccumulator CombineDigests(const std::vector<std::string>& names, const NameDigest& digestOf);

/// CombineDigests of FileSha256 of each base + name (backslashes in names taken as "/"); files
/// that cannot be opened are left out.
DigestAccumulator CombinedHash(const std::string& base, const std::vector<std::string>& names);

/// XORs the bytes written by a hexadecimal text (two digits a byte, at most 40 bytes, stopping
/// at the first pair that is not two digits) into the accumulator.
void AddHexDigest(DigestAccumulator& accumulator, std::string_view hexText);

/// SHA-256 of the file as it lies once installed under `name`: scrambled with the name as key
/// when the name is a scrambled name. Nothing when the file cannot be read.
std::optional<Sha256Digest> InstalledFormSha256(const std::string& path, std::string_view name);

/// One file to hash in its installed form: where it lies and the name it is installed under.
struct InstalledFormFile {
  std::string path;
  std::string name;
};

/// The outcome of hashing one such file.
struct InstalledFormDigest {
  std::optional<Sha256Digest> digest;  // as InstalledFormSha256 gives it
  bool scrambled = false;              // the file was opened and hashed scrambled
};

/// InstalledFormSha256 of every file, on `threads` threads (0: every core; 1: the caller only),
/// in list order. Nothing is logged: the caller reports each scrambled file with
/// LogInstalledFormHashing as it takes the result, so the log keeps its order.
std::vector<InstalledFormDigest> InstalledFormSha256s(const std::vector<InstalledFormFile>& files,
                                                      unsigned threads);

/// The line InstalledFormSha256 logs for a file it scrambles for hashing; nothing for others.
void LogInstalledFormHashing(const InstalledFormDigest& result, const std::string& path);

/// FileSha256 of files by path, kept for one run: every file is read once however many
/// packets of however many version files list it, and files are read on several threads at
/// once. For the files of a tree that nothing writes to while the cache lives; its methods are
/// called from one thread.
class FileDigestCache {
 public:
  /// What a path's digest is read with; called on the workers, several at once.
  using Reader = std::function<std::optional<Sha256Digest>(const std::string& path)>;

  /// `threads`: the threads that read at once, the caller's among them (0: every core).
  /// `read`: FileSha256 unless a caller needs to see or hold the reads.
  explicit FileDigestCache(unsigned threads = 0, Reader read = FileSha256);
  /// Files still waiting to be read are dropped, not read.
  ~FileDigestCache();
  FileDigestCache(const FileDigestCache&) = delete;
  FileDigestCache& operator=(const FileDigestCache&) = delete;

  /// Queues the paths not known yet for reading on the workers, in the order given, and
  /// returns at once: a caller that knows which files it will ask for keeps every core busy
  /// ahead of it.
  void Prefetch(const std::vector<std::string>& paths);

  /// FileSha256 of each path, in the order given. Paths never asked for are read now; a path
  /// still queued is read by the caller rather than waited for, one being read is waited for.
  std::vector<std::optional<Sha256Digest>> Digests(const std::vector<std::string>& paths);

  /// Digests without waiting, for a caller that must keep its step short: the paths not known
  /// yet are queued as Prefetch does, and nothing is returned while any of them is still queued
  /// or being read, so the caller asks again later. Without workers (one thread) the caller
  /// reads them now, as Digests does.
  std::optional<std::vector<std::optional<Sha256Digest>>> DigestsIfReady(
      const std::vector<std::string>& paths);

  /// Paths known so far, asked for or queued; each is read at most once.
  size_t FilesKnown() const { return known_.size(); }

  /// Another reader and thread count; before the first path is asked for or queued.
  void SetReading(unsigned threads, Reader read);

  /// Takes digests through `store` from now on: a file that fits its kept digest is not read,
  /// and what is read goes into the store. Before the first path is asked for or queued.
  void UseStore(std::unique_ptr<DigestStore> store) { store_ = std::move(store); }
  /// The store in use; null without one.
  DigestStore* Store() const { return store_.get(); }
  /// Tells the store (if any) of files this run has just written with these digests (paths as
  /// Digests takes them).
  void Wrote(const std::vector<std::pair<std::string, Sha256Digest>>& files);
  /// Saves the store, if any, once the reads under way are done; false when there is none or
  /// the save failed.
  bool SaveStore();

  struct Slot;

 private:
  /// The slots of the paths in their order, made for those not known yet.
  std::vector<std::pair<const std::string*, Slot*>> SlotsOf(const std::vector<std::string>& paths);
  /// Hands the slots not handed out yet to the workers, a batch of files per task.
  void QueueAll(const std::vector<std::pair<const std::string*, Slot*>>& slots);
  /// Posts one batch and empties it.
  void Queue(std::vector<std::pair<std::string, Slot*>>& batch);

  unsigned threads_;
  Reader read_;
  std::unordered_map<std::string, std::unique_ptr<Slot>> known_;
  std::shared_ptr<std::atomic<bool>> dropped_;  // set when the cache goes; queued reads then skip
  std::unique_ptr<DigestStore> store_;          // before pool_: the reads that use it go first
  std::unique_ptr<platform::WorkerPool> pool_;  // started at the first read; goes before the slots
};

/// MD5 text of a file; 32 zeros for an empty path, an empty text when it cannot be opened.
std::string FileMd5Text(const std::string& path);

/// MD5 text of the whole file, scrambled with `name` as key first when a name is given and is
/// a scrambled name; "0" when the file cannot be read.
std::string FileMd5TextWhole(const std::string& path, std::string_view name = {});

/// MD5 of the bytes.
Md5Digest BufferMd5(const uint8_t* data, size_t size);

/// MD5 text of the bytes; 32 zeros for no bytes or length 0.
std::string BufferMd5Text(const uint8_t* data, size_t size);

/// Lower-case hexadecimal digits of the bytes, two per byte, first byte first.
std::string HexText(const uint8_t* data, size_t size);

/// `base` + "/" (unless empty or already ending in a separator) + `name`, the name's
/// backslashes taken as "/".
std::string JoinDataPath(const std::string& base, std::string_view name);

}  // namespace korvalume
