// UpdateJob: one update check of the installed game, from the newest version file to the last packet.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/byte_buffer.h"
#include "framework/framework_string.h"
#include "net/download.h"
#include "net/download_url.h"
#include "updatedata/dropped_files.h"
#include "updatedata/manifest.h"
#include "updatedata/version_file.h"

namespace korvalume {

namespace platform {
class WorkerPool;
}

/// The platform folder every build used before each system had its own: an installed record
/// kept under it still counts for a build of another folder.
inline constexpr const char* kSharedPlatformFolder = "pc";

/// The part of the updater's configuration the job reads.
struct UpdateJobSettings {
  FrameworkString gameName;
  FrameworkString platformName = kSharedPlatformFolder;
  FrameworkString edition;
  std::vector<FrameworkString> modules;         // each name once, in the order given
  std::optional<std::string> installationId;    // "installation"
  std::optional<std::string> localVersionFile;  // "local": read the version file from disk
  bool noHash = false;                          // "nohash"
  bool testStage = false;                       // "test"
  /// Every fetched version file that lists a packet needs a valid manifest; off, a missing one
  /// is refused only once the folder has seen one.
  bool requireManifest = true;
  /// What the first version check tells the server about the machine; none without one.
  SystemReportSource systemReport;
  /// This run is the renewed updater of this start (it was started to remove its download):
  /// another updater named now is not renewed to before the next start.
  bool renewedThisStart = false;
};

/// The folder of a product's version files on the update server:
/// "/<game>/<platform>/live/<edition>/", "/test/" instead of "/live/" for the test stage.
std::string VersionFolder(const FrameworkString& gameName, const FrameworkString& platformName,
                          const FrameworkString& edition, bool testStage);

/// The newest version file's name in that folder: "_main.txt.bin", or with modules "_" and each
/// module followed by "." before "txt.bin".
std::string NewestVersionFileName(const std::vector<FrameworkString>& modules);

/// Waits for the request to finish, at most `budgetMs` milliseconds; true once it is finished.
/// The request receives on its own thread whether or not anyone waits, so a caller ticking
/// every 100 ms loses nothing between its steps; the wait only keeps back-to-back steps from
/// spinning. An answer that, at the pace of this wait, ends within `budgetMs * 4 / 5` more is
/// waited for that much longer, so its end is not left to be seen at the next tick.
bool PollWhileReceiving(HTTPRequest& request, uint32_t budgetMs);

/// Fetches, decodes and parses the version files of the product, renews the updater when the
/// newest one names another, walks back to the installed version and downloads, checks and
/// unpacks the packets that lead to the newest one. The owner calls Step from its timer until
/// it returns true or State() is an end state. Never throws; a failure is JobState::Failed
/// with Error() saying why, or JobState::Offline when the retry budget is spent.
class UpdateJob final {
 public:
  /// `server` is the update server (an empty host fails the first step); `updaterPath` the
  /// running updater executable, hashed now ("0" when it cannot be read); `versionPath` the
  /// server path of the newest version file. Reads the system proxy; sends nothing.
  UpdateJob(ServerAddress server, const std::string& updaterPath, const FrameworkString& versionPath,
            UpdateJobSettings settings);
  UpdateJob(const UpdateJob&) = delete;
  UpdateJob& operator=(const UpdateJob&) = delete;

  /// Destroys the running request (closing its connection), the lists and the parsed file.
  ~UpdateJob();
  /// Advances the job by one step; true tells the owner to stop stepping (a failure, or a
  /// stop decided by the retry policy: offline or failed).
  bool Step();
  JobState State() const { return download_.state; }
  /// No packet is left in the queue.
  bool QueueEmpty() const { return queue_.empty(); }
  /// The current download's file name; after UpdaterSaved the saved updater file.
  std::string FileName() const { return fileName_.Str(); }
  /// Update number, game name and modules of the newest version file joined by ".".
  std::string VersionId() const { return versionId_; }
  /// Why the job failed; a job that ends offline may still carry the NoData of an earlier answer.
  const JobError& Error() const { return download_.error; }
  /// While the updater downloads, its body's size (1 without a request); otherwise the
  /// queued bytes, at least 1.
  int32_t TotalBytes() const;
  /// Bytes of finished packets plus what the running request has received.
  int32_t DoneBytes() const;
  /// Milliseconds from construction to the latest Step.
  int32_t ElapsedMs() const { return static_cast<int32_t>(lastTick_ - startTick_); }

