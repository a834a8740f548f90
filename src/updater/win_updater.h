// WinUpdater: the concrete updater with its single-updater lock per game and edition.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/instance_lock.h"
#include "ui/application.h"
#include "updater/updater.h"

namespace korvalume {

/// The updater of this platform: platform name "pc" and a machine-wide lock named
/// "KorvalumeUpdater-<game>-<edition>". Until a window is put in place (SetApplication) it
/// runs on a console shell that logs what the window would log without a display.
class WinUpdater : public Updater {
 public:
  WinUpdater();

  /// Up to the lock retries (SetLockRetries), one pause apart. When another updater of the same
  /// game and edition keeps the lock: "Another Updater is still running. Exiting..." to the
  /// updater log and as an error message, and false. Where the machine-wide lock cannot be made
  /// the lock is taken on kUpdaterLockFile in the game folder (logged); when that cannot be made
  /// either, the updater goes on without a lock (logged) - true in both cases.
  bool AcquireInstanceLock() override;
  /// Gives the lock up; nothing when it is not held.
  void ReleaseInstanceLock() override;

  /// The lock's name for the current game and edition.
  std::string InstanceLockName() const;
  bool LockHeld() const { return instanceLock_.Held(); }

  /// How often AcquireInstanceLock tries and how long it waits between two tries.
  void SetLockRetries(int attempts, uint32_t pauseMs) {
    lockAttempts_ = attempts;
    lockPauseMs_ = pauseMs;
  }

 private:
  platform::InstanceLock instanceLock_;
  // Eleven tries a second apart: an updater that is still ending, for instance the one that
  // started this process, gets about ten seconds to let go.
  int lockAttempts_ = 11;
  uint32_t lockPauseMs_ = 1000;
};

/// The console shell of the updater while no window exists: as the base Application, and
/// additionally Print, AppendLastError and LastErrorMessage write what a hidden window would
/// (to "updater.log"), so one-shot modes report their results and failures.
class UpdaterConsole : public Application {
 public:
  using Application::Print;
  int Print(std::u16string_view format, std::initializer_list<WideArg> args) override;
  void AppendLastError(std::u16string& text) override;
  void LastErrorMessage(const std::u16string& text) override;
};

}  // namespace korvalume
