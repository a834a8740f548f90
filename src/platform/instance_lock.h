// A named lock that only one holder on the machine can have at a time.
#pragma once

#include <cstdint>
#include <string>

namespace korvalume::platform {

/// Holds a machine-wide named lock while it lives. A lock that another holder already has is
/// never reported as taken, also when that holder is in this same process. POSIX: flock on a
/// lock file named after the lock in $XDG_RUNTIME_DIR (or /tmp); Windows: a named mutex.
class InstanceLock {
 public:
  InstanceLock() = default;
  /// Releases the lock if held.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;

  /// What one attempt to take a lock came to.
  enum class Attempt {
    Taken,          // this object holds the lock now
    HeldElsewhere,  // another holder has it
    Unavailable,    // the lock could not be created at all (folder, name, system refused)
  };

  /// Tries once, without waiting, to take the lock of that name; a lock already held by this
  /// object is released first. Only Taken leaves the lock held.
  Attempt Acquire(const std::string& name);

  /// Acquire, true only for Taken: false when another holder has the lock or it cannot be
  /// created at all.
  bool TryAcquire(const std::string& name) { return Acquire(name) == Attempt::Taken; }

  /// Gives the lock up; nothing when none is held.
  void Release();

  bool Held() const { return native_ != kNone; }

  /// POSIX: the lock file used for a name. Bytes other than ASCII letters, digits, "-", "_"
  /// and "." become "%XX", so no name reaches outside the lock folder. Empty on Windows, and
  /// on POSIX when no lock folder of this user's own can be had.
  static std::string LockFilePath(const std::string& name);

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t native_ = kNone;
};

}  // namespace korvalume::platform