  /// A running download that receives nothing for this long is taken as finished without a
  /// body, so the retry policy decides (60 seconds unless set).
  void SetStallTimeoutMs(uint32_t milliseconds) { stallTimeoutMs_ = milliseconds; }
  /// How long one Step waits for a running request to finish (about 50 ms).
  void SetPollBudgetMs(uint32_t milliseconds) { pollBudgetMs_ = milliseconds; }
  /// Every request's first-byte deadline (15 seconds unless set).
  void SetFirstByteTimeoutMs(uint32_t milliseconds) { limits_.firstByteMs = milliseconds; }
  /// Every request's low-speed rule: fewer than `bytesPerSecond` averaged over `windowMs` is a
  /// stall (1 KiB/s over 30 seconds unless set).
  void SetLowSpeedLimit(uint32_t bytesPerSecond, uint32_t windowMs) {
    limits_.lowSpeedBytesPerSecond = bytesPerSecond;
    limits_.lowSpeedWindowMs = windowMs;
  }
  /// Time without progress the version check may spend over all its attempts before the job
  /// goes offline (45 seconds unless set).
  void SetSilenceBudgetMs(uint32_t milliseconds) { silenceBudgetMs_ = milliseconds; }
  /// How long one Step keeps parsing a version file (about 50 ms); at least one line is
  /// parsed per Step, so 0 parses line by line.
  void SetParseBudgetMs(uint32_t milliseconds) { parseBudgetMs_ = milliseconds; }
  /// Reads the installed files' digests with `read` on `threads` threads (0: every core) instead
  /// of FileSha256 on every core; before the first Step.
  void SetInstalledDigestReading(unsigned threads, FileDigestCache::Reader read) {
    installedDigests_ = std::make_unique<FileDigestCache>(threads, std::move(read));
  }
  /// The largest version file accepted (the version-file cap setting unless set).
  void SetVersionFileCapBytes(int64_t bytes) { versionFileCap_ = bytes; }
  /// The largest new updater accepted (the updater cap setting unless set).
  void SetUpdaterCapBytes(int64_t bytes) { updaterCap_ = bytes; }
  /// The largest packet of signed size 0 accepted (the packet cap setting unless set).
  void SetPacketCapBytes(int64_t bytes) { packetCap_ = bytes; }
  /// How long each version file, and each manifest, may take from its first request to its
  /// answer, retries included, before the job goes offline (the version-file deadline setting
  /// unless set).
  void SetVersionFileDeadlineMs(int64_t milliseconds) { documentDeadlineMs_ = milliseconds; }
  /// How many packets behind the queue's head may be downloaded and checked ahead of their turn
  /// (as many as the staging journals allow unless set); 0 takes one packet at a time.
  void SetPacketsAhead(unsigned count);

  /// Read by the window: packets queued so far.
  int32_t PacketCount() const { return packetCount_; }
  /// Read by the window: the update number whose predecessor is being fetched (0 before).
  int32_t FollowNumber() const { return followNumber_; }

  /// The download fields the retry policy works on (request, url, state, error, proxy).
  const DownloadFields& Download() const { return download_; }
  /// The version files kept because they still need packets, newest first.
  const std::vector<VersionFile>& History() const { return history_; }
  /// The packets still to download, head first.
  const std::vector<PacketEntry>& Queue() const { return queue_; }
  /// The files the older version files of this run's chain listed and the newest lists no
  /// more, with the digests their manifests give (see DroppedFiles). Once AllInstalled, these
  /// are what the installed packets left behind; a fresh install's chain walks back to the
  /// first version, so it sees every file the older patches brought.
  std::vector<DroppedFile> FilesLeftByOlderVersions() const;

