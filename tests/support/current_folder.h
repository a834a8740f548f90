// Runs (part of) a test in another working folder: parsers hash files and the logs land relative to it.
#pragma once

#include <filesystem>

namespace korvalume::testing {

class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CurrentFolder() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace korvalume::testing
