// The three processes of a self-update: the old updater starts the downloaded one, which puts
// itself in place of the old file and starts it, and the renewed updater removes the download.
#include "updater/self_update.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/ascii.h"
#include "framework/log.h"
#include "framework/option_parser.h"
#include "net/update_job.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updatedata/hashes.h"
#include "updater/game_launch.h"
#include "updater/updater.h"

namespace korvalume {

std::string RenewalMarkerName(const std::string& temporaryName) { return temporaryName + ".started"; }

int FileWaitAttempts() {
  if (auto text = platform::GetEnvironment("KORVALUME_FILE_WAIT_ATTEMPTS")) {
    const long value = std::strtol(text->c_str(), nullptr, 10);
    if (value > 0 && value <= kFileWaitAttempts) return static_cast<int>(value);
  }
  return kFileWaitAttempts;
}

WaitOutcome WaitUntilWritable(const std::string& path, int attempts, uint32_t pauseMs) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) platform::SleepMs(pauseMs);
    switch (platform::ProbeForWriting(path)) {
      case platform::WriteProbe::Writable:
        return WaitOutcome::Writable;
      case platform::WriteProbe::Refused:
        return WaitOutcome::Refused;
      case platform::WriteProbe::InUse:
        break;
    }
  }
  return WaitOutcome::StaysInUse;
}

const char* OutcomeName(ReplaceOutcome outcome) {
  switch (outcome) {
    case ReplaceOutcome::Replaced:
      return "replaced";
    case ReplaceOutcome::SourceNotRead:
      return "source not read";
    case ReplaceOutcome::CopyNotWritten:
      return "copy not written";
    case ReplaceOutcome::CopyDiffers:
      return "copy differs";
    case ReplaceOutcome::NotExecutable:
      return "copy not executable";
    case ReplaceOutcome::NotRenamed:
      return "copy not renamed";
  }
  return "unknown";
}

std::string ReplacementName(const std::string& target) { return target + ".renewal"; }

ReplaceOutcome ReplaceWithContent(const std::vector<uint8_t>& content, const std::string& expectedSha256,
                                  const std::string& target) {
  const std::string copy = ReplacementName(target);
  // The save itself goes through a temporary name and reaches the disk before it is renamed, so
  // a crash leaves the copy whole or absent, and the hash below reads what the disk holds.
  if (!platform::SaveFile(copy, content.data(), content.size())) {
    platform::DeleteFile(copy);
    return ReplaceOutcome::CopyNotWritten;
  }
  ReplaceOutcome outcome = ReplaceOutcome::Replaced;
  if (Sha256Text(FileSha256(copy)) != expectedSha256) {
    outcome = ReplaceOutcome::CopyDiffers;
  } else if (!platform::MakeExecutable(copy)) {
    outcome = ReplaceOutcome::NotExecutable;
  } else if (!platform::RenameFile(copy, target)) {
    outcome = ReplaceOutcome::NotRenamed;
  }
  if (outcome != ReplaceOutcome::Replaced) platform::DeleteFile(copy);
  return outcome;
}

ReplaceOutcome ReplaceWithCopyOf(const std::string& source, const std::string& target) {
  std::vector<uint8_t> content;
  if (!platform::LoadFile(source, content)) return ReplaceOutcome::SourceNotRead;
  return ReplaceWithContent(content, Sha256Text(FileSha256(source)), target);
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

bool IsDownloadedUpdaterName(const std::string& name) {
  const size_t underscore = name.find('_');
  if (!IsPlainFileName(name) || underscore == std::string::npos || underscore < 8 ||
      underscore + 1 == name.size())
    return false;
  for (size_t i = 0; i < underscore; ++i) {
    if (HexDigitValue(static_cast<unsigned char>(name[i])) < 0) return false;
  }
  return true;
}

void RemoveLeftoverDownloads(const std::string& updaterName) {
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(".", entries)) return;
  const std::string suffix = "_" + FrameworkString(updaterName).ToLower().Str();
  const std::string marker = RenewalMarkerName("");
  for (const platform::FolderEntry& entry : entries) {
    if (entry.isFolder || entry.isLink || entry.isSystem) continue;
    const bool isMarker = entry.name.ends_with(marker);
    const std::string download =
        isMarker ? entry.name.substr(0, entry.name.size() - marker.size()) : entry.name;
    // Only the updater's own downloads: a game file may begin with a token too.
    if (!IsDownloadedUpdaterName(download) || !FrameworkString(download).ToLower().Str().ends_with(suffix))
      continue;
    if (platform::DeleteFile(entry.name)) UpdaterLog("removed download " + entry.name);
  }
}

void Updater::Restart() {
  followUpProgram_ = job_->FileName();
  UpdaterLog("restart " + followUpProgram_);
  // The download is saved like any game file, without the right to run it.
  if (!platform::MakeExecutable(followUpProgram_)) UpdaterLog("restart: cannot make executable");
  if (options_) followUpArguments_ = BuildArguments(followUpArguments_, *options_);
  renewing_ = true;
  ExitHook();
}