 private:
  /// What a step within one state leaves behind when it has done something: the manifest's
  /// fetch begun, the head's install ended, a packet gone from the queue.
  struct StepMark {
    bool versionFetched = false;
    bool installing = false;
    size_t queued = 0;
    bool operator==(const StepMark&) const = default;
  };
  StepMark Mark() const;
  /// One step of the state the job is in; true tells the owner to stop stepping.
  bool StepOnce();
  bool StepFetchVersion();
  bool StepFetchManifest();
  bool StepFetchLocalVersion();
  bool StepParse();
  bool StepPacket();
  bool StepUpdater();
  /// Waits up to the poll budget for the running request; true once it is finished (or has
  /// stalled for the stall time-out, which counts as finished without a body).
  bool PollRequest();
  /// What the running download has come to.
  enum class Answer {
    Ready,         // the body can be used
    Pending,       // still running, or retried (started again already); Step returns false
    StopStepping,  // the policy stopped the job; Step returns true
    Missing,       // with `missingIsAnswer`: the server has no such file (404, or a web page)
  };
  /// Drives the running download of a version file, the updater or a packet to its answer;
  /// without a request the job fails with `noRequest`. With `missingIsAnswer` a file the
  /// server does not have is an answer, not a reason to retry.
  Answer AwaitAnswer(JobFailure noRequest, bool restartFromQueue, bool missingIsAnswer = false);
  /// Starts a download whose body may not pass `maxBody` bytes (0: no limit of its own).
  void Start(const FrameworkString& url, int64_t maxBody);
  /// Starts the first request of a version file or manifest, whose deadline begins now.
  void StartDocument(const FrameworkString& url);
  /// The most a packet's body may have: its signed size, or the packet cap for a size of 0.
  int64_t PacketBodyLimit(const PacketEntry& packet) const;
  /// The stored download again, for a retry.
  void Restart();
  void StartNextPacket();
  /// Hands the downloaded body of queue entry `index` to a worker.
  void PostWork(size_t index, ByteBuffer archive);
  /// Waits (for about the poll budget) for the head's check, then puts its files in place.
  bool StepInstall();
  /// Keeps downloads running for the packets behind the head, several at once in queue order,
  /// and hands each usable body to a worker; never more than the packets allowed ahead, nor
  /// more bytes held than the bound of bodies ahead. Never waits.
  void RunAhead();
  /// The run of queue entry `index`, made on first use; runs stay aligned with the queue.
  struct PacketRun& RunAt(size_t index);
  void Select(const VersionFile& file);
  /// Why the newest version file, which names another updater, is not to renew it; empty when
  /// it is.
  std::string RenewalRefusal(const VersionFile& file) const;
  /// Keeps what the version file lists, for FilesLeftByOlderVersions.
  void RecordListing(const VersionFile& file);
  /// What follows a version file that needs no renewal: the queue when it is the installed
  /// version or the oldest, else the fetch of its predecessor.
  void WalkChain(const VersionFile& file);
  /// Starts the fetch of the version file's predecessor; false when it names none (or is
  /// version 0). True also when the chain loops, which fails the job.
  bool FetchPredecessor(const VersionFile& file);
  /// A version file read only for the files it lists, while the newest is installed already.
  void ListOlderVersion(const VersionFile& file);
  /// Holds the version file to the manifest that came with it; false when the job failed.
  bool CheckManifest(const VersionFile& file);
  /// The manifest's entry for a packet, when it lists one.
  std::optional<ManifestPacket> ExpectedArchive(const PacketEntry& packet) const;
  /// Turns the head's finished check into the job's outcome; false when the job failed.
  bool SavePacket();
  FrameworkString UrlOnServer(const FrameworkString& path) const;
  void SetState(JobState state) { download_.state = state; }
  void Fail(JobError error);

