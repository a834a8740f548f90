// The instance lock excludes every second holder, in this process and in another one.
#include "platform/instance_lock.h"

#include "support/scoped_variable.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvalume::platform {
namespace {

std::string UniqueName(const char* what) {
  korvalume::testing::UsePrivateLockFolder();
  return std::string("KorvalumeLockTest-") + what + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(InstanceLock, SecondHolderInThisProcessIsRefused) {
  const std::string name = UniqueName("local");
  InstanceLock first, second;
  ASSERT_TRUE(first.TryAcquire(name));
  EXPECT_TRUE(first.Held());
  EXPECT_EQ(second.Acquire(name), InstanceLock::Attempt::HeldElsewhere);
  EXPECT_FALSE(second.Held());
  // A lock another holder has is held: the fallback file is for locks that cannot be made.
  korvalume::testing::TempDir game;
  EXPECT_EQ(second.Acquire(name, game.Path("updater.lock")), InstanceLock::Attempt::HeldElsewhere);
  EXPECT_FALSE(game.Exists("updater.lock"));
  EXPECT_EQ(InstanceLock::Place::Named, first.Where());
  // Another name is a different lock.
  EXPECT_TRUE(second.TryAcquire(name + "-other"));

  // The lock file stays behind when the holder is gone; it does not count as held.
  first.Release();
  EXPECT_FALSE(first.Held());
#ifndef _WIN32
  // Windows locks are named mutexes; there is no file.
  EXPECT_TRUE(std::filesystem::exists(InstanceLock::LockFilePath(name)));
#endif
  EXPECT_TRUE(second.TryAcquire(name));

  InstanceLock moved(std::move(second));
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(first.TryAcquire(name));
  std::filesystem::remove(InstanceLock::LockFilePath(name));
  std::filesystem::remove(InstanceLock::LockFilePath(name + "-other"));
}

// The child is a separate process: it must see the parent's lock as taken, and be able to take
// the lock once the parent has let it go.
TEST(InstanceLock, SecondHolderInAnotherProcessIsRefused) {
  const std::string name = UniqueName("process");
  {
    InstanceLock held;
    ASSERT_TRUE(held.TryAcquire(name));
    EXPECT_EXIT(
        {
          InstanceLock child;
          std::exit(child.TryAcquire(name) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EXIT(
      {
        InstanceLock child;
        std::exit(child.TryAcquire(name) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove(InstanceLock::LockFilePath(name));
}

// Names come from configuration; none may place the lock file outside the lock folder.
TEST(InstanceLock, NamesStayInsideTheLockFolder) {
  const std::filesystem::path folder = std::filesystem::path(InstanceLock::LockFilePath("x")).parent_path();
  for (const std::string& name :
       std::vector<std::string>{"../../etc/passwd", "a/b", "KorvalumeUpdater-Game-Edition", "..", "",
                                std::string(600, 'n'), "sp ace\\back%"}) {
    std::filesystem::path path = InstanceLock::LockFilePath(name);
    EXPECT_EQ(path.parent_path(), folder) << name;
    EXPECT_LE(path.filename().string().size(), 255u) << name;
    InstanceLock lock;
    EXPECT_TRUE(lock.TryAcquire(name)) << name;
    lock.Release();
    std::filesystem::remove(path);
  }
  // Names that an encoding could fold together stay separate locks.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"a\\b", "a%5Cb"}, {std::string(600, 'n'), std::string(601, 'n')}, {"", "%"}}) {
    InstanceLock first, second;
    ASSERT_TRUE(first.TryAcquire(a)) << a;
    EXPECT_TRUE(second.TryAcquire(b)) << a << " / " << b;
    first.Release();
    second.Release();
    std::filesystem::remove(InstanceLock::LockFilePath(a));
    std::filesystem::remove(InstanceLock::LockFilePath(b));
  }
#ifndef _WIN32
  // Windows has no lock files.
  EXPECT_NE(InstanceLock::LockFilePath("a/b"), InstanceLock::LockFilePath("a_b"));
  EXPECT_NE(InstanceLock::LockFilePath(std::string(600, 'n')),
            InstanceLock::LockFilePath(std::string(601, 'n')));
#endif
}

#ifndef _WIN32
using korvalume::testing::ScopedVariable;

// Without a runtime folder the lock lives in a folder only this user may write: a folder that
// others may write is tightened, and a link planted in its place leaves the lock unavailable
// (which never stops a start) instead of held or redirected.
TEST(InstanceLock, PrivateFolderWithoutRuntimeFolder) {
  korvalume::testing::TempDir temp;
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedVariable tmpdir("TMPDIR", temp.Path().c_str());
  const std::filesystem::path folder = temp.Root() / ("korvalume-" + std::to_string(::geteuid()));
  EXPECT_EQ((folder / "x.lock").string(), InstanceLock::LockFilePath("x"));
  const auto mode = [&] {
    return std::filesystem::status(folder).permissions() & std::filesystem::perms::all;
  };
  EXPECT_EQ(std::filesystem::perms::owner_all, mode());
  {
    InstanceLock lock;
    EXPECT_EQ(InstanceLock::Attempt::Taken, lock.Acquire("x"));
  }
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  {
    InstanceLock lock;
    EXPECT_EQ(InstanceLock::Attempt::Taken, lock.Acquire("x"));
  }
  EXPECT_EQ(std::filesystem::perms::owner_all, mode());

  korvalume::testing::TempDir shared;
  korvalume::testing::TempDir elsewhere;
  ScopedVariable planted("TMPDIR", shared.Path().c_str());
  std::filesystem::create_directory_symlink(elsewhere.Root(),
                                            shared.Root() / ("korvalume-" + std::to_string(::geteuid())));
  InstanceLock lock;
  EXPECT_EQ(InstanceLock::Attempt::Unavailable, lock.Acquire("x"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Root()));
}

// Whatever another user plants where the private lock folder goes, the lock is still taken -
// on the fallback file, which excludes a second holder in this process and in another one as
// the named lock does - and nothing is created through a planted link.
TEST(InstanceLock, SquattedLockFolderFallsBackToTheFile) {
  constexpr uid_t kStranger = 54321;
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    bool needsRoot;  // only root can give a folder to another user
    void (*plant)(const std::filesystem::path& at, const std::filesystem::path& elsewhere);
  } cases[] = {
      {"link to another folder", false,
       [](const auto& at, const auto& elsewhere) {
         std::filesystem::create_directory_symlink(elsewhere, at);
       }},
      {"dangling link", false,
       [](const auto& at, const auto& elsewhere) {
         std::filesystem::create_symlink(elsewhere / "none", at);
       }},
      {"plain file", false, [](const auto& at, const auto&) { std::ofstream(at) << "x"; }},
      {"another user's folder", true,
       [](const auto& at, const auto&) {
         std::filesystem::create_directory(at);
         ASSERT_EQ(0, ::chown(at.c_str(), kStranger, kStranger));
         ASSERT_EQ(0, ::chmod(at.c_str(), 0700));
       }},
      {"another user's folder open to all", true,
       [](const auto& at, const auto&) {
         std::filesystem::create_directory(at);
         ASSERT_EQ(0, ::chown(at.c_str(), kStranger, kStranger));
         ASSERT_EQ(0, ::chmod(at.c_str(), 0777));
       }},
  };
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;  // runs in CI, which is root
    SCOPED_TRACE(c.what);
    korvalume::testing::TempDir shared, elsewhere, game;
    ScopedVariable tmpdir("TMPDIR", shared.Path().c_str());
    c.plant(shared.Root() / ("korvalume-" + std::to_string(::geteuid())), elsewhere.Root());
    EXPECT_EQ("", InstanceLock::LockFilePath("x"));

    const std::string file = game.Path("updater.lock");
    InstanceLock lock;
    ASSERT_EQ(InstanceLock::Attempt::Taken, lock.Acquire("x", file));
    EXPECT_EQ(InstanceLock::Place::File, lock.Where());
    struct stat info {};
    ASSERT_EQ(0, ::lstat(file.c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_EQ(::geteuid(), info.st_uid);

    InstanceLock second;
    EXPECT_EQ(InstanceLock::Attempt::HeldElsewhere, second.Acquire("x", file));
    EXPECT_FALSE(second.Held());
    EXPECT_EXIT(
        {
          InstanceLock child;
          std::exit(child.Acquire("x", file) == InstanceLock::Attempt::HeldElsewhere ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    lock.Release();
    EXPECT_EQ(InstanceLock::Place::None, lock.Where());
    EXPECT_EQ(InstanceLock::Attempt::Taken, second.Acquire("x", file));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Root()));
  }
}

// The fallback file lies in a folder others may share: what stands at its name is only locked
// when it is a regular file of this user's own, never through a link, never hanging on a FIFO.
// A file of ours that others may open is closed to them first.
TEST(InstanceLock, FallbackFileIsOnlyARegularFileOfOurOwn) {
  korvalume::testing::TempDir shared, game, elsewhere;
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedVariable tmpdir("TMPDIR", shared.Path().c_str());
  std::filesystem::create_directory_symlink(elsewhere.Root(),
                                            shared.Root() / ("korvalume-" + std::to_string(::geteuid())));
  const std::string file = game.Path("updater.lock");
  const auto unavailable = [&](const char* what) {
    InstanceLock lock;
    EXPECT_EQ(InstanceLock::Attempt::Unavailable, lock.Acquire("x", file)) << what;
    EXPECT_FALSE(lock.Held()) << what;
    std::filesystem::remove(file);
  };
  elsewhere.Write("target", "mine");
  std::filesystem::create_symlink(elsewhere.Root() / "target", file);
  unavailable("link to a file");
  std::filesystem::create_symlink(elsewhere.Root() / "none", file);
  unavailable("dangling link");
  EXPECT_FALSE(elsewhere.Exists("none"));
  ASSERT_EQ(0, ::mkfifo(file.c_str(), 0666));
  unavailable("FIFO");
  std::filesystem::create_directory(file);
  unavailable("folder");
  if (::geteuid() == 0) {
    game.Write("updater.lock", "");
    ASSERT_EQ(0, ::chown(file.c_str(), 54321, 54321));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0666));
    unavailable("another user's file");
  }
  EXPECT_EQ("mine", elsewhere.Read("target"));

  game.Write("updater.lock", "");
  ASSERT_EQ(0, ::chmod(file.c_str(), 0666));
  InstanceLock lock;
  EXPECT_EQ(InstanceLock::Attempt::Taken, lock.Acquire("x", file));
  EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::status(file).permissions());
}
#endif

#ifdef _WIN32
// A mutex that cannot be had at all (here: a name that is no UTF-8, which the system cannot
// take) falls back to a byte range lock on the file, which excludes as the mutex does.
TEST(InstanceLock, UnmadeMutexFallsBackToTheFile) {
  korvalume::testing::TempDir game;
  const std::string name = "\xff";
  const std::string file = game.Path("updater.lock");
  InstanceLock lock;
  ASSERT_EQ(InstanceLock::Attempt::Taken, lock.Acquire(name, file));
  EXPECT_EQ(InstanceLock::Place::File, lock.Where());
  InstanceLock second;
  EXPECT_EQ(InstanceLock::Attempt::HeldElsewhere, second.Acquire(name, file));
  EXPECT_EXIT(
      {
        InstanceLock child;
        std::exit(child.Acquire(name, file) == InstanceLock::Attempt::HeldElsewhere ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  lock.Release();
  EXPECT_EQ(InstanceLock::Attempt::Taken, second.Acquire(name, file));
}
#endif

}  // namespace
}  // namespace korvalume::platform