void Updater::StartNewUpdater() {
  const std::string marker = RenewalMarkerName(followUpProgram_);
  // Only the new updater's own proof counts.
  platform::DeleteFile(marker);
  const std::string commandLine = (followUpProgram_ + followUpArguments_).substr(0, 511);
  LogInfo("startProgramm %s, %s, 0", followUpProgram_.c_str(), followUpArguments_.c_str());
  std::string failure;
  std::optional<platform::WatchedProcess> started = platform::WatchedProcess::Start(commandLine);
  if (!started) {
    failure = "could not be started";
  } else {
    // This updater keeps its place until the new one shows that it runs: a build that crashes,
    // ends at once or hangs would otherwise leave the player without updater and game.
    for (uint32_t waited = 0;; waited += 100) {
      const bool running = started->Running();
      if (platform::FileExists(marker)) {
        UpdaterLog("renewal: new updater runs");
        return;
      }
      if (!running) {
        failure = "ended before it ran";
        break;
      }
      if (waited >= kRenewalProofMs) {
        failure = "did not show that it runs";
        break;
      }
      platform::SleepMs(100);
    }
    started->End();
  }
  platform::DeleteFile(followUpProgram_);
  platform::DeleteFile(marker);
  UpdaterLog("renewal failed: the new updater " + failure + "; the game starts with this updater");
  // The game's files are as the last update left them; the next start tries the renewal again.
  followUpProgram_.clear();
  if (!config_.executeOption) return;
  StartProgramm(*config_.executeOption, followUpArguments_, true, watchdog_, *application_);
}

void Updater::RenewUpdater(OptionParser& commandLine, const std::string& programName) {
  // Before anything else: the old updater waits for this before it lets go. An empty file,
  // outside the counted saves: its loss only costs this renewal.
  if (std::FILE* proof = platform::OpenFile(RenewalMarkerName(programName), "wb")) std::fclose(proof);
  UpdaterLog("renew updater");
  const std::string target = config_.updaterName.value_or(DefaultUpdaterName());
  bool renewed = false;
  // A missing target is free: the copy simply takes its name.
  const WaitOutcome wait = platform::FileExists(target)
                               ? WaitUntilWritable(target, FileWaitAttempts(), kFileWaitPauseMs)
                               : WaitOutcome::Writable;
  if (wait == WaitOutcome::StaysInUse) {
    UpdaterLog("renew updater: target stays in use");
  } else if (wait == WaitOutcome::Refused) {
    UpdaterLog("renew updater: target refuses writing");
  } else {
    const ReplaceOutcome outcome = ReplaceWithCopyOf(programName, target);
    UpdaterLog(std::string("renew updater: ") + OutcomeName(outcome));
    renewed = outcome == ReplaceOutcome::Replaced;
  }
  ReleaseInstanceLock();
  if (renewed) {
    StartProgramm(target, BuildArguments(" -delete \"" + programName + "\"", commandLine), false, watchdog_,
                  *application_);
    return;
  }
  // A download that could not take the updater's place is of no further use, and every run
  // downloads a fresh one: removed now, failed renewals do not pile up copies. A running program
  // may remove its own file on POSIX; where the system refuses, the file stays.
  if (IsDownloadedUpdaterName(programName) && platform::DeleteFile(programName)) {
    UpdaterLog("renew updater: download removed");
  }
  StartGameAfterFailedRenewal(commandLine, target);
  // Only now: while the old updater may still be waiting, the marker keeps it from starting the
  // game a second time.
  platform::DeleteFile(RenewalMarkerName(programName));
}

void Updater::StartGameAfterFailedRenewal(OptionParser& commandLine, const std::string& target) {
  // The old updater is still in place and intact, but starting it would download the same
  // updater again and come back here: the player gets the game as it is instead, and the next
  // run tries the renewal again.
  options_ = AssembleOptions(commandLine, config_);
  const bool configured = options_ && ReadOptions(*options_, config_);
  if (configured) LoadTexts();
  application_->LastErrorMessage(Text(UpdaterText::FailedUpdater) + WidenName(target));
  if (!configured || config_.mode != RunMode::Update || !config_.executeOption) return;
  PublishOptions();
  if (StartProgramm(*config_.executeOption, BuildArguments("", *options_), true, watchdog_, *application_) ==
      StartResult::Started) {
    AwaitSupervisedPrograms();
  }
}

void Updater::RemoveOldUpdater() {
  const std::string& doomed = *config_.deleteFile;
  UpdaterLog("deletefile " + doomed);
  const std::string own = config_.updaterName.value_or(DefaultUpdaterName());
  // Only the download beside this updater may go: the option comes from a command line anyone
  // can write, and removing this updater itself would leave none.
  // Nor the lock file: a run after this one would lock a new file and no longer meet ours.
  if (!IsPlainFileName(doomed) || FrameworkString(doomed).ToLower() == FrameworkString(own).ToLower() ||
      FrameworkString(doomed).ToLower() == FrameworkString(kUpdaterLockFile).ToLower()) {
    UpdaterLog("deletefile ignored: not a download beside the updater");
    return;
  }
  platform::DeleteFile(RenewalMarkerName(doomed));
  if (!platform::FileExists(doomed)) return;
  // The renewal process may still be running from it.
  if (WaitUntilWritable(doomed, FileWaitAttempts(), kFileWaitPauseMs) == WaitOutcome::Writable &&
      platform::DeleteFile(doomed))
    return;
  application_->LastErrorMessage(Text(UpdaterText::FailedTempFile) + WidenName(doomed));
}

}  // namespace korvalume
