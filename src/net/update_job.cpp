// UpdateJob: version-file chain, updater renewal and packet downloads, one step at a time.
#include "net/update_job.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "framework/log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "ui/text_tables.h"
#include "updatedata/hashes.h"
#include "updatedata/installed_file.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"
#include "updatedata/signed_document.h"

namespace korvalume {

namespace {

constexpr int kLinesPerStep = 500;

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

UpdateJob::UpdateJob(const FrameworkString& host, const std::string& updaterPath,
                     const FrameworkString& versionPath, UpdateJobSettings settings)
    : host_(host), fileName_(updaterPath), path_(versionPath), settings_(std::move(settings)) {
  // The server setting may carry its port; the URLs of the job always name one.
  const int32_t colon = host_.Find(':');
  if (colon >= 0) {
    port_ = std::atoi(host_.Tail(colon + 1).Text());
    host_ = host_.Substring(0, colon - 1);
  }
  download_.state = kCreated;
  fetchedPaths_.push_back(path_.Str());
  ownHash_ = Sha256Text(FileSha256(updaterPath));
  download_.useProxy = ReadProxySettings(download_.proxyHost, download_.proxyPort);
  textNoConnection_ = LocalizedText("no connection");
  textFailDownUpdater_ = LocalizedText("fail down updater");
  textFailFileUpdate_ = LocalizedText("fail file update");
  startTick_ = platform::TickCount();
  lastTick_ = startTick_;
}

UpdateJob::~UpdateJob() = default;

int32_t UpdateJob::State() const { return download_.state; }

bool UpdateJob::QueueEmpty() const { return queue_.empty(); }

std::string UpdateJob::FileName() const { return fileName_.Str(); }

std::string UpdateJob::VersionId() const { return versionId_; }

std::u16string UpdateJob::ErrorText() const { return download_.errorText; }

int32_t UpdateJob::TotalBytes() const {
  if (download_.state == kDownloadingUpdater) return download_.request ? download_.request->Size() : 1;
  return std::max(totalBytes_, 1);
}

int32_t UpdateJob::DoneBytes() const {
  int64_t done = doneBytes_;
  if (download_.request) done += download_.request->BytesReceived();
  return ClampToInt32(done);
}

int32_t UpdateJob::ElapsedMs() const { return static_cast<int32_t>(lastTick_ - startTick_); }

FrameworkString UpdateJob::ServerUrl(const FrameworkString& path) const {
  return FrameworkString(host_.Str() + ":" + std::to_string(port_) + path.Str());
}

void UpdateJob::Start(const FrameworkString& url) {
  StartDownload(download_, url);
  stallBytes_ = -1;
  stallSinceTick_ = platform::TickCount();
}

bool UpdateJob::Step() {
  lastTick_ = platform::TickCount();
  switch (download_.state) {
    case kCreated:
      if (host_.IsEmpty()) {
        state() = kFailed;
        return true;
      }
      if (!settings_.localVersionFile) {
        Start(BuildQuery(ServerUrl(path_), true, settings_.installationId));
      }
      state() = kFetchingVersion;
      return false;
    case kFetchingVersion:
      return settings_.localVersionFile ? StepFetchLocalVersion() : StepFetchVersion();
    case kParsing:
      return StepParse();
    case kQueueComplete:
      packetCount += static_cast<int32_t>(queue_.size());
      {
        int64_t total = 0;
        for (const PacketEntry& packet : queue_) total += packet.size;
        totalBytes_ = ClampToInt32(total);
      }
      StartNextPacket();
      return false;
    case kPacketSaved:
      StartNextPacket();
      return false;
    case kDownloadingPacket:
      return StepPacket();
    case kDownloadingUpdater:
      return StepUpdater();
    case kFailed:
      return true;
    default:  // 1, 5 and 8 are end states
      return false;
  }
}

bool PollWhileReceiving(HTTPRequest& request, uint32_t budgetMs) {
  const uint32_t begin = platform::TickCount();
  for (;;) {
    const int32_t before = request.BytesReceived();
    if (request.Poll()) return true;
    if (request.BytesReceived() == before || platform::TickCount() - begin >= budgetMs) return false;
  }
}

bool UpdateJob::PollRequest() {
  if (PollWhileReceiving(*download_.request, pollBudgetMs_)) return true;
  const uint32_t now = platform::TickCount();
  const int32_t received = download_.request->BytesReceived();
  if (received != stallBytes_) {
    stallBytes_ = received;
    stallSinceTick_ = now;
    return false;
  }
  // The connection has no time-out of its own; a server that goes silent mid-transfer must
  // not hold the job forever, so it counts as an answer without a body.
  if (now - stallSinceTick_ >= stallTimeoutMs_) {
    UpdaterLog("download stalled: " + download_.url.Str());
    return true;
  }
  return false;
}

std::optional<bool> UpdateJob::AwaitAnswer(const std::u16string& noRequestText, bool restartFromQueue) {
  if (!download_.request) {
    download_.errorText = noRequestText;
    state() = kFailed;
    return true;
  }
  if (!PollRequest()) return false;
  switch (CheckResponse(download_)) {
    case 1:
      // A packet restarts from the head of the queue, which is still the same packet.
      if (restartFromQueue) {
        StartNextPacket();
      } else {
        Start(download_.url);
      }
      return false;
    case 2:
      return true;
    default:
      return std::nullopt;
  }
}

bool UpdateJob::StepFetchLocalVersion() {
  const std::string& path = *settings_.localVersionFile;
  if (!platform::FileExists(path)) {
    download_.errorText = u"local file not found: " + WidenName(path);
    state() = kFailed;
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!platform::LoadFile(path, bytes)) {
    download_.errorText = u"read error from local file: " + WidenName(path);
    state() = kFailed;
    return false;
  }
  isFirst_ = true;
  parsing_ = std::make_unique<VersionFile>(FrameworkString(static_cast<int32_t>(bytes.size()), bytes.data()));
  state() = kParsing;
  return false;
}

bool UpdateJob::StepFetchVersion() {
  if (const auto stop = AwaitAnswer(textNoConnection_, false)) return *stop;
  std::u16string reason;
  const HTTPRequest& request = *download_.request;
  std::optional<std::vector<uint8_t>> decoded =
      Decode(request.Data(), static_cast<size_t>(std::max(request.Size(), 0)), reason);
  if (!decoded) {
    download_.errorText = u"no data decrypted";
    state() = kFailed;
    return true;
  }
  std::optional<std::string> text = UnpackPayload(decoded->data(), decoded->size());
  if (!text) {
    download_.errorText = u"unzip error";
    state() = kFailed;
    return true;
  }
  isFirst_ = versionFileCount_ == 0;
  parsing_ = std::make_unique<VersionFile>(FrameworkString(*text));
  ++versionFileCount_;
  state() = kParsing;
  return false;
}

bool UpdateJob::StepParse() {
  if (!parsing_) {
    download_.errorText = u"version check error";
    state() = kFailed;
    return true;
  }
  bool done = false;
  for (int i = 0; i < kLinesPerStep && !done; ++i) done = parsing_->ParseLine();
  if (!done) return false;
  std::unique_ptr<VersionFile> parsed = std::move(parsing_);
  Select(*parsed);
  return false;
}

void UpdateJob::Select(const VersionFile& file) {
  UpdaterLog("version " + std::to_string(file.updateNumber));
  if (file.hasError) {
    download_.errorText = file.errorText;
    state() = kFailed;
    return;
  }
  if (isFirst_) {
    versionId_ = std::to_string(file.updateNumber) + "." + settings_.gameName.Str();
    for (const FrameworkString& module : settings_.modules) versionId_ += "." + module.Str();
  }
  if (isFirst_ && !settings_.noHash && file.updaterHash.Differs(ownHash_)) {
    download_.request.reset();
    state() = kDownloadingUpdater;
    ownHash_ = file.updaterHash;
    fileName_ = file.updaterFileName;
    // The name comes after the URL's last "/", but a backslash would still lead the saved
    // file out of the game folder on systems that take it as a separator.
    if (fileName_.Find('\\') >= 0) {
      download_.errorText = textFailDownUpdater_ + u"\n" + WidenName(fileName_.View());
      state() = kFailed;
      return;
    }
    Start(file.updaterUrl);
    return;
  }
  download_.request.reset();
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
    state() = kQueueComplete;
    return;
  }
  history_.push_back(file);
  if (!file.predecessor.IsEmpty() && file.updateNumber != 0) {
    if (settings_.localVersionFile) {
      state() = kQueueComplete;
      return;
    }
    const std::string next = "/" + settings_.gameName.Str() + "/" + settings_.platformName.Str() +
                             (settings_.testStage ? "/test/" : "/live/") + settings_.edition.Str() + "/" +
                             file.predecessor.Str();
    // A chain that leads back to a file it has already fetched would be walked for ever.
    if (std::find(fetchedPaths_.begin(), fetchedPaths_.end(), next) != fetchedPaths_.end()) {
      UpdaterLog("version chain loops at " + next);
      download_.errorText = u"version check error";
      state() = kFailed;
      return;
    }
    fetchedPaths_.push_back(next);
    followNumber = file.updateNumber;
    path_ = FrameworkString(next);
    Start(BuildQuery(ServerUrl(path_), false, settings_.installationId));
    state() = kFetchingVersion;
    return;
  }
  // The oldest version file is reached without finding the installed one: a full install
  // of the newest version.
  const VersionFile& newest = history_.front();
  queue_.insert(queue_.end(), newest.needed.begin(), newest.needed.end());
  state() = kQueueComplete;
}

void UpdateJob::StartNextPacket() {
  if (queue_.empty()) {
    state() = kAllInstalled;
    return;
  }
  const std::string& url = queue_.front().url;
  state() = kDownloadingPacket;
  const size_t slash = url.rfind('/');
  fileName_ = FrameworkString(slash == std::string::npos ? url : url.substr(slash + 1));
  Start(FrameworkString(url));
}

bool UpdateJob::StepPacket() {
  if (const auto stop = AwaitAnswer(textNoConnection_, true)) return *stop;
  state() = kPacketSaved;
  const int32_t size = download_.request->Size();
  if (!SavePacket()) state() = kFailed;
  doneBytes_ = ClampToInt32(static_cast<int64_t>(doneBytes_) + size);
  download_.request.reset();
  queue_.erase(queue_.begin());
  return false;
}

bool UpdateJob::SavePacket() {
  UpdaterLog("paket " + fileName_.Str());
  if (!download_.request) {
    download_.errorText = u"Nothing to save.\n";
    return false;
  }
  if (download_.request->Response().empty()) {
    download_.errorText = u"no data to save.\n" + WidenName(fileName_.View());
    return false;
  }
  std::vector<uint8_t> archive = download_.request->TakeResponse();
  if (!InstallPacket(archive, fileName_.View(), download_.errorText, &queue_.front())) {
    download_.errorText += u"\nArchive: " + WidenName(fileName_.View());
    return false;
  }
  return true;
}

bool UpdateJob::StepUpdater() {
  if (const auto stop = AwaitAnswer(textFailDownUpdater_, false)) return *stop;
  std::vector<uint8_t> body = download_.request->TakeResponse();
  if (Sha256Text(BufferSha256(body.data(), body.size())) != ownHash_.Str()) {
    download_.errorText = textFailDownUpdater_;
    state() = kFailed;
    download_.request.reset();
    return false;
  }
  state() = kUpdaterSaved;
  FrameworkString token;
  RandomToken(token);
  fileName_ = FrameworkString(token.Str() + "_" + fileName_.Str());
  if (!SaveFile(body.data(), body.size(), fileName_.View())) {
    state() = kFailed;
    download_.errorText += textFailFileUpdate_ + WidenName(fileName_.View());
  }
  download_.request.reset();
  return false;
}

}  // namespace korvalume
