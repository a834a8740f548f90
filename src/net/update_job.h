// UpdateJob: one update check of the installed game, from the newest version file to the last packet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework_string.h"
#include "net/download.h"
#include "updatedata/version_file.h"

namespace korvalume {

/// The part of the updater's configuration the job reads.
struct UpdateJobSettings {
  FrameworkString gameName;
  FrameworkString platformName = "pc";
  FrameworkString edition;
  std::vector<FrameworkString> modules;
  std::optional<std::string> installationId;    // "installation"
  std::optional<std::string> localVersionFile;  // "local": read the version file from disk
  bool noHash = false;                          // "nohash"
  bool testStage = false;                       // "test"
};

/// Polls the request until it reports the exchange finished, a poll brought no new byte, or
/// `budgetMs` milliseconds have passed; true once it is finished. The connection reads at most
/// one buffer per poll, so this is how a caller ticking every 100 ms still drains a fast link.
bool PollWhileReceiving(HTTPRequest& request, uint32_t budgetMs);

/// Fetches, decodes and parses the version files of the product, renews the updater when the
/// newest one names another, walks back to the installed version and downloads, checks and
/// unpacks the packets that lead to the newest one. The owner calls Step from its timer until
/// it returns true or State() is an end state. Never throws; a failure is state 9 with
/// ErrorText() saying why, or state 1 when the retry budget is spent.
class UpdateJob {
 public:
  /// States, as State() reports them.
  enum : int32_t {
    kCreated = 0,
    kOffline = 1,
    kFetchingVersion = 2,
    kQueueComplete = 3,
    kDownloadingUpdater = 4,
    kUpdaterSaved = 5,
    kDownloadingPacket = 6,
    kPacketSaved = 7,
    kAllInstalled = 8,
    kFailed = 9,
    kParsing = 10,
  };

  /// `host` is the update server as "host" or "host:port" (port 80 when absent); `updaterPath`
  /// the running updater executable, hashed now ("0" when it cannot be read); `versionPath`
  /// the server path of the newest version file. Reads the system proxy; sends nothing.
  UpdateJob(const FrameworkString& host, const std::string& updaterPath, const FrameworkString& versionPath,
            UpdateJobSettings settings);
  UpdateJob(const UpdateJob&) = delete;
  UpdateJob& operator=(const UpdateJob&) = delete;

  // Virtual operations in their fixed slot order.

  /// Destroys the running request (closing its connection), the lists and the parsed file.
  virtual ~UpdateJob();
  /// Advances the job by one step; true tells the owner to stop stepping (state 9, or a
  /// stop decided by the retry policy: state 1 or 9).
  virtual bool Step();
  virtual int32_t State() const;
  /// No packet is left in the queue.
  virtual bool QueueEmpty() const;
  /// The current download's file name; after state 5 the saved updater file.
  virtual std::string FileName() const;
  /// Update number, game name and modules of the newest version file joined by ".".
  virtual std::string VersionId() const;
  virtual std::u16string ErrorText() const;
  /// In state 4 the updater body's size (1 without a request); otherwise the queued bytes,
  /// at least 1.
  virtual int32_t TotalBytes() const;
  /// Bytes of finished packets plus what the running request has received.
  virtual int32_t DoneBytes() const;
  /// Milliseconds from construction to the latest Step.
  virtual int32_t ElapsedMs() const;

  /// A running download that receives nothing for this long is taken as finished without a
  /// body, so the retry policy decides (60 seconds unless set).
  void SetStallTimeoutMs(uint32_t milliseconds) { stallTimeoutMs_ = milliseconds; }
  /// How long one Step keeps polling a request that still delivers data (about 50 ms).
  void SetPollBudgetMs(uint32_t milliseconds) { pollBudgetMs_ = milliseconds; }

  /// Read by the window: packets queued so far and the update number whose predecessor is
  /// being fetched (0 before).
  int32_t packetCount = 0;
  int32_t followNumber = 0;

  /// The download fields the retry policy works on (request, url, state, errorText, proxy).
  const DownloadFields& Download() const { return download_; }
  /// The version files kept because they still need packets, newest first.
  const std::vector<VersionFile>& History() const { return history_; }
  /// The packets still to download, head first.
  const std::vector<PacketEntry>& Queue() const { return queue_; }

 private:
  bool StepFetchVersion();
  bool StepFetchLocalVersion();
  bool StepParse();
  bool StepPacket();
  bool StepUpdater();
  /// Polls the running request for up to the poll budget; true once it is finished (or has
  /// stalled for the stall time-out, which counts as finished without a body).
  bool PollRequest();
  /// Drives the running download of states 2, 4 and 6 to its answer: nothing when the body
  /// can be used, otherwise what Step returns now (a retry has then been started already).
  std::optional<bool> AwaitAnswer(const std::u16string& noRequestText, bool restartFromQueue);
  void Start(const FrameworkString& url);
  void StartNextPacket();
  void Select(const VersionFile& file);
  bool SavePacket();
  FrameworkString ServerUrl(const FrameworkString& path) const;
  int32_t& state() { return download_.state; }

  FrameworkString host_;
  int32_t port_ = 80;
  DownloadFields download_;  // state, request, errorText, url, proxy settings
  FrameworkString fileName_;
  FrameworkString ownHash_;
  std::string versionId_;
  FrameworkString path_;
  bool isFirst_ = false;
  std::unique_ptr<VersionFile> parsing_;
  int32_t versionFileCount_ = 0;
  std::vector<VersionFile> history_;
  std::vector<PacketEntry> queue_;
  int32_t totalBytes_ = 1;
  int32_t doneBytes_ = 0;
  uint32_t startTick_ = 0;
  uint32_t lastTick_ = 0;
  UpdateJobSettings settings_;
  std::u16string textNoConnection_;
  std::u16string textFailDownUpdater_;
  std::u16string textFailFileUpdate_;

  // Server paths of the version files fetched so far, the newest first.
  std::vector<std::string> fetchedPaths_;
  uint32_t stallTimeoutMs_ = 60000;
  uint32_t pollBudgetMs_ = 50;
  int32_t stallBytes_ = -1;
  uint32_t stallSinceTick_ = 0;
};

}  // namespace korvalume
