// A named lock that only one holder on the machine can have at a time.
#pragma once

#include <cstdint>
#include <string>

namespace korvalume::platform {

/// Holds a machine-wide named lock while it lives. A lock that another holder already has is
/// never reported as taken, also when that holder is in this same process. POSIX: flock on a
/// lock file named after the lock in $XDG_RUNTIME_DIR (or a folder of the user's own under the
/// temporary folder); Windows: a named mutex. Where that lock cannot be made at all, a caller
/// may name a file to lock instead (flock / LockFileEx), normally one in the game folder.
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

  /// What a held lock is held on.
  enum class Place {
    None,   // nothing is held
    Named,  // the machine-wide lock of the name
    File,   // the fallback file, because the named lock could not be made
  };

  /// Tries once, without waiting, to take the lock of that name; a lock already held by this
  /// object is released first. Only Taken leaves the lock held.
  /// When the named lock cannot be made at all (on POSIX: the lock folder is not a folder of this
  /// user's own - another user's, a link, a file - so anyone could have planted it) and
  /// `fallbackFile` is not empty, the lock is taken on that file instead: created 0600 if
  /// missing, never through a link, and only a regular file of this user's own counts, so that
  /// nobody else can hold it either. Where() tells which one was taken.
  Attempt Acquire(const std::string& name, const std::string& fallbackFile = {});

  /// Acquire, true only for Taken: false when another holder has the lock or it cannot be
  /// created at all.
  bool TryAcquire(const std::string& name, const std::string& fallbackFile = {}) {
    return Acquire(name, fallbackFile) == Attempt::Taken;
  }

  /// Gives the lock up; nothing when none is held.
  void Release();

  bool Held() const { return place_ != Place::None; }
  Place Where() const { return place_; }

  /// POSIX: the lock file used for a name. Bytes other than ASCII letters, digits, "-", "_"
  /// and "." become "%XX", so no name reaches outside the lock folder. Empty on Windows, and
  /// on POSIX when no lock folder of this user's own can be had.
  static std::string LockFilePath(const std::string& name);

  /// A file name for the lock of that name, encoded as the lock files are, with ".lock" at the
  /// end: what a caller without a file of its own names as the fallback in its folder.
  static std::string FileNameFor(const std::string& name);

 private:
  Attempt AcquireNamed(const std::string& name);
  Attempt AcquireFile(const std::string& path);

  static constexpr intptr_t kNone = -1;
  intptr_t native_ = kNone;
  Place place_ = Place::None;
};

}  // namespace korvalume::platform
