// SceneUpdate: keeps the folder of loose content files in step with the content service's
// manifest, one phase per step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/bucket_table.h"
#include "framework/byte_buffer.h"
#include "framework/framework_string.h"

namespace korvalume {

class Transfer;

/// The phases of a run; the number of each is what the flow shows and logs.
enum class SceneState : uint8_t {
  Created = 0,
  FetchManifest = 1,  // fetch and read the manifest
  ManifestRead = 2,
  Plan = 3,      // check the local files, plan the downloads
  Download = 4,  // one file per step
  Move = 5,      // the checked downloads go into place
  Done = 6,
  Failed = 7,
};

/// One file of the manifest.
struct SceneFileEntry {
  std::string name;  // a plain file name: the download address's last component
  std::string url;   // "host[:port]/path", an "http://" in front allowed
  std::string hash;  // MD5 text of the plain content
};

/// The entries of a manifest over one folder. Files are read from readDir; the scrambling key
/// and the hash of a file use keyDir + name, so a download kept beside the content folder
/// hashes as it will once it is moved there.
class SceneFileSet {
 public:
  SceneFileSet(std::string readDir, std::string keyDir);

  /// Adds the entry under the key unless the key is present already (the first one wins).
  bool Add(const std::string& key, const SceneFileEntry& entry);
  /// The entry of a key; null when absent.
  const SceneFileEntry* Find(const std::string& key) const;
  /// Forgets every entry and mismatch.
  void Clear();
  int32_t Count() const { return table_.Count(); }

  /// Hashes every entry's file in table order; a file that cannot be read hashes as "0". True
  /// when every file hashes as announced; the names that do not are Mismatches(), in that order.
  bool Check();
  const std::vector<std::string>& Mismatches() const { return mismatches_; }

 private:
  std::string readDir_;
  std::string keyDir_;
  std::vector<SceneFileEntry> entries_;
  // The order of a check, and so of the downloads, is the table's bucket order.
  BucketTable<FrameworkString, int32_t> table_{128};
  std::vector<std::string> mismatches_;
};

/// Why a run failed, one value per message of its report.
enum class SceneFailure : uint8_t {
  NoManifest,       // the manifest could not be fetched
  ManifestAddress,  // detail: the service address it was fetched from
  FileDownload,     // detail: the file's address
  FinalCheck,       // a download is missing or does not hash as announced
  FileNotMoved,     // detail: source, target: where it was to go
};

struct SceneError {
  SceneFailure failure = SceneFailure::NoManifest;
  std::string detail;
  std::string target;

  bool operator==(const SceneError&) const = default;
};

/// The text of one failure, as the report lists it.
std::string SceneErrorText(const SceneError& error);

/// A manifest larger than this is not one the service sends; its fetch fails.
inline constexpr size_t kMaxManifestBytes = size_t{4} << 20;
/// One content file larger than this counts as a failed download.
inline constexpr size_t kMaxSceneFileBytes = size_t{256} << 20;
/// Attempts of one fetch; a 404 ends them early.
inline constexpr int kSceneFetchAttempts = 10;
/// How long one attempt may go without a byte of its answer: the connection has no time-out of
/// its own, and a server that neither answers nor closes would hold the fetch for ever.
inline constexpr uint32_t kSceneAttemptWaitMs = 3000;
/// The path of the manifest request on the service.
inline constexpr const char kSceneServicePath[] = "/Service/update.asmx/GetUpdateFile";

/// What the scene-service setting asks for.
enum class SceneServiceKind : uint8_t {
  Off,      // empty: the game has no scene service, and the flow runs no scene update
  Address,  // a usable address
  Refused,  // a text that is no address this updater can fetch from; the scene update is off
};

struct SceneService {
  SceneServiceKind kind = SceneServiceKind::Off;
  std::string url;      // Address: "http://host[:port]/path[?query]"
  std::string refusal;  // Refused: why, for the updater log
};

/// Reads the scene-service setting: empty is Off; "host" or "host:port" is the service path on
/// that server; "http://host[:port]/path?query" (scheme in any case) is that address, its query
/// joining the request body; "http://host[:port]" alone takes the service path too. The host
/// may hold no blank, control character, "@", "[" or "]", and a port is 1 to 65535 in decimal
/// digits. Anything else, another scheme included, is Refused.
SceneService ParseSceneService(std::string_view setting);

/// What a run is created with.
struct SceneSettings {
  std::string serviceUrl;  // "host[:port]/path[?extra]"; extra joins the request body
  std::string baseDir;     // the content folder; a "/" is appended when missing
  std::string game;
  std::string edition;
  std::string profileFile;  // names the players whose nicknames the request sends; empty: none
  std::string manifestKey;  // the key the manifest and ".xml" files are scrambled with
  uint32_t attemptWaitMs = kSceneAttemptWaitMs;
  /// The longest one Step waits for a running fetch; the owner's tick goes on between steps.
  uint32_t pollMs = 10;
};

/// The content update: one per run, stepped until Step returns true. Every failure is logged,
/// listed in Errors() and ends the run in state Failed; the game folder outside the content
/// folder is never written, and a file is never left half-written in it.
class SceneUpdate {
 public:
  explicit SceneUpdate(SceneSettings settings);
  SceneUpdate(const SceneUpdate&) = delete;
  SceneUpdate& operator=(const SceneUpdate&) = delete;
  ~SceneUpdate();

