// The normal mode's update flow: the top-level state machine, its steps and the follow-up
// program. These bodies are the smallest that end a run cleanly; the update job's flow and
// the self-update replace them.
#include "framework/log.h"
#include "updater/updater.h"

namespace korvalume {

// No job or scene update is made yet, so there is never one to delete.
void UpdateJobDeleter::operator()(UpdateJob* /*job*/) const {}
void SceneUpdateDeleter::operator()(SceneUpdate* /*scene*/) const {}

void Updater::Tick() {
  // Nothing to update yet: leave at the first tick.
  application->StopTimer();
  PrepareGameStart();
  application->Quit();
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

void Updater::PrepareGameStart() {}

bool Updater::GameUpdateStep() { return false; }

bool Updater::SceneUpdateStep() { return false; }

bool Updater::StartUpdate() { return true; }

void Updater::RenewUpdater(OptionParser& /*commandLine*/, const std::string& /*programName*/) {
  UpdaterLog("renew updater");
}

void Updater::RemoveOldUpdater() { UpdaterLog("deletefile " + deleteFile.value_or("")); }

}  // namespace korvalume
