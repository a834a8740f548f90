// The content update: manifest request, file checks, downloads into "new/" and the move.
#include "updater/scene_update.h"

#include <utility>

#include "framework/ascii.h"
#include "framework/log.h"
#include "framework/text.h"
#include "net/download_url.h"
#include "net/http_connection.h"
#include "net/http_request.h"
#include "net/transfer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "updatedata/hashes.h"
#include "updatedata/installed_file.h"
#include "updatedata/scramble.h"
#include "updater/profile_config.h"

namespace korvalume {

namespace {

// A trickling server that keeps every attempt just short of the idle bound would otherwise hold
// the window until the size limit is reached.
constexpr uint32_t kAttemptTotalFactor = 40;

// The length test comes first because size() - 4 would wrap around on a shorter text. Case is
// ignored, so "A.XML" counts as well.
bool EndsWithXml(std::string_view text) {
  return text.size() >= 4 && EqualsNoCaseAscii(text.substr(text.size() - 4), ".xml");
}

// An address the request line can carry as it is: printable ASCII without blanks.
bool IsPrintable(std::string_view text) {
  for (const char c : text) {
    // The cast makes bytes from 0x80 up read as 128 to 255 whether or not char is signed, so the
    // second test rejects every non-ASCII byte.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

// Every download must land inside the content folder, so only a name without a way out of it
// (a separator, a drive colon, a parent reference) is taken.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// A host the connection can look up: no blank or control byte, nothing that would make the
// address a user name ("@") or a literal of another address family ("[...]").
bool IsHostName(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '@' || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

// "host" or "host:port" with a port of 1 to 65535 written in digits only.
bool IsServerPart(std::string_view server) {
  const std::optional<ServerAddress> address = ParseHostPort(server, PortRule::Strict, 80);
  return address && IsHostName(address->host);
}

// The setting as the log line shows it: a byte that could break the line is a "?".
SceneService Refused(std::string_view setting, std::string_view why) {
  std::string shown;
  for (const char c : setting) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte < 0x20 || byte == 0x7F ? '?' : c;
  }
  return {SceneServiceKind::Refused,
          {},
          "scene service '" + shown + "' refused (" + std::string(why) +
              "; expected host, host:port or http://host[:port]/path?query)"};
}

}  // namespace

SceneService ParseSceneService(std::string_view setting) {
  if (setting.empty()) return {};
  if (!IsPrintable(setting)) return Refused(setting, "a blank or control character");
  std::string_view rest = setting;
  const bool full = EqualsNoCaseAscii(rest.substr(0, 7), "http://");
  if (full) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return Refused(setting, "only http:// addresses are fetched");
  }
  const size_t pathStart = rest.find_first_of("/?#");
  const std::string_view server = rest.substr(0, pathStart);
  if (!IsServerPart(server)) return Refused(setting, "no host or port the updater can connect to");
  const std::string_view tail =
      pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (tail.find('#') != std::string_view::npos) return Refused(setting, "a fragment is no part of a request");
  if (!full && !tail.empty()) return Refused(setting, "a path or query needs the whole http:// address");
  std::string url = "http://" + std::string(server);
  // Without a path of its own the address is the service's; a query alone still joins the body.
  if (tail.empty() || tail.front() == '?') url += kSceneServicePath;
  url += tail;
  return {SceneServiceKind::Address, std::move(url), {}};
}

SceneFileSet::SceneFileSet(std::string readDir, std::string keyDir)
    : readDir_(std::move(readDir)), keyDir_(std::move(keyDir)) {}

// The table holds positions in entries_, not pointers, because push_back may move the entries.
// Inserting first means that a duplicate key returns before entries_ grows, so positions and
// entries stay in step.
bool SceneFileSet::Add(const std::string& key, const SceneFileEntry& entry) {
  if (!table_.Insert(FrameworkString(key), static_cast<int32_t>(entries_.size()))) return false;
  entries_.push_back(entry);
  return true;
}

// The pointer leads into entries_ and is good only until the next Add or Clear.
const SceneFileEntry* SceneFileSet::Find(const std::string& key) const {
  const int32_t* index = table_.Find(FrameworkString(key));
  return index == nullptr ? nullptr : &entries_[static_cast<size_t>(*index)];
}

void SceneFileSet::Clear() {
  table_.Clear();
  entries_.clear();
  mismatches_.clear();
}

// Starts from an empty mismatch list, so it can be run again after downloads, as DownloadOne does
// with incoming_. A set without entries passes. The hash texts are compared character for
// character, so a difference in letter case alone counts as a mismatch.
bool SceneFileSet::Check() {
  mismatches_.clear();
  for (int32_t* index = table_.First(nullptr); index != nullptr; index = table_.Next(nullptr)) {
    const SceneFileEntry& entry = entries_[static_cast<size_t>(*index)];
    if (FileMd5TextWhole(readDir_ + entry.name, keyDir_ + entry.name) != entry.hash) {
      mismatches_.push_back(entry.name);
    }
  }
  return mismatches_.empty();
}

std::string SceneErrorText(const SceneError& error) {
  switch (error.failure) {
    case SceneFailure::NoManifest:
      return "Could not get QUIB update info.";
    case SceneFailure::ManifestAddress:
      return "Download error: " + error.detail;
    case SceneFailure::FileDownload:
      return "download error: " + error.detail;
    case SceneFailure::FinalCheck:
      return "Final hash check failed.";
    case SceneFailure::FileNotMoved:
      return "Could not move file: " + error.detail + " to " + error.target;
  }
  // Reached only by a value outside the enumeration; the switch has no default.
  return {};
}

SceneUpdate::SceneUpdate(SceneSettings settings)
    : settings_(std::move(settings)),
      baseDir_(WithSlash(settings_.baseDir)),
      newDir_(baseDir_ + "new/"),
      current_(baseDir_, baseDir_),
      incoming_(newDir_, baseDir_),
      transfer_(std::make_unique<Transfer>(RetryRules::Own(kSceneFetchAttempts))) {}

// Defined here because the header only forward-declares HTTPRequest, and the unique_ptr needs the
// complete type to delete it.
SceneUpdate::~SceneUpdate() = default;

std::string SceneUpdate::ErrorReport() const {
  if (errors_.empty()) return {};
  std::string report = "QUIB ERROR: update failed:\n";
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) report += "\n\r";
    report += SceneErrorText(errors_[i]);
  }
  return report;
}

