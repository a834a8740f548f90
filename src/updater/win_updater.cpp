// WinUpdater and the console shell it starts with.
#include "updater/win_updater.h"

#include <cstdio>
#include <string>

#include "framework/log.h"
#include "framework/settings.h"
#include "framework/text.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "supervision/hardware_info.h"

namespace korvalume {

int UpdaterConsole::Print(std::u16string_view format, std::initializer_list<WideArg> args) {
  const std::u16string text = FormatWide(format, args);
  UpdaterLogWide(text);
  // Counts UTF-16 units, not characters or bytes: a surrogate pair adds two.
  return static_cast<int>(text.size());
}

void UpdaterConsole::AppendLastError(std::u16string& text) {
  text += u'\n';
  text += SystemErrorText(platform::LastErrorCode());
}

void UpdaterConsole::LastErrorMessage(const std::u16string& text) {
  // Read before anything is logged, since writing the log may itself replace the system's last
  // error.
  const int code = platform::LastErrorCode();
  UpdaterLog("LastErrorMessage()");
  UpdaterLogWide(SystemErrorText(code) + u"\n" + text);
}

WinUpdater::WinUpdater() {
  UpdaterConfig& config = MutableConfig();
  config.platformName = FrameworkString(PlatformFolder());
  config.requireManifest = ManifestRequired();
  // The level is read once, here, and kept by value; the callback holds no reference to this
  // object.
  config.systemReport = [level = SystemReportLevel()](bool wanted) { return SystemReportFor(level, wanted); };
  SetApplication(std::make_unique<UpdaterConsole>());
}

// Built from the configuration at the time of the call, so game and edition must have been read
// before the lock is taken. Game "g" and edition "e" give "KorvalumeUpdater-g-e".
std::string WinUpdater::InstanceLockName() const {
  return "KorvalumeUpdater-" + Config().gameName.Str() + "-" + Config().edition.Str();
}

// Only HeldElsewhere leads to another try; the other two results return at once. With the
// defaults, 11 tries have 10 pauses of 1000 ms between them, about ten seconds before the message.
bool WinUpdater::AcquireInstanceLock() {
  const std::string name = InstanceLockName();
  for (int attempt = 0; attempt < lockAttempts_; ++attempt) {
    // Pausing before a retry, not after a failure, avoids a useless wait after the last try.
    if (attempt > 0) platform::SleepMs(lockPauseMs_);
    switch (instanceLock_.Acquire(name, kUpdaterLockFile)) {
      case platform::InstanceLock::Attempt::Taken:
        if (instanceLock_.Where() == platform::InstanceLock::Place::File) {
          UpdaterLog(std::string("lock folder not usable, locked ") + kUpdaterLockFile +
                     " in the game folder");
        }
        return true;
      case platform::InstanceLock::Attempt::Unavailable:
        // Neither lock can be made - nothing another updater could hold either: waiting
        // would change nothing, and a folder this user does not own never stops the start.
        UpdaterLog(std::string("lock unavailable (also ") + kUpdaterLockFile + "), running without it");
        return true;
      case platform::InstanceLock::Attempt::HeldElsewhere:
        // Leaves the switch only; the loop goes on with the next try.
        break;
    }
  }
  const std::u16string message = u"Another Updater is still running. Exiting...";
  UpdaterLogWide(message);
  FrameworkString shown;
  AssignFromWide(shown, message);
  App().ShowMessage(shown, true);
  return false;
}

void WinUpdater::ReleaseInstanceLock() { instanceLock_.Release(); }

}  // namespace korvalume
