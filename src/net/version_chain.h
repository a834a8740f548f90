// VersionChain: the version files of one update check, from the newest back to the installed one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework_string.h"
#include "net/download_url.h"
#include "net/job_status.h"
#include "net/transfer.h"
#include "net/update_job_settings.h"
#include "updatedata/dropped_files.h"
#include "updatedata/manifest.h"
#include "updatedata/version_file.h"

namespace korvalume {

/// Fetches, decodes and parses the version files with their manifests, renews the updater
/// when the newest names another, and walks back to the installed version, leaving the
/// packets that lead to the newest one in the queue it is given. It owns the server address
/// and the version folder: every path and URL of the chain is built here.
class VersionChain final {
 public:
  /// `queue` receives the packets once the chain is walked; `updaterPath` is hashed now.
  VersionChain(ServerAddress server, const std::string& updaterPath, const FrameworkString& versionPath,
               UpdateJobSettings settings, JobStatus& status, Transfer& transfer,
               std::vector<PacketEntry>& queue);
  VersionChain(const VersionChain&) = delete;
  VersionChain& operator=(const VersionChain&) = delete;
  ~VersionChain();

  /// The first step: the newest version file's request (none for a local one). True when the
  /// job cannot start.
  bool Begin();
  /// One step of FetchingVersion, Parsing or DownloadingUpdater; true to stop stepping.
  bool StepFetch();
  bool StepParse();
  bool StepUpdater();

  void SetPollBudgetMs(uint32_t milliseconds) { pollBudgetMs_ = milliseconds; }
  void SetParseBudgetMs(uint32_t milliseconds) { parseBudgetMs_ = milliseconds; }
  void SetInstalledDigestReading(unsigned threads, FileDigestCache::Reader read) {
    installedDigests_->SetReading(threads, std::move(read));
  }
  void SetVersionFileCapBytes(int64_t bytes) { versionFileCap_ = bytes; }
  void SetUpdaterCapBytes(int64_t bytes) { updaterCap_ = bytes; }
  void SetVersionFileDeadlineMs(int64_t milliseconds) { documentDeadlineMs_ = milliseconds; }

  int32_t FollowNumber() const { return followNumber_; }
  /// The version file being fetched has come, and its manifest is asked for.
  bool VersionFileFetched() const { return versionText_.has_value(); }
  const std::string& VersionId() const { return versionId_; }
  const std::vector<VersionFile>& History() const { return history_; }
  std::vector<DroppedFile> FilesLeftByOlderVersions() const;
  /// The manifest's entry for a packet, when it lists one.
  std::optional<ManifestPacket> ExpectedArchive(const PacketEntry& packet) const;
  /// Records the newest version as installed; once every packet of the queue is in place.
  void RecordInstalled() const;
  /// The run's digests of the installed files; the packets put in place tell it what they wrote.
  FileDigestCache& InstalledDigests() const { return *installedDigests_; }

 private:
  bool StepFetchVersion();
  bool StepFetchManifest();
  bool StepFetchLocalVersion();
  /// Starts a download whose body may not pass `maxBody` bytes (0: no limit of its own).
  void Start(const FrameworkString& url, const TransferStart& how);
  /// Starts the first request of a version file or manifest, whose deadline begins now.
  void StartDocument(const FrameworkString& url, MissingRule missing = MissingRule::Retried);
  /// The query of a version file or manifest on the server.
  FrameworkString DocumentQuery(const std::string& path, bool includeHardware) const;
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
  /// The version file being fetched has been decoded: its text waits for its manifest.
  void BeginParse(FrameworkString text);
  void SetState(JobState state) { status_.state = state; }

  ServerAddress server_;
  // The folder of the product's version files on the server, and the running file's path in it.
  std::string folder_;
  std::string path_;
  UpdateJobSettings settings_;
  JobStatus& status_;
  Transfer& transfer_;
  std::vector<PacketEntry>& queue_;

  // The newest version file's update number, recorded once everything is installed.
  int32_t newestNumber_ = -1;
  int32_t followNumber_ = 0;
  // The highest update number the folder's record had installed before this run.
  std::optional<int32_t> installedNumber_;
  // Set while older version files are read only for their listings: the update number down to
  // which they are read.
  std::optional<int32_t> listingDownTo_;
  FrameworkString ownHash_;
  std::string versionId_;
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
  // Server paths of the version files fetched so far, the newest first.
  std::vector<std::string> fetchedPaths_;

  uint32_t pollBudgetMs_ = 50;
  uint32_t parseBudgetMs_;
  int64_t versionFileCap_;
  int64_t updaterCap_;
  // The deadline of each version file and manifest, from its first request to its answer.
  int64_t documentDeadlineMs_;
};

}  // namespace korvalume
