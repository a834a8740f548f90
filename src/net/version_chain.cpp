// VersionChain: fetching, decoding, checking and parsing the version files, and the walk back.
#include "net/version_chain.h"

#include <algorithm>
#include <utility>

#include "framework/log.h"
#include "framework/settings.h"
#include "net/installed_record.h"
#include "net/packet_choice.h"
#include "platform/clock.h"
#include "platform/executable_kind.h"
#include "platform/files.h"
#include "updatedata/hashes.h"
#include "updatedata/packet_archive.h"
#include "updatedata/signed_document.h"

namespace korvalume {

namespace {

// Parsing a version file is paced by time, not by lines: lines cost from a few bytes to a
// directory of file hashes, and the window needs its tick while a large game's hundreds of
// thousands of lines are read.
constexpr uint32_t kParseBudgetMs = 50;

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

std::string VersionFolder(const FrameworkString& gameName, const FrameworkString& platformName,
                          const FrameworkString& edition, bool testStage) {
  return "/" + gameName.Str() + "/" + platformName.Str() + (testStage ? "/test/" : "/live/") + edition.Str() +
         "/";
}

std::string NewestVersionFileName(const std::vector<FrameworkString>& modules) {
  std::string name = "_";
  if (modules.empty()) {
    name += "main.";
  } else {
    for (const FrameworkString& module : modules) name += module.Str() + ".";
  }
  return name + "txt.bin";
}

VersionChain::VersionChain(ServerAddress server, const std::string& updaterPath,
                           const FrameworkString& versionPath, UpdateJobSettings settings, JobStatus& status,
                           Transfer& transfer, std::vector<PacketEntry>& queue)
    : server_(std::move(server)),
      folder_(VersionFolder(settings.gameName, settings.platformName, settings.edition, settings.testStage)),
      path_(versionPath.Str()),
      settings_(std::move(settings)),
      status_(status),
      transfer_(transfer),
      queue_(queue),
      parseBudgetMs_(kParseBudgetMs),
      versionFileCap_(VersionFileCapBytes()),
      updaterCap_(UpdaterCapBytes()),
      documentDeadlineMs_(VersionFileDeadlineMs()) {
  fetchedPaths_.push_back(path_);
  sharedRecordPath_ = SharedRecordPath(path_, settings_);
  ownHash_ = Sha256Text(FileSha256(updaterPath));
  installedDigests_->UseStore(
      OpenDigestStore(settings_.digestStoreFile, settings_.verifyFiles, VerifyEveryStarts()));
}

VersionChain::~VersionChain() {
  // What was read holds for the next start even when this one ended early.
  if (status_.state != JobState::AllInstalled) installedDigests_->SaveStore();
}

bool VersionChain::Begin() {
  if (server_.host.empty()) {
    SetState(JobState::Failed);
    return true;
  }
  if (!settings_.localVersionFile) StartDocument(DocumentQuery(path_, true));
  SetState(JobState::FetchingVersion);
  return false;
}

bool VersionChain::StepFetch() {
  return settings_.localVersionFile ? StepFetchLocalVersion() : StepFetchVersion();
}

FrameworkString VersionChain::DocumentQuery(const std::string& path, bool includeHardware) const {
  return BuildQuery(FrameworkString(ServerUrl(server_, path)), includeHardware, settings_.installationId,
                    settings_.systemReport);
}

void VersionChain::Start(const FrameworkString& url, const TransferStart& how) {
  if (!transfer_.Start(url, how)) status_.Fail(transfer_.StartError());
}

void VersionChain::StartDocument(const FrameworkString& url, MissingRule missing) {
  TransferStart how;
  how.maxBodyBytes = versionFileCap_;
  how.missing = missing;
  how.deadlineMs = documentDeadlineMs_;
  how.countsSilence = true;
  Start(url, how);
}

void VersionChain::RecordInstalled() const {
  if (installedDigests_->Store() && !installedDigests_->SaveStore()) UpdaterLog("digest cache not saved");
  if (newestNumber_ >= 0 && !RecordInstalledUpdateNumber(fetchedPaths_.front(), newestNumber_)) {
    UpdaterLog("installed version not recorded");
  }
}

bool VersionChain::StepFetchLocalVersion() {
  const std::string& path = *settings_.localVersionFile;
  if (!platform::FileExists(path)) {
    status_.Fail({JobFailure::LocalFileMissing, path});
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!platform::LoadFile(path, bytes)) {
    status_.Fail({JobFailure::LocalFileUnreadable, path});
    return false;
  }
  isFirst_ = true;
  parsing_ = std::make_unique<VersionFile>(FrameworkString(static_cast<int32_t>(bytes.size()), bytes.data()));
  parsing_->digests = installedDigests_.get();
  installedDigests_->Prefetch(ListedFilePaths(parsing_->text.View()));
  SetState(JobState::Parsing);
  return false;
}

bool VersionChain::StepFetchVersion() {
  if (versionText_) return StepFetchManifest();
  switch (AwaitAnswer(transfer_, status_, pollBudgetMs_, JobFailure::NoConnection)) {
    case JobAnswer::Ready:
      break;
    case JobAnswer::Retry:
      transfer_.Restart();
      return false;
    case JobAnswer::Stop:
      return true;
    case JobAnswer::Pending:
    case JobAnswer::Missing:
    case JobAnswer::TooLong:
    case JobAnswer::NotStored:  // a version file is held in memory: no sink to refuse it
      return false;
  }
  std::u16string reason;
  const HTTPRequest& request = *transfer_.Request();
  std::optional<std::vector<uint8_t>> decoded =
      Decode(request.Data(), static_cast<size_t>(std::max<int64_t>(request.Size(), 0)), reason);
  if (!decoded) {
    status_.Fail({JobFailure::NotDecrypted});
    return true;
  }
  std::optional<std::string> text = UnpackPayload(decoded->data(), decoded->size());
  if (!text) {
    status_.Fail({JobFailure::NotUnzipped});
    return true;
  }
  isFirst_ = versionFileCount_ == 0;
  ++versionFileCount_;
  // Each file is checked against the manifest while the version file is parsed, so the
  // manifest comes first.
  versionText_ = std::move(*text);
  // The manifest is a document of the same kind and size, with a deadline of its own: sharing the
  // version file's would leave a link that just fits the version file no time for it.
  StartDocument(DocumentQuery(ManifestPathFor(path_), false), MissingRule::AnyRefusal);
  return false;
}

bool VersionChain::StepFetchManifest() {
  const JobAnswer answer = AwaitAnswer(transfer_, status_, pollBudgetMs_, JobFailure::NoConnection);
  if (answer == JobAnswer::Retry) transfer_.Restart();
  if (answer == JobAnswer::Pending || answer == JobAnswer::Retry || answer == JobAnswer::TooLong)
    return false;
  if (answer == JobAnswer::Stop) return true;
  const std::string where = ManifestPathFor(path_);
  manifestProblem_.clear();
  if (answer == JobAnswer::Missing) {
    manifestLook_ = ManifestLook::Missing;
    UpdaterLog("manifest missing: " + where);
  } else {
    manifestLook_ = ManifestLook::Invalid;
    const HTTPRequest& request = *transfer_.Request();
    std::u16string reason;
    const std::optional<std::vector<uint8_t>> decoded =
        Decode(request.Data(), static_cast<size_t>(std::max<int64_t>(request.Size(), 0)), reason);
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
  transfer_.Reset();
  parsing_ = std::make_unique<VersionFile>(FrameworkString(*versionText_));
  parsing_->digests = installedDigests_.get();
  installedDigests_->Prefetch(ListedFilePaths(parsing_->text.View()));
  versionText_.reset();
  if (manifestLook_ == ManifestLook::Valid) parsing_->manifest = manifests_.back().get();
  SetState(JobState::Parsing);
  return false;
}

bool VersionChain::CheckManifest(const VersionFile& file) {
  const std::string where = ManifestPathFor(path_);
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
  status_.Fail({JobFailure::ManifestRefused, problem});
  return false;
}

std::optional<ManifestPacket> VersionChain::ExpectedArchive(const PacketEntry& packet) const {
  const auto expected = expectedArchives_.find(packet.url);
  if (expected == expectedArchives_.end()) return std::nullopt;
  return expected->second;
}

bool VersionChain::StepParse() {
  if (!parsing_) {
    status_.Fail({JobFailure::VersionCheck});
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

void VersionChain::Select(const VersionFile& file) {
  UpdaterLog("version " + std::to_string(file.updateNumber));
  if (listingDownTo_) {
    ListOlderVersion(file);
    return;
  }
  if (file.HasError()) {
    JobError error{JobFailure::BadVersionFile};
    error.versionFile = file.error;
    status_.Fail(std::move(error));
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
      status_.Fail({JobFailure::OlderVersion, detail});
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
    transfer_.Reset();
    SetState(JobState::DownloadingUpdater);
    ownHash_ = file.updaterHash;
    status_.fileName = file.updaterFileName;
    // The name comes after the URL's last "/", but a backslash would still lead the saved
    // file out of the game folder on systems that take it as a separator.
    if (status_.fileName.Find('\\') >= 0) {
      status_.Fail({JobFailure::UnsafeUpdaterName, status_.fileName.Str()});
      return;
    }
    // Kept for a renewal that is refused: the update then goes on from this file.
    renewalFrom_ = std::make_unique<VersionFile>(file);
    // The updater's size is not in the version file; its hash is checked once it is here, and
    // until then only the cap bounds what is held of it.
    TransferStart how;
    how.maxBodyBytes = updaterCap_;
    how.tooLongIsAnswer = true;
    Start(file.updaterUrl, how);
    return;
  }
  WalkChain(file);
}

std::string VersionChain::RenewalRefusal(const VersionFile& file) const {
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

void VersionChain::WalkChain(const VersionFile& file) {
  transfer_.Reset();
  if (file.needed.empty() && isFirst_ && installedNumber_ && *installedNumber_ < file.updateNumber &&
      !settings_.localVersionFile) {
    // A release that only leaves files out needs no packet, but the files it dropped are only
    // named by the versions between the installed one and it; they are read for that alone.
    listingDownTo_ = *installedNumber_;
    if (FetchPredecessor(file)) return;
    listingDownTo_.reset();
  }
  if (file.needed.empty()) {
    // The installed version is reached: the newer versions' patches, oldest first, or the newest
    // version's own packets when they weigh less. The walk has still read every version file
    // back to here, so the files older versions left behind are known either way.
    const FolderQuestions folder{[](const std::string& name) { return platform::FileSize(name) >= 0; },
                                 settings_.keepsOldFile};
    const PacketChoice choice = ChoosePackets(history_, folder);
    if (const std::string line = DescribeChoice(choice, history_, file.updateNumber); !line.empty()) {
      UpdaterLog(line);
    }
    queue_.insert(queue_.begin(), choice.packets.begin(), choice.packets.end());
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

bool VersionChain::FetchPredecessor(const VersionFile& file) {
  if (file.predecessor.IsEmpty() || file.updateNumber == 0) return false;
  const std::string next = folder_ + file.predecessor.Str();
  // A chain that leads back to a file it has already fetched would be walked for ever.
  if (std::find(fetchedPaths_.begin(), fetchedPaths_.end(), next) != fetchedPaths_.end()) {
    UpdaterLog("version chain loops at " + next);
    status_.Fail({JobFailure::VersionCheck});
    return true;
  }
  fetchedPaths_.push_back(next);
  followNumber_ = file.updateNumber;
  path_ = next;
  StartDocument(DocumentQuery(path_, false));
  SetState(JobState::FetchingVersion);
  return true;
}

void VersionChain::ListOlderVersion(const VersionFile& file) {
  transfer_.Reset();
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

void VersionChain::RecordListing(const VersionFile& file) {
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

std::vector<DroppedFile> VersionChain::FilesLeftByOlderVersions() const {
  return DroppedFiles(newestListing_, olderListings_);
}

bool VersionChain::StepUpdater() {
  switch (AwaitAnswer(transfer_, status_, pollBudgetMs_, JobFailure::UpdaterDownload)) {
    case JobAnswer::Ready:
      break;
    case JobAnswer::Retry:
      transfer_.Restart();
      return false;
    case JobAnswer::TooLong:
      // Asked again, the server would send the same endless or oversized body, costing the cap
      // each time and the retries every later download needs; the updater the version file names
      // cannot be it, so it ends as one with the wrong hash does.
      UpdaterLog("updater longer than allowed: " + status_.fileName.Str());
      transfer_.Reset();
      status_.Fail({JobFailure::UpdaterDownload});
      return true;
    case JobAnswer::Stop:
      return true;
    case JobAnswer::Pending:
    case JobAnswer::Missing:
    case JobAnswer::NotStored:  // the updater is held in memory: no sink to refuse it
      return false;
  }
  ByteBuffer body = transfer_.Request()->TakeResponse();
  if (Sha256Text(BufferSha256(body.data(), body.size())) != ownHash_.Str()) {
    status_.Fail({JobFailure::UpdaterDownload});
    transfer_.Reset();
    return false;
  }
  const platform::ExecutableKind kind = platform::ClassifyExecutable(body.data(), body.size());
  const platform::ExecutableKind own = platform::OwnExecutableKind();
  if (kind != own) {
    // A program of another system (one server folder for two systems, or a publisher's slip)
    // could never run here, and starting it would end the run with nothing updated. It is
    // never saved; the signed game files of the version are as good for this folder with the
    // running updater, so the update goes on as if no renewal were named.
    UpdaterLog("renewal refused: " + status_.fileName.Str() + " is " + platform::ExecutableKindName(kind) +
               ", not " + platform::ExecutableKindName(own));
    transfer_.Reset();
    const std::unique_ptr<VersionFile> file = std::move(renewalFrom_);
    if (file) {
      WalkChain(*file);
    } else {
      status_.Fail({JobFailure::UpdaterDownload});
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
  status_.fileName = FrameworkString(token.Str() + "_" + status_.fileName.Str());
  if (!SaveFile(body.data(), body.size(), status_.fileName.View())) {
    SetState(JobState::Failed);
    status_.SetError({JobFailure::UpdaterNotSaved, status_.fileName.Str()}, true);
  }
  transfer_.Reset();
  return false;
}

}  // namespace korvalume
