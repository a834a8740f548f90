// UpdateJob: one update check of the installed game, from the newest version file to the last packet.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework_string.h"
#include "net/download.h"
#include "net/download_url.h"
#include "net/job_status.h"
#include "net/packet_pipeline.h"
#include "net/transfer.h"
#include "net/update_job_settings.h"
#include "net/version_chain.h"
#include "updatedata/dropped_files.h"
#include "updatedata/version_file.h"

namespace korvalume {

/// Fetches, decodes and parses the version files of the product, renews the updater when the
/// newest one names another, walks back to the installed version and downloads, checks and
/// unpacks the packets that lead to the newest one. The owner calls Step from its timer until
/// it returns true or State() is an end state. Never throws; a failure is JobState::Failed
/// with Error() saying why, or JobState::Offline when the retry budget is spent.
///
/// The job is a facade: one Transfer carries every download of the chain and the queue's head,
/// the VersionChain walks the version files and the PacketPipeline installs the packets.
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
  JobState State() const { return status_.state; }
  /// No packet is left in the queue.
  bool QueueEmpty() const { return pipeline_.Queue().empty(); }
  /// The current download's file name; after UpdaterSaved the saved updater file.
  std::string FileName() const { return status_.fileName.Str(); }
  /// Update number, game name and modules of the newest version file joined by ".".
  std::string VersionId() const { return chain_.VersionId(); }
  /// Why the job failed; a job that ends offline may still carry the NoData of an earlier answer.
  const JobError& Error() const { return status_.error; }
  /// While the updater downloads, its body's size (1 without a request); otherwise the
  /// queued bytes, at least 1.
  int64_t TotalBytes() const;
  /// Bytes of finished packets plus what the running request has received.
  int64_t DoneBytes() const;
  /// Milliseconds from construction to the latest Step.
  int32_t ElapsedMs() const { return static_cast<int32_t>(lastTick_ - startTick_); }

  /// A running download that receives nothing for this long is taken as finished without a
  /// body, so the retry policy decides (60 seconds unless set).
  void SetStallTimeoutMs(uint32_t milliseconds) { transfer_.SetStallTimeoutMs(milliseconds); }
  /// How long one Step waits for a running request to finish (about 50 ms).
  void SetPollBudgetMs(uint32_t milliseconds) {
    pollBudgetMs_ = milliseconds;
    chain_.SetPollBudgetMs(milliseconds);
    pipeline_.SetPollBudgetMs(milliseconds);
  }
  /// Every request's first-byte deadline (15 seconds unless set).
  void SetFirstByteTimeoutMs(uint32_t milliseconds);
  /// Every request's low-speed rule: fewer than `bytesPerSecond` averaged over `windowMs` is a
  /// stall (1 KiB/s over 30 seconds unless set).
  void SetLowSpeedLimit(uint32_t bytesPerSecond, uint32_t windowMs);
  /// Time without progress the version check may spend over all its attempts before the job
  /// goes offline (45 seconds unless set).
  void SetSilenceBudgetMs(uint32_t milliseconds) { transfer_.SetSilenceBudgetMs(milliseconds); }
  /// How long one Step keeps parsing a version file (about 50 ms); at least one line is
  /// parsed per Step, so 0 parses line by line.
  void SetParseBudgetMs(uint32_t milliseconds) { chain_.SetParseBudgetMs(milliseconds); }
  /// Reads the installed files' digests with `read` on `threads` threads (0: every core) instead
  /// of FileSha256 on every core; before the first Step.
  void SetInstalledDigestReading(unsigned threads, FileDigestCache::Reader read) {
    chain_.SetInstalledDigestReading(threads, std::move(read));
  }
  /// The largest version file accepted (the version-file cap setting unless set).
  void SetVersionFileCapBytes(int64_t bytes) { chain_.SetVersionFileCapBytes(bytes); }
  /// The largest new updater accepted (the updater cap setting unless set).
  void SetUpdaterCapBytes(int64_t bytes) { chain_.SetUpdaterCapBytes(bytes); }
  /// The largest packet of signed size 0 accepted (the packet cap setting unless set).
  void SetPacketCapBytes(int64_t bytes) { pipeline_.SetPacketCapBytes(bytes); }
  /// The largest signed packet size downloaded into memory; a larger packet goes to a file in
  /// the game folder (the packet memory setting unless set).
  void SetPacketMemoryBytes(int64_t bytes) { pipeline_.SetPacketMemoryBytes(bytes); }
  /// How long each version file, and each manifest, may take from its first request to its
  /// answer, retries included, before the job goes offline (the version-file deadline setting
  /// unless set).
  void SetVersionFileDeadlineMs(int64_t milliseconds) { chain_.SetVersionFileDeadlineMs(milliseconds); }
  /// How many packets behind the queue's head may be downloaded and checked ahead of their turn
  /// (as many as the staging journals allow unless set); 0 takes one packet at a time.
  void SetPacketsAhead(unsigned count) { pipeline_.SetPacketsAhead(count); }

  /// Read by the window: packets queued so far.
  int32_t PacketCount() const { return pipeline_.PacketCount(); }
  /// Read by the window: the update number whose predecessor is being fetched (0 before).
  int32_t FollowNumber() const { return chain_.FollowNumber(); }

  /// The one download the chain and the queue's head go through.
  const Transfer& Download() const { return transfer_; }
  /// The version files kept because they still need packets, newest first.
  const std::vector<VersionFile>& History() const { return chain_.History(); }
  /// The packets still to download, head first.
  const std::vector<PacketEntry>& Queue() const { return pipeline_.Queue(); }
  /// The files the older version files of this run's chain listed and the newest lists no
  /// more, with the digests their manifests give (see DroppedFiles). Once AllInstalled, these
  /// are what the installed packets left behind; a fresh install's chain walks back to the
  /// first version, so it sees every file the older patches brought, also when the newest
  /// version's own packets are taken instead of the patches.
  std::vector<DroppedFile> FilesLeftByOlderVersions() const { return chain_.FilesLeftByOlderVersions(); }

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
  /// Gives the chain and the pipeline what is left of this Step's budget.
  void LendPollBudget(uint32_t milliseconds);

  JobStatus status_;
  Transfer transfer_;
  // The pipeline keeps a reference to the chain, which it reads only once packets are queued;
  // the chain fills the pipeline's queue.
  PacketPipeline pipeline_;
  VersionChain chain_;
  uint32_t startTick_ = 0;
  uint32_t lastTick_ = 0;
  uint32_t pollBudgetMs_ = 50;
};

}  // namespace korvalume