std::string SceneUpdate::RequestBody() const {
  std::string profiles;
  ProfileConfig profileConfig(settings_.profileFile);
  // The result can be ignored: when Read fails, the nickname list is empty and "profiles=" is sent
  // without a value.
  if (!settings_.profileFile.empty()) profileConfig.Read();
  for (const std::string& nickname : profileConfig.Nicknames()) {
    if (!profiles.empty()) profiles += ',';
    // Each nickname is encoded by itself and the commas are added afterwards, so the separators
    // stay plain.
    profiles += UrlEncode(FrameworkString(nickname)).Str();
  }
  std::string body = "game=" + UrlEncode(FrameworkString(settings_.game)).Str() +
                     "&edition=" + UrlEncode(FrameworkString(settings_.edition)).Str() +
                     "&profiles=" + profiles;
  const size_t query = settings_.serviceUrl.find('?');
  // A "?" at the very end adds nothing. Otherwise the rest is appended as it stands, without
  // encoding: "host/x?lang=en" adds "&lang=en".
  if (query != std::string::npos && query + 1 < settings_.serviceUrl.size()) {
    body += "&" + settings_.serviceUrl.substr(query + 1);
  }
  return body;
}

void SceneUpdate::ReadManifest(std::string_view text, SceneFileSet& into) {
  int32_t unreadable = 0;
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find('\r', pos);
    // Without a further "\r" the length is npos, which takes the rest of the text, so a last line
    // without an ending is still read.
    const std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (!line.empty()) {
      const size_t blank = line.find(' ');
      SceneFileEntry entry;
      entry.url = std::string(line.substr(0, blank));
      // The hash is everything after the first blank, so a trailing blank would become part of it
      // and never match. A line without a blank keeps an empty hash.
      if (blank != std::string_view::npos) entry.hash = std::string(line.substr(blank + 1));
      const size_t slash = entry.url.rfind('/');
      // For "host/files/a.dat" the name is "a.dat". An address without a slash, or with its only
      // slash in front, leaves the name empty, and the plain-name test below then skips the line.
      if (slash != std::string::npos && slash > 0) entry.name = entry.url.substr(slash + 1);
      if (!IsPrintable(entry.url)) {
        ++unreadable;
      } else if (!IsPlainFileName(entry.name)) {
        UpdaterLog("SceneUpdate::ReadManifest: no plain file name, skipped: " + entry.url);
      } else {
        // All names ending in ".xml" share one key, so only the first such line of a manifest is
        // kept; entry.name still holds the file's own name.
        into.Add(EndsWithXml(entry.name) ? "banners.xml" : entry.name, entry);
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  // One line for all of them: a manifest read with the wrong key is nothing but such lines.
  if (unreadable > 0) {
    UpdaterLog("SceneUpdate::ReadManifest: " + std::to_string(unreadable) + " unreadable lines skipped");
  }
}

bool SceneUpdate::StartFetch(const std::string& address, const std::string& body, size_t limit) {
  std::string_view rest = address;
  if (EqualsNoCaseAscii(rest.substr(0, 7), "http://")) rest.remove_prefix(7);
  TransferStart how;
  // The connection itself stops a 200 body at the limit: the answer arrives on the request's
  // own thread between polls.
  how.maxBodyBytes = static_cast<int64_t>(limit);
  how.postData = body;
  how.logStart = false;
  how.missing = MissingRule::NotFound;
  how.tooLongIsAnswer = true;
  how.attemptMs = settings_.attemptWaitMs * kAttemptTotalFactor;
  transfer_->SetStallTimeoutMs(settings_.attemptWaitMs);
  fetchAddress_ = address;
  fetchLimit_ = limit;
  fetched_ = {};
  fetching_ = transfer_->Start(FrameworkString(std::string(rest)), how);
  return fetching_;
}

SceneUpdate::FetchEnd SceneUpdate::PollFetch() {
  // The head comes on top of the body in the received count.
  const size_t receiveLimit = fetchLimit_ + HTTPConnection::kMaxHeadBytes;
  const uint32_t begin = platform::TickCount();
  for (;;) {
    const uint32_t spent = platform::TickCount() - begin;
    const TransferAnswer answer = transfer_->Poll(settings_.pollMs > spent ? settings_.pollMs - spent : 0);
    bool tooLarge = answer == TransferAnswer::TooLong;
    if (answer == TransferAnswer::Pending) {
      tooLarge = static_cast<size_t>(transfer_->Request()->BytesReceived()) > receiveLimit;
      if (!tooLarge) return FetchEnd::Running;
    }
    if ((answer == TransferAnswer::Ready || answer == TransferAnswer::WebPage) &&
        static_cast<size_t>(transfer_->Request()->Size()) > fetchLimit_) {
      tooLarge = true;
    }
    if (tooLarge) {
      UpdaterLog("SceneUpdate::Fetch: answer too large: " + fetchAddress_);
      break;  // the next attempt would get the same
    }
    if (answer == TransferAnswer::Ready || answer == TransferAnswer::WebPage) {
      fetched_ = transfer_->Request()->TakeResponse();
      transfer_->Reset();
      fetching_ = false;
      return FetchEnd::Body;
    }
    // A refused connection fails at once: its next attempt need not wait for the next step.
    if (answer != TransferAnswer::Retry || !transfer_->Restart()) break;
    if (platform::TickCount() - begin >= settings_.pollMs) return FetchEnd::Running;
  }
  transfer_->Reset();
  fetching_ = false;
  return FetchEnd::Nothing;
}

void SceneUpdate::AddError(SceneFailure failure, std::string detail, std::string target) {
  errors_.push_back(SceneError{failure, std::move(detail), std::move(target)});
}

void SceneUpdate::FetchManifest() {
  if (!fetching_) {
    UpdaterLog("download file: " + settings_.serviceUrl);
    if (!StartFetch(settings_.serviceUrl, RequestBody(), kMaxManifestBytes)) {
      AddError(SceneFailure::NoManifest);
      AddError(SceneFailure::ManifestAddress, settings_.serviceUrl);
      state_ = SceneState::Failed;
      return;
    }
  }
  const FetchEnd end = PollFetch();
  if (end == FetchEnd::Running) return;
  if (end == FetchEnd::Nothing) {
    AddError(SceneFailure::NoManifest);
    AddError(SceneFailure::ManifestAddress, settings_.serviceUrl);
    state_ = SceneState::Failed;
    return;
  }
  ByteBuffer manifest = std::move(fetched_);
  Scramble(settings_.manifestKey, manifest);
  ReadManifest(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()), current_);
  state_ = SceneState::ManifestRead;
}

void SceneUpdate::Plan() {
  // Every file already hashes as announced, so the run ends here without a download or a move.
  if (current_.Check()) {
    state_ = SceneState::Done;
    return;
  }
  incoming_.Clear();
  for (const std::string& name : current_.Mismatches()) {
    // Keyed by the file name itself, because Check reports names and the lookup below uses them as
    // keys.
    if (const SceneFileEntry* entry = current_.Find(name)) incoming_.Add(entry->name, *entry);
  }
  fetchList_.clear();
  // Files an interrupted run already downloaded and that still check out are not fetched again.
  if (!incoming_.Check()) {
    for (const std::string& name : incoming_.Mismatches()) {
      if (const SceneFileEntry* entry = incoming_.Find(name)) fetchList_.push_back(*entry);
    }
  }
  // With all files already waiting in "new/", fetchList_ is empty and the first Download step goes
  // directly to the final check.
  fetchIndex_ = 0;
  failures_ = 0;
  state_ = SceneState::Download;
}

void SceneUpdate::DownloadOne() {
  if (static_cast<size_t>(fetchIndex_) < fetchList_.size()) {
    const SceneFileEntry& entry = fetchList_[static_cast<size_t>(fetchIndex_)];
    FetchEnd end = FetchEnd::Nothing;
    if (!fetching_) UpdaterLog("download file: " + entry.url);
    if (fetching_ || StartFetch(entry.url, {}, kMaxSceneFileBytes)) end = PollFetch();
    if (end == FetchEnd::Running) return;
    std::optional<ByteBuffer> bytes;
    if (end == FetchEnd::Body) bytes = std::move(fetched_);
    if (bytes) {
      const std::string target = newDir_ + entry.name;
      if (EndsWithXml(target)) Scramble(settings_.manifestKey, *bytes);
      // Keyed with the final place, so the file moves into it unchanged.
      if (!SaveFile(bytes->data(), bytes->size(), baseDir_ + entry.name, target)) {
        UpdaterLog("SceneUpdate::DownloadOne: could not save " + target);
        ++failures_;
      }
    } else {
      AddError(SceneFailure::FileDownload, entry.url);
      UpdaterLog(SceneErrorText(errors_.back()));
      ++failures_;
    }
    ++fetchIndex_;
  }
  if (static_cast<size_t>(fetchIndex_) < fetchList_.size()) return;
  if (failures_ == 0 && incoming_.Check()) {
    state_ = SceneState::Move;
  } else {
    AddError(SceneFailure::FinalCheck);
    state_ = SceneState::Failed;
  }
}

void SceneUpdate::MoveIntoPlace() {
  bool failed = false;
  for (const std::string& name : current_.Mismatches()) {
    if (current_.Find(name) == nullptr) continue;
    const std::string source = newDir_ + name;
    const std::string target = baseDir_ + name;
    // A rename replaces the old file in one step: a kill leaves the old content or the new one.
    // Neither end may lie behind a link another user planted in the scene folder.
    if (!MayWriteBelow({}, source) || !MayWriteBelow({}, target) || !platform::RenameFile(source, target)) {
      AddError(SceneFailure::FileNotMoved, source, target);
      UpdaterLog(SceneErrorText(errors_.back()));
      failed = true;
    }
  }
  state_ = failed ? SceneState::Failed : SceneState::Done;
}

// Created and ManifestRead only pass on to the next state, so a caller reading State() between
// steps sees FetchManifest before the waiting starts. The step that reaches Done or Failed still
// returns false and the next one returns true: a run with nothing to download takes five calls.
bool SceneUpdate::Step() {
  switch (state_) {
    case SceneState::Created:
      state_ = SceneState::FetchManifest;
      break;
    case SceneState::FetchManifest:
      FetchManifest();
      break;
    case SceneState::ManifestRead:
      state_ = SceneState::Plan;
      break;
    case SceneState::Plan:
      Plan();
      break;
    case SceneState::Download:
      DownloadOne();
      break;
    case SceneState::Move:
      MoveIntoPlace();
      break;
    case SceneState::Done:
    case SceneState::Failed:
      return true;
  }
  return false;
}

}  // namespace korvalume
