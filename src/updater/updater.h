// The updater's application object: configuration, initialization, modes and update flow.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/framework_string.h"
#include "ui/application.h"
#include "ui/job_state.h"
#include "updater/updater_config.h"

namespace korvalume {

class OptionParser;
class SceneUpdate;
class UpdateJob;
class Watchdog;
class WinWatchdogServer;

/// Deleters of the update job and the scene update, defined beside the update flow, so
/// this header needs neither class.
struct UpdateJobDeleter {
  void operator()(UpdateJob* job) const;
};
struct SceneUpdateDeleter {
  void operator()(SceneUpdate* scene) const;
};

/// Indexes of the localized texts that LoadTexts fetches.
enum class UpdaterText : int {
  Error = 0,        // "error"
  CheckingVersion,  // "checking version..."
  NewUpdater,       // "new updater"
  Play,             // "play"
  Packets,          // "packets"
  Skip,             // "skip"
  Remain,           // "remain"
  FailedTempFile,   // "failed temp file"
  FailedUpdater,    // "failed updater"
  QuibCheck,        // "quib check"
  QuibDownload,     // "quib download"
};
inline constexpr int kUpdaterTextCount = 11;

/// Pause between two supervision steps while the game runs, and before the follow-up start.
inline constexpr uint32_t kSupervisionPollMs = 100;
inline constexpr uint32_t kFollowUpDelayMs = 500;
/// How long one tick keeps running the steps that can follow each other at once.
inline constexpr uint32_t kTickBudgetMs = 50;

/// The top-level state machine of the normal run, stepped by Tick; the log names its
/// steps "Status: GAME_UPDATE" and so on.
enum class FlowState {
  NotRunning,       // before Run has opened the window; a Tick here closes at once
  Start,            // the first Tick starts the game update
  GameUpdate,       // GameUpdateStep until it is no longer busy
  GameUpdateDone,   // the scene update follows only a game update that installed everything
  SceneUpdate,      // SceneUpdateStep until it is no longer busy
  SceneUpdateDone,  // quitting follows at once
  Quit,             // the closing steps; the window closes and the ticks end
};

/// The application object of the updater. One per process; the concrete class is
/// WinUpdater, which supplies the instance lock. No operation throws: failures are a
/// false/4 result plus a line in "updater.log" or an error report through the shell.
class Updater : public ApplicationOwner {
 public:
  Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  /// Frees everything the updater owns, the localized text tables included.
  ~Updater() override;
  /// One step of the top-level state machine (the window's 100 ms timer).
  void Tick() override;
  /// The window's button: stop the update where it stands and leave.
  void ButtonPressed() override;

  /// The whole run (without a watchdog end nothing is supervised); returns the process exit
  /// code: 4 when initialization (or the window) fails, 0 after a one-shot mode that succeeded
  /// and after a run that was only prepared, else the window loop's result.
  int Run(int showCommand, const std::string& commandLine, Watchdog* watchdog);
  /// Reads command line and configuration and runs a one-shot mode or prepares the
  /// normal update. False when the run must end with exit code 4.
  bool Init(const std::string& commandLine);
  /// Fetches the 11 texts in the configured language.
  void LoadTexts();
  /// Logs "exit" and calls ExitHook.
  void Exit();

  // What the window, the supervision of the game and the self-update build on: derived
  // updaters replace these steps without touching the flow around them.

  /// After the window loop: drops the job, releases the lock, starts the follow-up program.
  virtual void Finish();
  /// Does nothing; a place for derived classes.
  virtual void ExitHook();
  /// Prepares the restart into a freshly downloaded updater.
  virtual void Restart();
  /// Makes the game (the "execute" option) the follow-up program.
  virtual void PrepareGameStart();
  /// One step of the scene update; true while it is busy.
  virtual bool SceneUpdateStep();
  /// Takes the single-updater lock of this game and edition; false (after a message)
  /// when another updater keeps it.
  virtual bool AcquireInstanceLock() = 0;
  /// Releases the lock if it is held; nothing otherwise.
  virtual void ReleaseInstanceLock() = 0;

  /// The process-wide updater, or null outside the lifetime of one.
  static Updater* Current();

  /// The prefix, then for every token of the parser's raw text one blank and the token,
  /// the token in double quotes when it contains a blank.
  static std::string BuildArguments(const std::string& prefix, const OptionParser& parser);

  /// Puts another user-interface shell (the window) in place of the current one.
  void SetApplication(std::unique_ptr<Application> application);
  Application& App() { return *application_; }

