// The instance lock excludes every second holder, in this process and in another one.
#include "platform/instance_lock.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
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
// Sets or clears an environment variable for one test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
#endif

}  // namespace
}  // namespace korvalume::platform
