// Shared pieces of the updater tests: a working folder of its own and an updater whose
// configuration, job and flow start are reachable.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/current_folder.h"
#include "support/posix_environment.h"
#include "support/temp_dir.h"
#include "updater/win_updater.h"

namespace korvalume::testing {

/// Points the instance locks at a folder of their own while it lives: the lock names are
/// machine-wide, and test runs of other build folders take the same ones at the same time.
class LockFolder {
 public:
  explicit LockFolder(const std::string& folder) {
    if (const char* old = std::getenv(kVariable)) old_ = old;
    setenv(kVariable, folder.c_str(), 1);
  }
  ~LockFolder() {
    if (old_) {
      setenv(kVariable, old_->c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }
  LockFolder(const LockFolder&) = delete;
  LockFolder& operator=(const LockFolder&) = delete;

 private:
  static constexpr const char* kVariable = "XDG_RUNTIME_DIR";
  std::optional<std::string> old_;
};

/// Makes a fresh temporary folder the working folder for the test's lifetime, so
/// "updater.log", "config.bin" and "updater.hash" land there; the instance locks go there too.
class WorkingFolder {
 public:
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  CurrentFolder current_{dir_.Root()};
  LockFolder locks_{dir_.Path()};
};

class TestUpdater : public WinUpdater {
 public:
  using Updater::BeginFlow;
  using Updater::MutableConfig;
  using Updater::SetJob;
};

}  // namespace korvalume::testing