  ServerAddress server_;
  int32_t packetCount_ = 0;
  // The newest version file's update number, recorded once everything is installed.
  int32_t newestNumber_ = -1;
  int32_t followNumber_ = 0;
  // The highest update number the folder's record had installed before this run.
  std::optional<int32_t> installedNumber_;
  // Set while older version files are read only for their listings: the update number down to
  // which they are read.
  std::optional<int32_t> listingDownTo_;
  DownloadFields download_;  // state, request, error, url, proxy settings
  FrameworkString fileName_;
  FrameworkString ownHash_;
  std::string versionId_;
  FrameworkString path_;
  bool isFirst_ = false;
  std::unique_ptr<VersionFile> parsing_;
  // The newest version file while the updater it names is downloaded.
  std::unique_ptr<VersionFile> renewalFrom_;
  // The newest version file's path in the shared platform folder, whose record counts while this
  // path has none; empty when this job looks there itself.
  std::string sharedRecordPath_;
  // Every version file of the chain checks its packets against these: each installed file is
  // read once per run.
  std::unique_ptr<FileDigestCache> installedDigests_ = std::make_unique<FileDigestCache>();
  // The fetched version file's text while its manifest is fetched.
  std::optional<std::string> versionText_;
  // What came of looking for the manifest of the version file being parsed.
  enum class ManifestLook : uint8_t {
    NotLooked,  // a local version file: no manifest belongs to it
    Missing,
    Invalid,  // `manifestProblem_` says why
    Valid,    // the last of `manifests_`
  };
  ManifestLook manifestLook_ = ManifestLook::NotLooked;
  std::string manifestProblem_;
  // Every valid manifest of the chain; version files keep pointers into it.
  std::vector<std::unique_ptr<Manifest>> manifests_;
  // The archives the manifests list, by packet URL.
  std::map<std::string, ManifestPacket> expectedArchives_;
  int32_t versionFileCount_ = 0;
  // The files the chain's newest version file lists, and each older one's with its manifest.
  std::vector<std::string> newestListing_;
  std::vector<VersionListing> olderListings_;
  std::vector<VersionFile> history_;
  std::vector<PacketEntry> queue_;
  int32_t totalBytes_ = 1;
  int32_t doneBytes_ = 0;
  uint32_t startTick_ = 0;
  uint32_t lastTick_ = 0;
  UpdateJobSettings settings_;

  // Server paths of the version files fetched so far, the newest first.
  std::vector<std::string> fetchedPaths_;
  uint32_t stallTimeoutMs_ = 60000;
  uint32_t pollBudgetMs_ = 50;
  int32_t stallBytes_ = 0;
  uint32_t stallSinceTick_ = 0;
  // Deadlines and the low-speed rule for every request; the body limit is set per download.
  TransferLimits limits_;
  int64_t versionFileCap_;
  int64_t updaterCap_;
  int64_t packetCap_;
  // The deadline of each version file and manifest, and when the running one was first asked for.
  int64_t documentDeadlineMs_;
  uint32_t documentTick_ = 0;
  uint32_t silenceBudgetMs_;
  uint32_t parseBudgetMs_;
  // Time without progress that ended attempts of the version check, that plus the running
  // silence, and when the running attempt started.
  // Packets downloaded, checked and staged ahead: runs_[i] belongs to queue_[i], the head's
  // first. Their work runs on `pool_`; the tick reads results and puts files in place in queue
  // order only.
  std::deque<std::unique_ptr<PacketRun>> runs_;
  std::unique_ptr<platform::WorkerPool> pool_;  // after runs_: goes first, so no task outlives them
  unsigned packetsAhead_;
  bool installing_ = false;  // the head's body is with a worker or waits to be put in place
  uint32_t silentMs_ = 0;
  uint32_t versionSilenceMs_ = 0;
  uint32_t attemptTick_ = 0;
};

}  // namespace korvalume
