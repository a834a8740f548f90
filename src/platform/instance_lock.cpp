// The instance lock's ownership rules, the same on every system; taking and releasing are the backend's.
#include "platform/instance_lock.h"

#include <utility>

namespace korvalume::platform {

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    Release();
    native_ = std::exchange(other.native_, kNone);
  }
  return *this;
}

}  // namespace korvalume::platform
