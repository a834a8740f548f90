// UpdateJob: version-file chain, updater renewal and packet downloads, one step at a time.
#include "net/update_job.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <set>
#include <utility>

#include "framework/log.h"
#include "framework/settings.h"
#include "net/installed_record.h"
#include "platform/clock.h"
#include "platform/executable_kind.h"
#include "platform/files.h"
#include "platform/workers.h"
#include "updatedata/hashes.h"
#include "updatedata/installed_file.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"
#include "updatedata/signed_document.h"

namespace korvalume {

namespace {

// Parsing a version file is paced by time, not by lines: lines cost from a few bytes to a
// directory of file hashes, and the window needs its tick while a large game's hundreds of
// thousands of lines are read.
constexpr uint32_t kParseBudgetMs = 50;

// A server that accepts and stays silent must not hold the game back for long: three silent
// attempts at the first-byte deadline, then the updater goes offline and the game starts.
// Only time without progress counts, so a slow but moving answer is never cut by it.
constexpr uint32_t kVersionCheckSilenceMs = 45000;

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The server has no such file: a 404 or 410, a 403 as private buckets and many CDNs answer for
// a file that is not there, or the web page some servers send with status 200. Other refusals
// (401, 5xx) may pass, and are retried as any failed exchange.
bool IsMissingFile(const HTTPRequest& request) {
  if (request.Failed()) return false;
  const int32_t status = request.Status();
  if (status == 403 || status == 404 || status == 410) return true;
  static constexpr std::string_view kDoctype = "<!DOCTYPE";
  const ByteBuffer& body = request.Response();
  return request.Status() == 200 && body.size() >= kDoctype.size() &&
         std::equal(kDoctype.begin(), kDoctype.end(), body.begin());
}

// Archives held at once by the packets that run ahead of the head: with install packets of a few
// megabytes the staging journals bound the count first, and a game of huge packets still holds
// at most about this much beyond the one at the head.
constexpr int64_t kAheadBytes = int64_t{64} << 20;

// Connections open at once for the packets behind the head. On a long link one connection
// leaves the line idle while each packet pays its round trips before its first byte; a few
// keep it full, and more would only share the same line and the server's patience.
constexpr size_t kDownloadsAhead = 4;

}  // namespace

// What a worker makes of one downloaded packet: the manifest check, the descrambling and the
// staged, checked files. The tick reads it only once `done` is set.
struct PacketWork {
  PacketEntry packet;
  std::string key;  // the packet's file name: the scrambling key
  std::optional<ManifestPacket> expected;
  unsigned slot = 0;
  ByteBuffer archive;  // descrambled by the worker, kept for a check made again
  bool descrambled = false;
  bool matchesManifest = true;
  StagedPacket staged;
  LogLines log{true};
  std::atomic<bool> done{false};