  /// Advances by at most one phase, waiting at most about `pollMs` for a running fetch, which
  /// goes on between steps; true once the run is over.
  bool Step();

  SceneState State() const { return state_; }
  /// A fetch runs on: the last Step only waited for it, and nothing it shows has changed.
  bool Fetching() const { return fetching_; }
  int32_t FetchIndex() const { return fetchIndex_; }
  int32_t FetchTotal() const { return static_cast<int32_t>(fetchList_.size()); }
  const std::vector<SceneError>& Errors() const { return errors_; }
  /// Empty without errors; otherwise "QUIB ERROR: update failed:\n" and the messages, separated
  /// by "\n\r".
  std::string ErrorReport() const;

  /// The request body: game, edition and the nicknames of the profile file, each URL-encoded, and
  /// the part of the service address after "?". A profile file that cannot be read names nobody.
  std::string RequestBody() const;
  const SceneFileSet& Current() const { return current_; }
  const std::string& BaseDir() const { return baseDir_; }

  /// Reads a descrambled manifest into the file set. Lines end in "\r" or "\r\n"; a line is the
  /// address, a blank and the hash. Lines whose file name is not a plain one (a separator, a
  /// colon, "." or "..", empty) or whose address is not printable are skipped with a log line.
  static void ReadManifest(std::string_view text, SceneFileSet& into);

 private:
  /// Starts up to kSceneFetchAttempts requests of the address (a POST with a non-empty body),
  /// one after another, for the body of the first status-200 answer with at least one byte and
  /// at most `limit` bytes; a 404 ends them. False when the address cannot be fetched.
  bool StartFetch(const std::string& address, const std::string& body, size_t limit);
  /// Polls the running fetch for about `pollMs`: nothing while it runs, else its end, the body
  /// or nothing when it failed.
  enum class FetchEnd : uint8_t { Running, Body, Nothing };
  FetchEnd PollFetch();
  void FetchManifest();
  void Plan();
  void DownloadOne();
  void MoveIntoPlace();
  void AddError(SceneFailure failure, std::string detail = {}, std::string target = {});

  SceneSettings settings_;
  std::string baseDir_;
  std::string newDir_;
  SceneState state_ = SceneState::Created;
  SceneFileSet current_;
  SceneFileSet incoming_;
  std::vector<SceneFileEntry> fetchList_;
  int32_t fetchIndex_ = 0;
  int32_t failures_ = 0;
  std::vector<SceneError> errors_;
  // The fetch of the manifest or of one file; its attempts are this run's own, never the
  // update's retry budget, and it never goes through a proxy.
  std::unique_ptr<Transfer> transfer_;
  bool fetching_ = false;
  std::string fetchAddress_;
  size_t fetchLimit_ = 0;
  ByteBuffer fetched_;
};

}  // namespace korvalume
