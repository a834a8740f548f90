// Shared pieces of the updater tests: a working folder of its own and an updater whose
// protected steps are reachable.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "updater/win_updater.h"

namespace korvalume::testing {

/// Makes a fresh temporary folder the working folder for the test's lifetime, so
/// "updater.log", "config.bin" and "updater.hash" land there.
class WorkingFolder {
 public:
  WorkingFolder() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~WorkingFolder() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path previous_;
};

class TestUpdater : public WinUpdater {
 public:
  using Updater::AssembleOptions;
};

}  // namespace korvalume::testing
