// Replacing the updater: the probe that changes nothing, the replacement that leaves either the
// old file or the new one, and the names a removal accepts.
#include "updater/self_update.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "updatedata/hashes.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kOld = "old updater bytes";
const std::vector<uint8_t> kNew = {'n', 'e', 'w', ' ', 'u', 'p', 'd', 'a', 't', 'e', 'r'};

std::string Sha(const std::vector<uint8_t>& bytes) {
  return Sha256Text(BufferSha256(bytes.data(), bytes.size()));
}

std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Root()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

#if !defined(_WIN32)
mode_t Mode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
  return info.st_mode & 07777;
}
#endif

#if defined(_WIN32)
// What the system does to a running program's file: it is held open shared for reading only,
// so nobody can open it for writing.
class RunningCopy {
 public:
  explicit RunningCopy(const std::string& path) {
    const std::filesystem::path file(path);
    held_ = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(held_, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(held_, "MZ program", 10, &written, nullptr));
  }
  ~RunningCopy() { Stop(); }
  void Stop() {
    if (held_ == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(held_);
    held_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE held_ = INVALID_HANDLE_VALUE;
};
#else
// A program running from the file: the system refuses to open it for writing (ETXTBSY).
class RunningCopy {
 public:
  explicit RunningCopy(const std::string& path) {
    fs::copy_file("/bin/sleep", path);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The exec has happened once the file is busy.
    for (int i = 0; i < 200 && platform::CanOpenForWriting(path); ++i) ::usleep(10000);
  }
  ~RunningCopy() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};
#endif

TEST(SelfUpdate, ProbeAnswersWithoutChangingTheFile) {
  TempDir dir;
  dir.Write("updater", kOld);
  EXPECT_TRUE(platform::CanOpenForWriting(dir.Path("updater")));
  EXPECT_EQ(kOld, dir.Read("updater"));
  EXPECT_FALSE(platform::CanOpenForWriting(dir.Path("missing")));
  EXPECT_FALSE(dir.Exists("missing"));
#if !defined(_WIN32)
  // A pipe nobody reads answers at once instead of hanging.
  ASSERT_EQ(0, ::mkfifo(dir.Path("pipe").c_str(), 0644));
  EXPECT_FALSE(platform::CanOpenForWriting(dir.Path("pipe")));
#endif

  const std::string busy = dir.Path("busy");
  RunningCopy running(busy);
  const std::string before = dir.Read("busy");
  EXPECT_EQ(platform::WriteProbe::InUse, platform::ProbeForWriting(busy));
  EXPECT_EQ(WaitOutcome::StaysInUse, WaitUntilWritable(busy, 3, 1));
  EXPECT_EQ(before, dir.Read("busy"));
  running.Stop();
  EXPECT_EQ(WaitOutcome::Writable, WaitUntilWritable(busy, 3, 1));
}

// Only a file in use is worth the wait: an error that no wait changes ends it at the first
// attempt, with the full wait of the renewal asked for (a wrong answer takes 54 seconds and
// reports the file as still in use).
TEST(SelfUpdate, WaitEndsAtOnceWhenTheFileRefusesForAnotherReason) {
  TempDir dir;
  dir.Write("folder/inside", "x");
  std::vector<std::string> refusing = {dir.Path("missing"), dir.Path("folder")};
#if !defined(_WIN32)
  ASSERT_EQ(0, ::mkfifo(dir.Path("pipe").c_str(), 0644));
  refusing.push_back(dir.Path("pipe"));
#endif
  for (const std::string& path : refusing) {
    SCOPED_TRACE(path);
    EXPECT_EQ(platform::WriteProbe::Refused, platform::ProbeForWriting(path));
    EXPECT_EQ(WaitOutcome::Refused, WaitUntilWritable(path, kFileWaitAttempts, kFileWaitPauseMs));
  }
}

TEST(SelfUpdate, ReplacementPutsAnExecutableCopyInPlaceAndLeavesNothingElse) {
  TempDir dir;
  dir.Write("new_updater", kNew);
  dir.Write("updater", kOld);
  // A copy a crash left behind is taken over, not added to.
  dir.Write("updater.renewal", "half");
#if !defined(_WIN32)
  ::chmod(dir.Path("updater").c_str(), 0600);
#endif
  EXPECT_EQ(ReplaceOutcome::Replaced, ReplaceWithCopyOf(dir.Path("new_updater"), dir.Path("updater")));
  EXPECT_EQ(std::string(kNew.begin(), kNew.end()), dir.Read("updater"));
#if !defined(_WIN32)
  EXPECT_NE(0u, Mode(dir.Path("updater")) & S_IXUSR);
#endif
  EXPECT_EQ((std::vector<std::string>{"new_updater", "updater"}), Names(dir));

  // A missing target is simply created.
  fs::remove(dir.Root() / "updater");
  EXPECT_EQ(ReplaceOutcome::Replaced, ReplaceWithContent(kNew, Sha(kNew), dir.Path("updater")));
  EXPECT_EQ(std::string(kNew.begin(), kNew.end()), dir.Read("updater"));
}

// Every way the replacement can fail leaves the old updater as it was and no copy beside it.
TEST(SelfUpdate, FailedReplacementLeavesTheOldUpdaterByteIdentical) {
#if defined(_WIN32)
  // Windows has no per-process file-size limit to stand in for a full disk.
  using rlim_t = uint64_t;
  constexpr rlim_t RLIM_INFINITY = ~rlim_t{0};
#endif
  struct Case {
    const char* name;
    ReplaceOutcome expected;
    rlim_t fileSizeLimit;  // RLIM_INFINITY for none: a smaller one is a full disk
    bool wrongHash;
    bool sourceMissing;
  };
  const Case cases[] = {
    {"wrong hash", ReplaceOutcome::CopyDiffers, RLIM_INFINITY, true, false},
#if !defined(_WIN32)
    {"full disk", ReplaceOutcome::CopyNotWritten, 4, false, false},
#endif
    {"no source", ReplaceOutcome::SourceNotRead, RLIM_INFINITY, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("updater", kOld);
#if !defined(_WIN32)
    ::chmod(dir.Path("updater").c_str(), 0755);
#endif
    if (!c.sourceMissing) dir.Write("new_updater", kNew);
    const std::string expectedSha = c.wrongHash ? Sha({'x'}) : Sha(kNew);

#if !defined(_WIN32)
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = c.fileSizeLimit;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
#endif
    const ReplaceOutcome outcome = c.sourceMissing
                                       ? ReplaceWithCopyOf(dir.Path("new_updater"), dir.Path("updater"))
                                       : ReplaceWithContent(kNew, expectedSha, dir.Path("updater"));
#if !defined(_WIN32)
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &saved));
    ::signal(SIGXFSZ, previous);
#endif

    EXPECT_EQ(c.expected, outcome) << OutcomeName(outcome);
    EXPECT_EQ(kOld, dir.Read("updater"));
#if !defined(_WIN32)
    EXPECT_EQ(0755u, Mode(dir.Path("updater")));
#endif
    std::vector<std::string> expectedNames{"updater"};
    if (!c.sourceMissing) expectedNames.insert(expectedNames.begin(), "new_updater");
    EXPECT_EQ(expectedNames, Names(dir));
  }
}

#if !defined(_WIN32)
TEST(SelfUpdate, MakeExecutableFollowsTheReadBits) {
  TempDir dir;
  for (const auto& [before, after] : std::vector<std::pair<mode_t, mode_t>>{{0644, 0755}, {0600, 0700}}) {
    dir.Write("file", "x");
    ASSERT_EQ(0, ::chmod(dir.Path("file").c_str(), before));
    EXPECT_TRUE(platform::MakeExecutable(dir.Path("file")));
    EXPECT_EQ(after, Mode(dir.Path("file"))) << std::oct << before;
  }
  EXPECT_FALSE(platform::MakeExecutable(dir.Path("missing")));
  EXPECT_FALSE(platform::MakeExecutable(dir.Path()));
}
#endif

TEST(SelfUpdate, OnlyPlainFileNamesAreRemovable) {
  for (const char* name : {"1f_updater", "a b", "..x", ".hidden"}) EXPECT_TRUE(IsPlainFileName(name)) << name;
  for (const char* name : {"", ".", "..", "../x", "a/b", "/etc/passwd", "a\\b", "C:x", "x:stream"}) {
    EXPECT_FALSE(IsPlainFileName(name)) << name;
  }
}

// Only the job's own downloads are removed after a failed renewal, never a copy the user named.
TEST(SelfUpdate, DownloadedUpdaterNames) {
  for (const char* name : {"1f2e3d4c5b_updater", "0123abcdEF99_updater_2"}) {
    EXPECT_TRUE(IsDownloadedUpdaterName(name)) << name;
  }
  for (const char* name : {"updater", "my_updater", "abc_updater", "1f2e3d4c5b_", "1f2e3d4c5b",
                           "xyz12345_updater", "1f2e3d4c5b_a/b", "../1f2e3d4c5b_updater"}) {
    EXPECT_FALSE(IsDownloadedUpdaterName(name)) << name;
  }
}

}  // namespace
}  // namespace korvalume