  void Run() {
    if (expected) {
      matchesManifest = static_cast<int64_t>(archive.size()) == expected->size &&
                        BufferSha256(archive.data(), archive.size()) == expected->sha256;
    }
    if (matchesManifest) {
      if (!descrambled) Scramble(key, archive);
      descrambled = true;
      staged = StagePacket(archive.data(), archive.size(), &packet, std::string(), slot, log);
    }
    done.store(true, std::memory_order_release);
  }
};

// One queue entry on its way: the download that runs ahead of its turn, then the body's work.
struct PacketRun {
  std::unique_ptr<HTTPRequest> request;
  DownloadUrl url;
  bool viaProxy = false;
  int32_t size = 0;  // the body's, once taken
  std::shared_ptr<PacketWork> work;
  // Names that packets before this one put in place after its check began.
  std::set<std::string> writtenSince;
};

std::string VersionFolder(const FrameworkString& gameName, const FrameworkString& platformName,
                          const FrameworkString& edition, bool testStage) {
  return "/" + gameName.Str() + "/" + platformName.Str() + (testStage ? "/test/" : "/live/") + edition.Str() +
         "/";
}

namespace {

// The path the record of an installed game kept for this product while every build looked in the
// shared platform folder; empty for a build that looks there still.
std::string SharedRecordPath(const std::string& versionPath, const UpdateJobSettings& settings) {
  if (settings.platformName.Str() == kSharedPlatformFolder) return {};
  const std::string own =
      VersionFolder(settings.gameName, settings.platformName, settings.edition, settings.testStage);
  if (!versionPath.starts_with(own)) return {};
  return VersionFolder(settings.gameName, FrameworkString(kSharedPlatformFolder), settings.edition,
                       settings.testStage) +
         versionPath.substr(own.size());
}

}  // namespace

std::string NewestVersionFileName(const std::vector<FrameworkString>& modules) {
  std::string name = "_";
  if (modules.empty()) {
    name += "main.";
  } else {
    for (const FrameworkString& module : modules) name += module.Str() + ".";
  }
  return name + "txt.bin";
}

UpdateJob::UpdateJob(ServerAddress server, const std::string& updaterPath, const FrameworkString& versionPath,
                     UpdateJobSettings settings)
    : server_(std::move(server)),
      fileName_(updaterPath),
      path_(versionPath),
      settings_(std::move(settings)),
      versionFileCap_(VersionFileCapBytes()),
      updaterCap_(UpdaterCapBytes()),
      packetCap_(PacketCapBytes()),
      documentDeadlineMs_(VersionFileDeadlineMs()),
      silenceBudgetMs_(kVersionCheckSilenceMs),
      parseBudgetMs_(kParseBudgetMs),
      packetsAhead_(kStagingSlots - 1) {
  download_.state = JobState::Created;
  fetchedPaths_.push_back(path_.Str());
  sharedRecordPath_ = SharedRecordPath(path_.Str(), settings_);
  ownHash_ = Sha256Text(FileSha256(updaterPath));
  download_.useProxy = ReadProxySettings(download_.proxyHost, download_.proxyPort);
  startTick_ = platform::TickCount();
  lastTick_ = startTick_;
}

UpdateJob::~UpdateJob() = default;

void UpdateJob::SetPacketsAhead(unsigned count) { packetsAhead_ = std::min(count, kStagingSlots - 1); }

int32_t UpdateJob::TotalBytes() const {
  if (download_.state == JobState::DownloadingUpdater)
    return download_.request ? download_.request->Size() : 1;
  return std::max(totalBytes_, 1);
}

int32_t UpdateJob::DoneBytes() const {
  int64_t done = doneBytes_;
  if (download_.request) done += download_.request->BytesReceived();
  for (const std::unique_ptr<PacketRun>& run : runs_) {
    if (run) done += run->request ? run->request->BytesReceived() : run->size;
  }
  return ClampToInt32(done);
}

FrameworkString UpdateJob::UrlOnServer(const FrameworkString& path) const {
  return FrameworkString(ServerUrl(server_, path.View()));
}

void UpdateJob::Fail(JobError error) {
  download_.SetError(std::move(error));
  SetState(JobState::Failed);
}

void UpdateJob::Start(const FrameworkString& url, int64_t maxBody) {
  download_.limits = limits_;
  download_.limits.maxBodyBytes = maxBody;
  StartDownload(download_, url);
  stallBytes_ = 0;
  stallSinceTick_ = platform::TickCount();
  attemptTick_ = stallSinceTick_;
}

void UpdateJob::StartDocument(const FrameworkString& url) {
  Start(url, versionFileCap_);
  documentTick_ = attemptTick_;
}

int64_t UpdateJob::PacketBodyLimit(const PacketEntry& packet) const {
  // The signed version file gives the archive's exact size, so anything longer is not the
  // packet; a size of 0 (a packet the release tool could not build) says nothing, and only the
  // cap stands between an endless answer and the memory.
  return packet.size > 0 ? packet.size : packetCap_;
}

void UpdateJob::Restart() {
  RestartDownload(download_);
  stallBytes_ = 0;
  stallSinceTick_ = platform::TickCount();
  attemptTick_ = stallSinceTick_;
}

bool UpdateJob::Step() {
  // Steps that can follow each other at once run in this one, so that nothing waits for the
  // owner's next tick; a change of state ends it, so the owner sees and tells every state.
  const uint32_t begin = platform::TickCount();
  const uint32_t budget = pollBudgetMs_;
  const JobState before = download_.state;
  bool stop = false;
  for (;;) {
    const StepMark mark = Mark();
    stop = StepOnce();
    if (stop || download_.state != before || Mark() == mark) break;
    const uint32_t spent = platform::TickCount() - begin;
    if (spent >= budget) break;
    pollBudgetMs_ = budget - spent;
  }
  pollBudgetMs_ = budget;
  return stop;
}

UpdateJob::StepMark UpdateJob::Mark() const {
  // A retry starts its request again without anything done, so the request is not part of it:
  // retries stay one per step, as far apart as the owner's steps.
  return {versionText_.has_value(), installing_, queue_.size()};
}

bool UpdateJob::StepOnce() {
  lastTick_ = platform::TickCount();
  switch (download_.state) {
    case JobState::Created:
      if (server_.host.empty()) {
        SetState(JobState::Failed);
        return true;
      }
      if (!settings_.localVersionFile) {
        StartDocument(BuildQuery(UrlOnServer(path_), true, settings_.installationId, settings_.systemReport));
      }
      SetState(JobState::FetchingVersion);
      return false;
    case JobState::FetchingVersion:
      return settings_.localVersionFile ? StepFetchLocalVersion() : StepFetchVersion();
    case JobState::Parsing:
      return StepParse();
    case JobState::QueueComplete:
      packetCount_ += static_cast<int32_t>(queue_.size());
      {
        int64_t total = 0;
        for (const PacketEntry& packet : queue_) total += packet.size;
        totalBytes_ = ClampToInt32(total);
      }
      StartNextPacket();
      return false;
    case JobState::PacketSaved:
      if (installing_) return StepInstall();
      StartNextPacket();
      return false;
    case JobState::DownloadingPacket:
      return StepPacket();
    case JobState::DownloadingUpdater:
      return StepUpdater();
    case JobState::Failed:
      return true;
    case JobState::Offline:
    case JobState::UpdaterSaved:
    case JobState::AllInstalled:
      break;
  }
  return false;
}

bool PollWhileReceiving(HTTPRequest& request, uint32_t budgetMs) {
  const uint32_t begin = platform::TickCount();
  const int64_t before = request.BytesReceived();
  if (request.WaitFinished(budgetMs)) return true;
  // On a fast link the last bytes of a large body arrive a few milliseconds after the wait
  // gave up, and the owner would see them only at its next tick, up to a tick later: a good
  // part of the whole transfer's time there. The longer wait keeps the step within the tick.
  const int64_t expected = request.BytesExpected();
  const int64_t received = request.BytesReceived();
  const int64_t moved = received - before;
  if (expected <= 0 || moved <= 0) return false;
  const int64_t spent = std::max<int64_t>(platform::TickCount() - begin, 1);
  const uint32_t more = budgetMs * 4 / 5;
  // Left bytes at the pace so far: left / (moved / spent) <= more.
  if ((expected - received) * spent > moved * int64_t{more}) return false;
  return request.WaitFinished(more);
}

bool UpdateJob::PollRequest() {
  const HTTPRequest& request = *download_.request;
  const bool finished = PollWhileReceiving(*download_.request, pollBudgetMs_);
  const uint32_t now = platform::TickCount();
  const int32_t received = request.BytesReceived();
  const bool progressed = !finished && received != stallBytes_;
  if (progressed) {
    stallBytes_ = received;
    stallSinceTick_ = now;
  }
  // A server that goes silent mid-transfer counts as an answer without a body once this is
  // shorter than the connection's low-speed window.
  const bool stalled = !finished && !progressed && now - stallSinceTick_ >= stallTimeoutMs_;
  if (stalled) UpdaterLog("download stalled: " + download_.url.text);
  if (download_.state == JobState::FetchingVersion) {
    // Only the silence that is running or that ended an attempt counts: the gaps between the
    // bytes of a slow transfer that keeps moving never add up. A trickle below the low-speed
    // rule counts as silence all along.
    const uint32_t silence =
        request.Refused() == Refusal::TooSlow ? now - attemptTick_ : now - stallSinceTick_;
    const bool endedSilent = stalled || (finished && request.Data() == nullptr);
    if (endedSilent) silentMs_ += silence;
    versionSilenceMs_ = silentMs_ + (finished || stalled ? 0 : silence);
  }
  return finished || stalled;
}

UpdateJob::Answer UpdateJob::AwaitAnswer(JobFailure noRequest, bool restartFromQueue, bool missingIsAnswer) {
  if (!download_.request) {
    Fail({noRequest});
    return Answer::StopStepping;
  }
  const bool finished = PollRequest();
  if (download_.state == JobState::FetchingVersion && versionSilenceMs_ >= silenceBudgetMs_) {
    // The same end as a spent retry budget after a silent answer, only sooner.
    UpdaterLog("version check without progress: " + download_.url.text);
    UpdaterLog("offline");
    download_.request.reset();
    download_.SetError({JobFailure::NoData});
    SetState(JobState::Offline);
    return Answer::StopStepping;
  }
  if (download_.state == JobState::FetchingVersion &&
      platform::TickCount() - documentTick_ >= static_cast<uint64_t>(documentDeadlineMs_)) {
    // However steadily it drips, a version file that takes this long keeps the game waiting
    // for nothing a player would wait for; retries count, so a drip that breaks off and starts
    // again ends here too. The same end as a spent retry budget.
    UpdaterLog("version check past its deadline: " + download_.url.text);
    UpdaterLog("offline");
    download_.request.reset();
    download_.SetError({JobFailure::NoData});
    SetState(JobState::Offline);
    return Answer::StopStepping;
  }
  if (!finished) return Answer::Pending;
  // Asking again for a file the server does not have only spends the retries every later
  // download of this process needs.
  if (missingIsAnswer && IsMissingFile(*download_.request)) return Answer::Missing;
  // A packet body longer than the signed size is a forged packet, not a failed transfer: it
  // goes to the packet's own verdict instead of being asked for again.
  if (restartFromQueue && download_.request->Refused() == Refusal::TooLong) return Answer::Ready;
  if (download_.state == JobState::DownloadingUpdater && download_.request->Refused() == Refusal::TooLong) {
    // Asked again, the server would send the same endless or oversized body, costing the cap
    // each time and the retries every later download needs; the updater the version file names
    // cannot be it, so it ends as one with the wrong hash does.
    UpdaterLog("updater longer than allowed: " + fileName_.Str());
    download_.request.reset();
    Fail({JobFailure::UpdaterDownload});
    return Answer::StopStepping;
  }
  switch (CheckResponse(download_)) {
    case Verdict::Retried:
      // A packet restarts from the head of the queue, which is still the same packet.
      if (restartFromQueue) {
        StartNextPacket();
      } else {
        Restart();
      }
      return Answer::Pending;
    case Verdict::Stop:
      return Answer::StopStepping;
    case Verdict::Use:
      break;
  }
  return Answer::Ready;
}

bool UpdateJob::StepFetchLocalVersion() {
  const std::string& path = *settings_.localVersionFile;
  if (!platform::FileExists(path)) {
    Fail({JobFailure::LocalFileMissing, path});
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!platform::LoadFile(path, bytes)) {
    Fail({JobFailure::LocalFileUnreadable, path});
    return false;
  }
  isFirst_ = true;
  parsing_ = std::make_unique<VersionFile>(FrameworkString(static_cast<int32_t>(bytes.size()), bytes.data()));
  parsing_->digests = installedDigests_.get();
  installedDigests_->Prefetch(ListedFilePaths(parsing_->text.View()));
  SetState(JobState::Parsing);
  return false;
}

bool UpdateJob::StepFetchVersion() {
  if (versionText_) return StepFetchManifest();
  if (const Answer answer = AwaitAnswer(JobFailure::NoConnection, false); answer != Answer::Ready) {
    return answer == Answer::StopStepping;
  }
  std::u16string reason;
  const HTTPRequest& request = *download_.request;
  std::optional<std::vector<uint8_t>> decoded =
      Decode(request.Data(), static_cast<size_t>(std::max(request.Size(), 0)), reason);
  if (!decoded) {
    Fail({JobFailure::NotDecrypted});
    return true;
  }
  std::optional<std::string> text = UnpackPayload(decoded->data(), decoded->size());
  if (!text) {
    Fail({JobFailure::NotUnzipped});
    return true;
  }
  isFirst_ = versionFileCount_ == 0;
  ++versionFileCount_;
  // Each file is checked against the manifest while the version file is parsed, so the
  // manifest comes first.
  versionText_ = std::move(*text);
  // The manifest is a document of the same kind and size, with a deadline of its own: sharing the
  // version file's would leave a link that just fits the version file no time for it.
  StartDocument(BuildQuery(UrlOnServer(FrameworkString(ManifestPathFor(path_.View()))), false,
                           settings_.installationId, settings_.systemReport));
  return false;
}

bool UpdateJob::StepFetchManifest() {
  const Answer answer = AwaitAnswer(JobFailure::NoConnection, false, true);
  if (answer == Answer::Pending) return false;
  if (answer == Answer::StopStepping) return true;
  const std::string where = ManifestPathFor(path_.View());
  manifestProblem_.clear();
  if (answer == Answer::Missing) {
    manifestLook_ = ManifestLook::Missing;
    UpdaterLog("manifest missing: " + where);
  } else {
    manifestLook_ = ManifestLook::Invalid;
    const HTTPRequest& request = *download_.request;
    std::u16string reason;
    const std::optional<std::vector<uint8_t>> decoded =
        Decode(request.Data(), static_cast<size_t>(std::max(request.Size(), 0)), reason);
    const std::optional<std::string> text =
        decoded ? UnpackPayload(decoded->data(), decoded->size()) : std::nullopt;
    if (!text) {
      manifestProblem_ = "not signed: " + where;
    } else if (ManifestParse parsed = ParseManifest(*text); !parsed.manifest) {
      manifestProblem_ = Describe(parsed.fault, parsed.line) + ": " + where;
    } else {
      manifests_.push_back(std::make_unique<Manifest>(std::move(*parsed.manifest)));
      manifestLook_ = ManifestLook::Valid;
    }
  }
  download_.request.reset();
  parsing_ = std::make_unique<VersionFile>(FrameworkString(*versionText_));
  parsing_->digests = installedDigests_.get();
  installedDigests_->Prefetch(ListedFilePaths(parsing_->text.View()));
  versionText_.reset();
  if (manifestLook_ == ManifestLook::Valid) parsing_->manifest = manifests_.back().get();
  SetState(JobState::Parsing);
  return false;
}

bool UpdateJob::CheckManifest(const VersionFile& file) {
  const std::string where = ManifestPathFor(path_.View());
  std::string problem;
  switch (manifestLook_) {
    case ManifestLook::NotLooked:
      return true;
    case ManifestLook::Invalid:
      problem = manifestProblem_;
      break;
    case ManifestLook::Missing: {
      if (settings_.requireManifest) {
        // Without a manifest only the packet hash would stand between a network attacker, who
        // can answer 404 as easily as anything else, and the game folder; a version that brings
        // nothing (the first one) has nothing to check.
        if (file.needed.empty() && file.satisfied.empty()) return true;
      } else {
        // Older version files may predate the publisher's first manifest; the newest one may
        // not, or a 404 would bring back the weaker check.
        const std::optional<int32_t> since = ManifestSeenSince(fetchedPaths_.front(), sharedRecordPath_);
        if (!since || (!isFirst_ && file.updateNumber < *since)) return true;
      }
      problem = "missing: " + where;
      break;
    }
    case ManifestLook::Valid: {
      const Manifest& manifest = *manifests_.back();
      if (manifest.updateNumber != file.updateNumber) {
        problem = "update number " + std::to_string(manifest.updateNumber) + ": " + where;
        break;
      }
      for (const std::vector<PacketEntry>* packets : {&file.needed, &file.satisfied}) {
        for (const PacketEntry& packet : *packets) {
          const std::string name(UrlFileName(packet.url));
          const ManifestPacket* listed = manifest.Packet(name);
          if (!listed) problem = "packet not listed: " + name;
          for (const std::string& fileName : packet.files) {
            if (!manifest.File(fileName)) problem = "file not listed: " + fileName;
          }
          if (!problem.empty()) break;
          expectedArchives_[packet.url] = *listed;
        }
        if (!problem.empty()) break;
      }
      if (problem.empty() && isFirst_) {
        // A mark that only the shared folder's record has is carried over, so the first run
        // under this folder does not move it up.
        const std::optional<int32_t> since = ManifestSeenSince(fetchedPaths_.front(), sharedRecordPath_);
        const int32_t mark = since ? std::min(*since, file.updateNumber) : file.updateNumber;
        if (!RecordManifestSeen(fetchedPaths_.front(), mark)) UpdaterLog("manifest mark not recorded");
      }
      break;
    }
  }
  if (problem.empty()) return true;
  UpdaterLog("manifest refused: " + problem);
  Fail({JobFailure::ManifestRefused, problem});
  return false;
}

std::optional<ManifestPacket> UpdateJob::ExpectedArchive(const PacketEntry& packet) const {
  const auto expected = expectedArchives_.find(packet.url);
  if (expected == expectedArchives_.end()) return std::nullopt;
  return expected->second;
}

bool UpdateJob::StepParse() {
  if (!parsing_) {
    Fail({JobFailure::VersionCheck});
    return true;
  }
  const uint32_t begin = platform::TickCount();
  // A packet whose installed files are still being read is looked at again within the step's
  // budget, and then left for the next step: the workers read on while the window has its
  // tick, and the parse takes the same line up then.
  bool done = parsing_->ParseLine();
  while (!done && platform::TickCount() - begin < parseBudgetMs_) {
    if (parsing_->WaitingForDigests()) platform::SleepMs(1);
    done = parsing_->ParseLine();
  }
  if (!done) return false;
  std::unique_ptr<VersionFile> parsed = std::move(parsing_);
  Select(*parsed);
  return false;
}

void UpdateJob::Select(const VersionFile& file) {
  UpdaterLog("version " + std::to_string(file.updateNumber));
  if (listingDownTo_) {
    ListOlderVersion(file);
    return;
  }
  if (file.HasError()) {
    JobError error{JobFailure::BadVersionFile};
    error.versionFile = file.error;
    Fail(std::move(error));
    return;
  }
  if (isFirst_) {
    // Before anything is done with it, the updater line included: a version file that an
    // attacker replays from the past must bring back neither old game files nor an old updater.
    const std::optional<int32_t> installed = InstalledUpdateNumber(fetchedPaths_.front(), sharedRecordPath_);
    if (installed && file.updateNumber < *installed) {
      const std::string detail =
          "offered " + std::to_string(file.updateNumber) + ", installed " + std::to_string(*installed);
      UpdaterLog("older version refused: " + detail);
      Fail({JobFailure::OlderVersion, detail});
      return;
    }
    newestNumber_ = file.updateNumber;
    installedNumber_ = installed;
    versionId_ = std::to_string(file.updateNumber) + "." + settings_.gameName.Str();
    for (const FrameworkString& module : settings_.modules) versionId_ += "." + module.Str();
  }
  if (!CheckManifest(file)) return;
  RecordListing(file);
  if (isFirst_ && !settings_.noHash && file.updaterHash.Differs(ownHash_)) {
    if (const std::string refusal = RenewalRefusal(file); !refusal.empty()) {
      // The game files of the version are signed all the same: the update goes on with the
      // running updater.
      UpdaterLog("renewal skipped: " + refusal);
      WalkChain(file);
      return;
    }
    download_.request.reset();
    SetState(JobState::DownloadingUpdater);
    ownHash_ = file.updaterHash;
    fileName_ = file.updaterFileName;
    // The name comes after the URL's last "/", but a backslash would still lead the saved
    // file out of the game folder on systems that take it as a separator.
    if (fileName_.Find('\\') >= 0) {
      Fail({JobFailure::UnsafeUpdaterName, fileName_.Str()});
      return;
    }
    // Kept for a renewal that is refused: the update then goes on from this file.
    renewalFrom_ = std::make_unique<VersionFile>(file);
    // The updater's size is not in the version file; its hash is checked once it is here, and
    // until then only the cap bounds what is held of it.
    Start(file.updaterUrl, updaterCap_);
    return;
  }
  WalkChain(file);
}

std::string UpdateJob::RenewalRefusal(const VersionFile& file) const {
  // Two version files that name each other's updater (a server that alternates them, or one
  // replayed from the past) would renew the updater on every start, or for ever within one.
  if (settings_.renewedThisStart) {
    return "renewed once this start, version " + std::to_string(file.updateNumber) + " names another updater";
  }
  const std::optional<int32_t> renewedBy = RenewedByUpdateNumber(fetchedPaths_.front());
  if (renewedBy && file.updateNumber < *renewedBy) {
    return "version " + std::to_string(file.updateNumber) + " is older than version " +
           std::to_string(*renewedBy) + ", which renewed the updater";
  }
  return {};
}

void UpdateJob::WalkChain(const VersionFile& file) {
  download_.request.reset();
  if (file.needed.empty() && isFirst_ && installedNumber_ && *installedNumber_ < file.updateNumber &&
      !settings_.localVersionFile) {
    // A release that only leaves files out needs no packet, but the files it dropped are only
    // named by the versions between the installed one and it; they are read for that alone.
    listingDownTo_ = *installedNumber_;
    if (FetchPredecessor(file)) return;
    listingDownTo_.reset();
  }
  if (file.needed.empty()) {
    // The installed version is reached: each newer version contributes its patch packet,
    // oldest version first.
    for (const VersionFile& newer : history_) {
      const PacketEntry* patch = nullptr;
      if (!newer.needed.empty() && newer.needed.front().install == 0) {
        patch = &newer.needed.front();
      } else if (!newer.satisfied.empty()) {
        patch = &newer.satisfied.front();
      }
      if (patch) queue_.insert(queue_.begin(), *patch);
    }
    SetState(JobState::QueueComplete);
    return;
  }
  history_.push_back(file);
  if (!file.predecessor.IsEmpty() && file.updateNumber != 0) {
    if (settings_.localVersionFile) {
      SetState(JobState::QueueComplete);
      return;
    }
    FetchPredecessor(file);
    return;
  }
  // The oldest version file is reached without finding the installed one: a full install
  // of the newest version.
  const VersionFile& newest = history_.front();
  queue_.insert(queue_.end(), newest.needed.begin(), newest.needed.end());
  SetState(JobState::QueueComplete);
}

bool UpdateJob::FetchPredecessor(const VersionFile& file) {
  if (file.predecessor.IsEmpty() || file.updateNumber == 0) return false;
  const std::string next =
      VersionFolder(settings_.gameName, settings_.platformName, settings_.edition, settings_.testStage) +
      file.predecessor.Str();
  // A chain that leads back to a file it has already fetched would be walked for ever.
  if (std::find(fetchedPaths_.begin(), fetchedPaths_.end(), next) != fetchedPaths_.end()) {
    UpdaterLog("version chain loops at " + next);
    Fail({JobFailure::VersionCheck});
    return true;
  }
  fetchedPaths_.push_back(next);
  followNumber_ = file.updateNumber;
  path_ = FrameworkString(next);
  StartDocument(BuildQuery(UrlOnServer(path_), false, settings_.installationId, settings_.systemReport));
  SetState(JobState::FetchingVersion);
  return true;
}

void UpdateJob::ListOlderVersion(const VersionFile& file) {
  download_.request.reset();
  // The game is already at the newest version, so nothing found here may hold it back: a
  // version file or manifest that does not check out only means its files are left alone.
  const bool valid = !file.HasError() && manifestLook_ == ManifestLook::Valid &&
                     manifests_.back()->updateNumber == file.updateNumber;
  if (!valid) {
    UpdaterLog("old files of version " + std::to_string(file.updateNumber) +
               " left alone: no valid manifest");
  } else {
    RecordListing(file);
    if (file.updateNumber > *listingDownTo_ && FetchPredecessor(file)) return;
  }
  SetState(JobState::QueueComplete);
}

void UpdateJob::RecordListing(const VersionFile& file) {
  std::vector<std::string> files;
  for (const std::vector<PacketEntry>* packets : {&file.needed, &file.satisfied}) {
    for (const PacketEntry& packet : *packets)
      files.insert(files.end(), packet.files.begin(), packet.files.end());
  }
  if (isFirst_) {
    newestListing_ = std::move(files);
  } else {
    olderListings_.push_back({std::move(files), file.manifest});
  }
}

std::vector<DroppedFile> UpdateJob::FilesLeftByOlderVersions() const {
  return DroppedFiles(newestListing_, olderListings_);
}

namespace {

// The body of a download ahead that the head would use as it is: anything else (a retry, a
// refusal, an empty or forged body) waits for its turn, so that it is told and retried in order.
bool UsableAhead(const HTTPRequest& request) {
  static constexpr std::string_view kDoctype = "<!DOCTYPE";
  const ByteBuffer& body = request.Response();
  return !request.Failed() && request.Status() == 200 && !body.empty() &&
         request.Refused() == Refusal::None &&
         !(body.size() >= kDoctype.size() && std::equal(kDoctype.begin(), kDoctype.end(), body.begin()));
}

// A download ahead that ended without an answer of the server's: refused, cut or silent.
bool FailedAhead(HTTPRequest& request) {
  return request.WaitFinished(0) && (request.Failed() || request.Data() == nullptr);
}

}  // namespace

void UpdateJob::StartNextPacket() {
  if (queue_.empty()) {
    runs_.clear();
    SetState(JobState::AllInstalled);
    if (newestNumber_ >= 0 && !RecordInstalledUpdateNumber(fetchedPaths_.front(), newestNumber_)) {
      UpdaterLog("installed version not recorded");
    }
    return;
  }
  const PacketEntry& packet = queue_.front();
  SetState(JobState::DownloadingPacket);
  fileName_ = FrameworkString(std::string(UrlFileName(packet.url)));
  const int64_t maxBody = PacketBodyLimit(packet);
  if (!runs_.empty() && runs_.front()) {
    PacketRun& run = *runs_.front();
    // A body that came ahead of its turn is taken as it came; a download ahead that went
    // through another proxy setting than a start now would is started again, and so is one
    // whose exchange failed: a server may refuse connections beside each other, and that must
    // not spend the retries a failure in its turn is given.
    if (run.work || (run.request && run.viaProxy == download_.useProxy && !FailedAhead(*run.request))) {
      UpdaterLog("download " + packet.url);
      download_.url = run.url;
      download_.limits = limits_;
      download_.limits.maxBodyBytes = maxBody;
      download_.request = std::move(run.request);
      stallBytes_ = 0;
      stallSinceTick_ = platform::TickCount();
      attemptTick_ = stallSinceTick_;
      return;
    }
    runs_.front().reset();
  }
  Start(FrameworkString(packet.url), maxBody);
}

PacketRun& UpdateJob::RunAt(size_t index) {
  if (runs_.size() <= index) runs_.resize(index + 1);
  if (!runs_[index]) runs_[index] = std::make_unique<PacketRun>();
  return *runs_[index];
}

void UpdateJob::PostWork(size_t index, ByteBuffer archive) {
  PacketRun& run = RunAt(index);
  auto work = std::make_shared<PacketWork>();
  work->packet = queue_[index];
  work->key = std::string(UrlFileName(work->packet.url));
  work->expected = ExpectedArchive(work->packet);
  run.size = static_cast<int32_t>(archive.size());
  work->archive = std::move(archive);
  // Every set on its way keeps a journal slot of its own until it is put in place or given up.
  std::vector<bool> taken(kStagingSlots + 1, false);
  for (const std::unique_ptr<PacketRun>& other : runs_) {
    if (other && other->work) taken[other->work->slot] = true;
  }
  work->slot = 1;
  while (work->slot < kStagingSlots && taken[work->slot]) ++work->slot;
  run.work = work;
  run.writtenSince.clear();
  if (!pool_) pool_ = std::make_unique<platform::WorkerPool>();
  pool_->Post([work] { work->Run(); });
}

void UpdateJob::RunAhead() {
  if (packetsAhead_ == 0) return;
  int64_t held = 0;
  size_t taken = 0;    // runs ahead with a body or a request: each will want a journal slot
  size_t running = 0;  // requests still receiving
  for (size_t index = 1; index < runs_.size() && index < queue_.size(); ++index) {
    PacketRun* run = runs_[index].get();
    if (run == nullptr) continue;
    if (run->work) {
      held += run->size;
      ++taken;
      continue;
    }
    if (!run->request) continue;
    ++taken;
    if (!run->request->WaitFinished(0)) {
      held += queue_[index].size;
      ++running;
      continue;
    }
    if (!UsableAhead(*run->request)) {
      held += run->request->Size();
      continue;
    }
    ByteBuffer archive = run->request->TakeResponse();
    run->request.reset();
    held += static_cast<int64_t>(archive.size());
    PostWork(index, std::move(archive));
  }
  for (size_t index = 1; index < queue_.size() && taken < packetsAhead_ && running < kDownloadsAhead;
       ++index) {
    if (index < runs_.size() && runs_[index] && (runs_[index]->work || runs_[index]->request)) continue;
    const PacketEntry& packet = queue_[index];
    // The bodies held ahead stay bounded however large the packets are; one always may run.
    if (held > 0 && held + packet.size > kAheadBytes) break;
    std::optional<DownloadUrl> parsed = ParseDownloadUrl(packet.url);
    // A URL that cannot be started fails the job when its turn comes, as before.
    if (!parsed) continue;
    PacketRun& run = RunAt(index);
    run.url = std::move(*parsed);
    run.viaProxy = download_.useProxy;
    TransferLimits limits = limits_;
    limits.maxBodyBytes = PacketBodyLimit(packet);
    run.request = std::make_unique<HTTPRequest>(
        run.url.server.host, run.url.server.port, run.url.target, std::string(),
        run.viaProxy ? download_.proxyHost : std::string(), run.viaProxy ? download_.proxyPort : 0, limits);
    held += packet.size;
    ++taken;
    ++running;
  }
}

bool UpdateJob::StepPacket() {
  if (!runs_.empty() && runs_.front() && runs_.front()->work) {
    // The body came ahead of its turn as an answer the job uses.
    SetState(JobState::PacketSaved);
    installing_ = true;
    UpdaterLog("paket " + fileName_.Str());
    return StepInstall();
  }
  // The packets behind the head download while it does.
  RunAhead();
  if (const Answer answer = AwaitAnswer(JobFailure::NoConnection, true); answer != Answer::Ready) {
    return answer == Answer::StopStepping;
  }
  SetState(JobState::PacketSaved);
  const int32_t size = download_.request->Size();
  if (download_.request->Refused() == Refusal::TooLong) {
    // Refused by its length before the hash check could see it; told as the forgery it is.
    UpdaterLog((queue_.front().size > 0 ? "paket longer than signed: " : "paket longer than allowed: ") +
               fileName_.Str());
    JobError error{JobFailure::PacketNotInstalled, fileName_.Str()};
    error.archive.failure = ArchiveFailure::WrongHash;
    download_.SetError(std::move(error), true);
    SetState(JobState::Failed);
  } else {
    UpdaterLog("paket " + fileName_.Str());
    if (download_.request->Response().empty()) {
      download_.SetError({JobFailure::EmptyPacket, fileName_.Str()});
      SetState(JobState::Failed);
    } else {
      PostWork(0, download_.request->TakeResponse());
      download_.request.reset();
      installing_ = true;
      return StepInstall();
    }
  }
  doneBytes_ = ClampToInt32(static_cast<int64_t>(doneBytes_) + size);
  download_.request.reset();
  queue_.erase(queue_.begin());
  runs_.clear();
  return false;
}

bool UpdateJob::StepInstall() {
  PacketWork& work = *runs_.front()->work;
  const uint32_t begin = platform::TickCount();
  for (;;) {
    RunAhead();
    if (work.done.load(std::memory_order_acquire)) break;
    if (platform::TickCount() - begin >= pollBudgetMs_) return false;
    platform::SleepMs(1);
  }
  // A file this check read from disk that an earlier packet has since replaced makes it void:
  // the packet is checked again against the folder as it is now.
  const PacketRun& head = *runs_.front();
  for (const std::string& name : work.staged.readFromDisk) {
    if (!head.writtenSince.contains(name)) continue;
    // The void set goes first: the new one keeps its journal slot.
    work.staged = StagedPacket();
    auto again = std::make_shared<PacketWork>();
    again->packet = work.packet;
    again->key = work.key;
    again->slot = work.slot;
    again->archive = std::move(work.archive);
    again->descrambled = true;
    runs_.front()->work = again;
    runs_.front()->writtenSince.clear();
    pool_->Post([again] { again->Run(); });
    return false;
  }
  const bool saved = SavePacket();
  installing_ = false;
  if (!saved) SetState(JobState::Failed);
  doneBytes_ = ClampToInt32(static_cast<int64_t>(doneBytes_) + head.size);
  queue_.erase(queue_.begin());
  if (saved) {
    runs_.pop_front();
  } else {
    runs_.clear();
  }
  return false;
}

bool UpdateJob::SavePacket() {
  PacketWork& work = *runs_.front()->work;
  if (!work.matchesManifest) {
    UpdaterLog("paket not as its manifest lists it: " + fileName_.Str());
    JobError error{JobFailure::PacketNotInstalled, fileName_.Str()};
    error.archive = ArchiveError(ArchiveFailure::WrongHash);
    download_.SetError(std::move(error), true);
    return false;
  }
  work.log.Replay();
  ArchiveError unpacked = CommitPacket(work.staged);
  if (unpacked.Failed()) {
    JobError error{JobFailure::PacketNotInstalled, fileName_.Str()};
    error.archive = std::move(unpacked);
    download_.SetError(std::move(error), true);
    return false;
  }
  for (size_t i = 1; i < runs_.size(); ++i) {
    if (runs_[i])
      runs_[i]->writtenSince.insert(work.staged.files->Names().begin(), work.staged.files->Names().end());
  }
  return true;
}

bool UpdateJob::StepUpdater() {
  if (const Answer answer = AwaitAnswer(JobFailure::UpdaterDownload, false); answer != Answer::Ready) {
    return answer == Answer::StopStepping;
  }
  ByteBuffer body = download_.request->TakeResponse();
  if (Sha256Text(BufferSha256(body.data(), body.size())) != ownHash_.Str()) {
    Fail({JobFailure::UpdaterDownload});
    download_.request.reset();
    return false;
  }
  const platform::ExecutableKind kind = platform::ClassifyExecutable(body.data(), body.size());
  const platform::ExecutableKind own = platform::OwnExecutableKind();
  if (kind != own) {
    // A program of another system (one server folder for two systems, or a publisher's slip)
    // could never run here, and starting it would end the run with nothing updated. It is
    // never saved; the signed game files of the version are as good for this folder with the
    // running updater, so the update goes on as if no renewal were named.
    UpdaterLog("renewal refused: " + fileName_.Str() + " is " + platform::ExecutableKindName(kind) +
               ", not " + platform::ExecutableKindName(own));
    download_.request.reset();
    const std::unique_ptr<VersionFile> file = std::move(renewalFrom_);
    if (file) {
      WalkChain(*file);
    } else {
      Fail({JobFailure::UpdaterDownload});
    }
    return false;
  }
  // From now on no older version file may bring back the updater this one replaces.
  if (renewalFrom_ && !RecordRenewal(fetchedPaths_.front(), renewalFrom_->updateNumber)) {
    UpdaterLog("renewal not recorded");
  }
  renewalFrom_.reset();
  SetState(JobState::UpdaterSaved);
  FrameworkString token;
  RandomToken(token);
  fileName_ = FrameworkString(token.Str() + "_" + fileName_.Str());
  if (!SaveFile(body.data(), body.size(), fileName_.View())) {
    SetState(JobState::Failed);
    download_.SetError({JobFailure::UpdaterNotSaved, fileName_.Str()}, true);
  }
  download_.request.reset();
  return false;
}

}  // namespace korvalume
