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
#include "platform/clock.h"
#include "supervision/watchdog.h"
#include "ui/progress_texts.h"
#include "updater/error_texts.h"
#include "updater/game_launch.h"
#include "updater/old_files.h"
#include "updater/profile_config.h"
#include "updater/scene_update.h"
#include "updater/updater.h"

namespace korvalume {

namespace {

// Copies the job's readings into a plain JobProgress, so GameProgressStep decides what to show
// without knowing the job. lastShownSecond is the caller's lastShownSecond_ and has to survive
// from one tick to the next, because it tells when the rate text is due again.
void ShowJobProgress(Updater& updater, const UpdateJob& job, int32_t& lastShownSecond, bool stateChanged) {
  JobProgress progress;
  progress.state = job.State();
  progress.stateChanged = stateChanged;
  progress.queueEmpty = job.QueueEmpty();
  progress.packetCount = job.PacketCount();
  progress.followNumber = job.FollowNumber();
  progress.doneBytes = job.DoneBytes();
  progress.totalBytes = job.TotalBytes();
  progress.elapsedMs = job.ElapsedMs();
  const ProgressTextSet texts{updater.Text(UpdaterText::CheckingVersion), updater.Text(UpdaterText::Packets),
                              updater.Text(UpdaterText::Remain)};
  const ProgressUpdate update = GameProgressStep(progress, texts, lastShownSecond);
  Application& app = updater.App();
  for (const std::u16string& status : update.statusTexts) app.SetStatusText(status);
  // Without a new rate the text already in the window stays.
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

// Deleting through an incomplete type can skip the destructor, so both bodies stand where the
// includes make the classes complete.
void UpdateJobDeleter::operator()(UpdateJob* doomed) const { delete doomed; }
void SceneUpdateDeleter::operator()(SceneUpdate* doomed) const { delete doomed; }

void Updater::Tick() {
  // A message box opened inside a step keeps dispatching timer ticks; those must not step again.
  if (tickDepth_ > 0) return;
  ++tickDepth_;
  // Every step that can follow at once runs in this tick: a state change that waited for the
  // next tick would cost the player a tick each time, a dozen or more on every start. The
  // budget keeps the window's repaint and button within reach when much can be done.
  const uint32_t begin = platform::TickCount();
  FlowPass pass = FlowPass::Moved;
  for (;;) {
    const uint32_t spent = platform::TickCount() - begin;
    pass = FlowStep(spent < kTickBudgetMs ? kTickBudgetMs - spent : 0);
    if (pass != FlowPass::Moved || application_->QuitRequested()) break;
    if (platform::TickCount() - begin >= kTickBudgetMs) break;
  }
  if (pass == FlowPass::Closing) {
    if (gameUpdateOk_ && job_) {
      const std::string id = job_->VersionId();
      std::printf("set versionhash %s\n", id.c_str());
      std::fflush(stdout);
      if (watchdog_ != nullptr) watchdog_->SetParameter("versionhash", FrameworkString(id));
    }
    application_->StopTimer();
    PrepareGameStart();
    application_->Quit();
  }
  --tickDepth_;
}

Updater::FlowPass Updater::FlowStep(uint32_t budgetMs) {
  switch (state_) {
    case FlowState::Start:
      state_ = FlowState::GameUpdate;
      UpdaterLog("Status: GAME_UPDATE");
      [[fallthrough]];
    case FlowState::GameUpdate: {
      const JobState before = lastJobState_;
      if (job_) {
        // The job waits for the network or a worker only as long as this tick has left.
        job_->SetPollBudgetMs(budgetMs);
        job_->SetParseBudgetMs(budgetMs);
      }
      if (!GameUpdateStep()) {
        state_ = FlowState::GameUpdateDone;
        return FlowPass::Moved;
      }
      // The job returns at each change of its state, so that each is shown and logged here;
      // a step that leaves it where it was is waiting.
      return lastJobState_ != before ? FlowPass::Moved : FlowPass::Waits;
    }
    case FlowState::GameUpdateDone:
      UpdaterLog("Status: GAME_UPDATE_DONE");
      // A build or environment without a usable scene service made no scene update.
      if (config_.sceneEnabled && gameUpdateOk_ && scene_) {
        state_ = FlowState::SceneUpdate;
        UpdaterLog("Status: QUIB_UPDATE");
      } else {
        state_ = FlowState::Quit;
      }
      return FlowPass::Moved;
    case FlowState::SceneUpdate: {
      const SceneState before = scene_ ? scene_->State() : SceneState::Failed;
      const int32_t fetchedBefore = scene_ ? scene_->FetchIndex() : 0;
      if (!SceneUpdateStep()) {
        state_ = FlowState::SceneUpdateDone;
        return FlowPass::Moved;
      }
      const bool moved = scene_ && (scene_->State() != before || scene_->FetchIndex() != fetchedBefore);
      return moved ? FlowPass::Moved : FlowPass::Waits;
    }
    case FlowState::SceneUpdateDone:
      UpdaterLog("Status: QUIB_UPDATE_DONE");
      state_ = FlowState::Quit;
      [[fallthrough]];
    case FlowState::Quit:
      UpdaterLog("Status: QUIT");
      return FlowPass::Closing;
    case FlowState::NotRunning:
      return FlowPass::Closing;
  }
  return FlowPass::Waits;
}

// Leaves without passing through the closing part of Tick, so no version hash is published here.
// Run calls Finish once the window loop has ended, and that drops the unfinished job.
void Updater::ButtonPressed() {
  application_->StopTimer();
  PrepareGameStart();
  application_->Quit();
}

void Updater::Finish() {
  job_.reset();
  ExitHook();
  // Released before the start, so that an updater started now can take the lock.
  ReleaseInstanceLock();
  if (followUpProgram_.empty()) return;
  platform::SleepMs(kFollowUpDelayMs);
  if (renewing_) {
    StartNewUpdater();
    return;
  }
  // The game is supervised; anything else (a renewed updater) runs on its own.
  const bool supervised = config_.executeOption && followUpProgram_ == *config_.executeOption;
  StartProgramm(followUpProgram_, followUpArguments_, supervised, watchdog_, *application_);
}

// Both callers stop the timer first. BuildArguments appends to what followUpArguments_ already
// holds: from empty, "-a b" gives " -a b", and a second call would add it again.
void Updater::PrepareGameStart() {
  if (!config_.executeOption) return;
  followUpProgram_ = *config_.executeOption;
  if (options_) followUpArguments_ = BuildArguments(followUpArguments_, *options_);
}

void Updater::SetJob(std::unique_ptr<UpdateJob, UpdateJobDeleter> job) { job_ = std::move(job); }

bool Updater::GameUpdateStep() {
  if (!job_) return true;
  if (job_->Step()) {
    const std::u16string error = JobErrorText(job_->Error());
    if (!error.empty()) ReportJobError(*this, error);
    return false;
  }
  const JobState s = job_->State();
  const bool changed = s != lastJobState_;
  if (changed) UpdaterLog("state " + std::to_string(StateNumber(s)));
  lastJobState_ = s;
  switch (s) {
    case JobState::Offline:
      return false;
    case JobState::DownloadingUpdater:
      if (changed) application_->SetStatusText(Text(UpdaterText::NewUpdater));
      ShowJobProgress(*this, *job_, lastShownSecond_, changed);
      return true;
    case JobState::FetchingVersion:
    case JobState::DownloadingPacket:
      ShowJobProgress(*this, *job_, lastShownSecond_, changed);
      return true;
    case JobState::UpdaterSaved:
      Restart();
      application_->Quit();
      return true;
    case JobState::AllInstalled:
      if (changed) {
        gameUpdateOk_ = true;
        RemoveFilesOfOlderVersions(*job_, config_);
        return false;
      }
      return true;
    case JobState::Failed:
      if (changed) {
        ReportJobError(*this, JobErrorText(job_->Error()));
        return false;
      }
      return true;
    default:
      return true;
  }
}

bool Updater::SceneUpdateStep() {
  if (!scene_) return false;
  if (scene_->Step()) {
    if (scene_->State() == SceneState::Failed) {
      const std::string report = scene_->ErrorReport();
      UpdaterLog(report);
      application_->ShowMessage(FrameworkString(report), false);
    }
    return false;
  }
  // The window goes on ticking while a scene file arrives; what it shows changes only with
  // the step that ends the fetch.
  if (scene_->Fetching()) return true;
  float progress = 1.0f;
  switch (scene_->State()) {
    case SceneState::FetchManifest:
      application_->SetStatusText(Text(UpdaterText::QuibCheck));
      application_->SetRateText(u"");
      progress = 0.0f;
      break;
    case SceneState::Download:
      application_->SetStatusText(Text(UpdaterText::QuibDownload));
      // Nothing to fetch counts as all of it fetched.
      if (scene_->FetchTotal() > 0) {
        progress = static_cast<float>(scene_->FetchIndex()) / static_cast<float>(scene_->FetchTotal());
      }
      break;
    case SceneState::Move:
      application_->SetStatusText(u" ");
      break;
    case SceneState::ManifestRead:
      break;
    default:
      return true;
  }
  application_->SetProgress(progress);
  return true;
}

bool Updater::StartUpdate() {
  UpdateJobSettings settings = config_;
  // The updater owns the job, so its configuration outlives every question the job asks.
  settings.keepsOldFile = [config = &config_](const std::string& name) {
    return IsUpdaterOwnFile(name, *config);
  };
  job_.reset(new UpdateJob(ParseServerSetting(SettingValue(Setting::UpdateServer)), config_.programPath,
                           FrameworkString(versionPath_), std::move(settings)));
  if (!config_.sceneEnabled) return true;
  SceneService service = ParseSceneService(SettingValue(Setting::SceneService));
  if (service.kind == SceneServiceKind::Refused) UpdaterLog("Updater::StartUpdate: " + service.refusal);
  if (service.kind == SceneServiceKind::Address) {
    SceneSettings scene;
    scene.serviceUrl = std::move(service.url);
    scene.baseDir = config_.sceneFolder.Str();
    scene.game = config_.gameName.Str();
    scene.edition = config_.edition.Str();
    scene.profileFile = kProfileConfigFile;
    scene.manifestKey = SettingValue(Setting::ManifestKey);
    scene_.reset(new SceneUpdate(std::move(scene)));
  }
  return true;
}

}  // namespace korvalume
