// The normal mode's update flow: the top-level state machine, the game update step, the
// closing steps and the follow-up program.
#include <cstdio>
#include <string>
#include <utility>

#include "framework/log.h"
#include "framework/settings.h"
#include "framework/text.h"
#include "net/download_url.h"
#include "net/update_job.h"
#include "ui/progress_texts.h"
#include "updater/error_texts.h"
#include "updater/updater.h"

namespace korvalume {

namespace {

void ShowJobProgress(Updater& updater, bool stateChanged) {
  const UpdateJob& job = *updater.job;
  JobProgress progress;
  progress.state = job.State();
  progress.stateChanged = stateChanged;
  progress.queueEmpty = job.QueueEmpty();
  progress.packetCount = job.packetCount;
  progress.followNumber = job.followNumber;
  progress.doneBytes = job.DoneBytes();
  progress.totalBytes = job.TotalBytes();
  progress.elapsedMs = job.ElapsedMs();
  const ProgressTextSet texts{updater.Text(UpdaterText::CheckingVersion), updater.Text(UpdaterText::Packets),
                              updater.Text(UpdaterText::Remain)};
  const ProgressUpdate update = GameProgressStep(progress, texts, updater.lastShownSecond);
  Application& app = updater.App();
  for (const std::u16string& status : update.statusTexts) app.SetStatusText(status);
  if (update.hasRate) app.SetRateText(update.rateText);
  app.SetProgress(update.progress);
}

// The message box of a failed game update; the console prints it on standard output.
void ReportJobError(Updater& updater, const std::u16string& error) {
  const std::u16string message = updater.Text(UpdaterText::Error) + u"\n" + error;
  updater.App().ShowMessage(FrameworkString(WideToUtf8(message)), true);
  UpdaterLogWide(message);
}

}  // namespace

void UpdateJobDeleter::operator()(UpdateJob* doomed) const { delete doomed; }
void SceneUpdateDeleter::operator()(SceneUpdate* /*scene*/) const {}

void Updater::Tick() {
  // A message box opened inside a step keeps dispatching timer ticks; those must not step again.
  if (tickDepth > 0) return;
  ++tickDepth;
  bool closing = false;
  switch (state) {
    case 1:
      state = 2;
      UpdaterLog("Status: GAME_UPDATE");
      [[fallthrough]];
    case 2:
      if (!GameUpdateStep()) state = 3;
      break;
    case 3:
      UpdaterLog("Status: GAME_UPDATE_DONE");
      if (sceneEnabled && gameUpdateOk) {
        state = 4;
        UpdaterLog("Status: QUIB_UPDATE");
      } else {
        state = 6;
      }
      break;
    case 4:
      if (!SceneUpdateStep()) state = 5;
      break;
    case 5:
      UpdaterLog("Status: QUIB_UPDATE_DONE");
      state = 6;
      [[fallthrough]];
    case 6:
      UpdaterLog("Status: QUIT");
      closing = true;
      break;
    default:
      closing = true;
      break;
  }
  if (closing) {
    if (gameUpdateOk && job) {
      const std::string id = job->VersionId();
      std::printf("set versionhash %s\n", id.c_str());
      std::fflush(stdout);
    }
    application->StopTimer();
    PrepareGameStart();
    application->Quit();
  }
  --tickDepth;
}

void Updater::ButtonPressed() {
  application->StopTimer();
  PrepareGameStart();
  application->Quit();
}

void Updater::Finish() {
  job.reset();
  ExitHook();
  ReleaseInstanceLock();
}

void Updater::Restart() {}

void Updater::PrepareGameStart() {
  if (!executeOption) return;
  followUpProgram = *executeOption;
  if (options) followUpArguments = BuildArguments(followUpArguments, *options);
}

bool Updater::GameUpdateStep() {
  if (!job) return true;
  if (job->Step()) {
    const std::u16string error = JobErrorText(job->Error());
    if (!error.empty()) ReportJobError(*this, error);
    return false;
  }
  const JobState s = job->State();
  const bool changed = StateNumber(s) != lastJobState;
  if (changed) UpdaterLog("state " + std::to_string(StateNumber(s)));
  lastJobState = StateNumber(s);
  switch (s) {
    case JobState::Offline:
      return false;
    case JobState::DownloadingUpdater:
      if (changed) application->SetStatusText(Text(UpdaterText::NewUpdater));
      ShowJobProgress(*this, changed);
      return true;
    case JobState::FetchingVersion:
    case JobState::DownloadingPacket:
      ShowJobProgress(*this, changed);
      return true;
    case JobState::UpdaterSaved:
      Restart();
      application->Quit();
      return true;
    case JobState::AllInstalled:
      if (changed) {
        gameUpdateOk = true;
        return false;
      }
      return true;
    case JobState::Failed:
      if (changed) {
        ReportJobError(*this, JobErrorText(job->Error()));
        return false;
      }
      return true;
    default:
      return true;
  }
}

bool Updater::SceneUpdateStep() { return false; }

bool Updater::StartUpdate() {
  UpdateJobSettings settings;
  settings.gameName = gameName;
  settings.platformName = platformName;
  settings.edition = edition;
  settings.modules = modules;
  settings.installationId = installationId;
  if (useLocal) settings.localVersionFile = localVersionFile.value_or("");
  settings.noHash = noHash;
  settings.testStage = testStage;
  job.reset(new UpdateJob(ParseServerSetting(SettingValue(Setting::UpdateServer)), programPath.value_or(""),
                          FrameworkString(versionPath), std::move(settings)));
  return true;
}

void Updater::RenewUpdater(OptionParser& /*commandLine*/, const std::string& /*programName*/) {
  UpdaterLog("renew updater");
}

void Updater::RemoveOldUpdater() { UpdaterLog("deletefile " + deleteFile.value_or("")); }

}  // namespace korvalume
