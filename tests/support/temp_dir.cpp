// Temporary folders for tests.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace korvalume::testing {

// Gives a test its own randomly named folder below the system's temporary one, and reads and
// writes files in it. The constructor settles path_, from which the member functions build their
// paths, and the destructor removes the tree. If no folder could be created, the test is marked
// failed and path_ stays empty.
TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("korvalume-test-" + std::to_string(rng()));
    std::error_code ec;
    // False without an error when the folder already exists, so another run's folder is never
    // adopted and the next random name is tried.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary folder in " << base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // An empty path_ means nothing was created. The error_code form keeps a failed removal from
  // throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string& relative) const {
  return relative.empty() ? path_.string() : (path_ / relative).string();
}

void TempDir::Write(const std::string& relative, const std::string& content) const {
  auto target = path_ / relative;
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << target;
}

void TempDir::Write(const std::string& relative, const std::vector<uint8_t>& content) const {
  Write(relative, std::string(content.begin(), content.end()));
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that did not open yields an iterator already at its end, hence the empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string TempDir::Read(const std::string& relative) const { return ReadAll(path_ / relative); }

void UsePrivateLockFolder() {
#ifndef _WIN32
  static TempDir folder;
  // A static initializer runs once, so later calls keep the same folder and only repeat the check.
  static const bool set = setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1) == 0;
  EXPECT_TRUE(set) << "cannot set XDG_RUNTIME_DIR";
#endif
}

bool TempDir::Exists(const std::string& relative) const {
  std::error_code ec;
  return std::filesystem::exists(path_ / relative, ec);
}

}  // namespace korvalume::testing
