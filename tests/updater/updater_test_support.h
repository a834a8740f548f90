// Shared pieces of the updater tests: a working folder of its own and an updater whose
// protected steps are reachable.
#pragma once

#include <filesystem>
#include <string>

#include "support/current_folder.h"
#include "support/temp_dir.h"
#include "updater/win_updater.h"

namespace korvalume::testing {

/// Makes a fresh temporary folder the working folder for the test's lifetime, so
/// "updater.log", "config.bin" and "updater.hash" land there.
class WorkingFolder {
 public:
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  CurrentFolder current_{dir_.path()};
};

class TestUpdater : public WinUpdater {
 public:
  using Updater::AssembleOptions;
};

}  // namespace korvalume::testing