  /// The configuration the options gave (complete once Init has read them).
  const UpdaterConfig& Config() const { return config_; }
  /// The update job of the normal run, null before Init has created it.
  UpdateJob* Job() const { return job_.get(); }
  /// A fetched localized text (empty before LoadTexts).
  const std::u16string& Text(UpdaterText which) const { return texts_[static_cast<size_t>(which)]; }
  FlowState State() const { return state_; }
  /// The path of the version file on the update server, built by Init.
  const std::string& VersionPath() const { return versionPath_; }
  /// True once the game update has installed everything.
  bool GameUpdateOk() const { return gameUpdateOk_; }
  /// The program to start after the window loop; empty for none.
  const std::string& FollowUpProgram() const { return followUpProgram_; }

 protected:
  /// For the platform's updater, which names its platform, and for tests.
  UpdaterConfig& MutableConfig() { return config_; }

  /// Gives the flow its update job (Init makes one through StartUpdate).
  void SetJob(std::unique_ptr<UpdateJob, UpdateJobDeleter> job);

  /// What Run does once the window is up: status "checking version...", button "skip",
  /// and the state machine at its start.
  void BeginFlow();

  /// The renewal role of a self-update (the program runs under another name than the
  /// updater's). Always ends the run: Init returns false afterwards.
  virtual void RenewUpdater(OptionParser& commandLine, const std::string& programName);

  /// Removes the old updater file named by "delete" (waiting while it is in use).
  virtual void RemoveOldUpdater();

 private:
  /// The end of a one-shot mode: true without an error text, otherwise the text goes to the
  /// shell's error report and the result is false.
  bool EndMode(const std::u16string& error);

  /// Normal mode after the lock: creates the update job and, when enabled, the scene
  /// update. False when they cannot be made.
  bool StartUpdate();

  /// What one pass of the top-level state machine came to.
  enum class FlowPass {
    Moved,    // a state changed: the next pass may follow in the same tick
    Waits,    // the step waits for the network, a worker or time; the next tick goes on
    Closing,  // the flow is over: the window closes
  };
  /// One pass of the top-level state machine; the job may wait up to `budgetMs` in it.
  FlowPass FlowStep(uint32_t budgetMs);
  /// One step of the game update; true while it is busy.
  bool GameUpdateStep();
  /// The watchdog end when it is the supervisor; null otherwise.
  WinWatchdogServer* Supervisor() const;
  /// Hands every option pair of the effective options to the watchdog, where the game asks.
  void PublishOptions();
  /// Returns once nothing supervised runs any more.
  void AwaitSupervisedPrograms();
  /// A renewal that could not replace `target`: the error report, then the game as the
  /// configuration names it, supervised until it ends.
  void StartGameAfterFailedRenewal(OptionParser& commandLine, const std::string& target);
  /// The old updater's end of a renewal: starts the downloaded updater and waits until it shows
  /// that it runs; one that does not is ended and removed, and the game starts instead.
  void StartNewUpdater();
  /// The supervisor's exit callback: a supervised program ended with this non-zero code, could
  /// not be started (-1000) or asked for the help page (0). Opens the crash report address.
  void ReportGameCrash(int32_t exitCode);

  UpdaterConfig config_;
  std::unique_ptr<Application> application_;
  std::unique_ptr<UpdateJob, UpdateJobDeleter> job_;
  std::unique_ptr<SceneUpdate, SceneUpdateDeleter> scene_;
  Watchdog* watchdog_ = nullptr;
  std::unique_ptr<OptionParser> options_;
  std::array<std::u16string, kUpdaterTextCount> texts_;
  std::string versionPath_;
  FlowState state_ = FlowState::NotRunning;
  int32_t tickDepth_ = 0;  // Tick calls in progress
  // The job state the previous GameUpdateStep saw: each change is logged once, and a job
  // that is offline at its first step logs none.
  JobState lastJobState_ = JobState::Offline;
  // Elapsed whole seconds of the job when its rate text was last rebuilt.
  int32_t lastShownSecond_ = 0;
  bool gameUpdateOk_ = false;
  std::string followUpProgram_;
  std::string followUpArguments_;
  bool renewing_ = false;  // the follow-up program is the downloaded updater
};

/// Runs the one-shot mode of the configuration (install, release or hash) to its end; the
/// release tool's version report goes to the shell's Print. Returns the mode's error text,
/// empty on success and for every other mode, which runs nothing here.
std::u16string RunOneShotMode(const UpdaterConfig& config, Application& shell);

/// Installation mode: unpacks the packet file into the working folder; failures are
/// appended to errorText. An empty path installs nothing.
void InstallPacketFile(const std::string& path, std::u16string& errorText);

/// The program name the self-update role check compares with: "updater" on POSIX,
/// "updater.exe" on Windows.
const char* DefaultUpdaterName();

/// The file in the game folder the updater locks when the machine-wide lock of its game and
/// edition cannot be made (a lock folder another user planted): never removed or replaced by
/// the updater, since a new file would no longer exclude the updater that holds the old one.
inline constexpr char kUpdaterLockFile[] = "updater.lock";

}  // namespace korvalume
