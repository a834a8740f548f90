// The instance lock's ownership rules and lock file names, the same on every system; taking
// and releasing are the backend's.
#include "platform/instance_lock.h"

#include <cstdio>
#include <utility>

#include "platform/digest.h"

namespace korvalume::platform {

namespace {

// File names are limited to 255 bytes; long names keep a readable head and a digest tail.
constexpr size_t kMaxEncodedName = 160;

bool IsPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

std::string EncodeName(const std::string& name) {
  std::string encoded;
  for (unsigned char c : name) {
    if (IsPlain(c)) {
      encoded += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  if (encoded.size() > kMaxEncodedName) {
    auto digest = Md5(name.data(), name.size());
    std::string tail;
    for (uint8_t b : digest) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      tail += hex;
    }
    encoded = encoded.substr(0, kMaxEncodedName - tail.size() - 1) + "~" + tail;
  }
  return encoded;
}

}  // namespace

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : native_(std::exchange(other.native_, kNone)), place_(std::exchange(other.place_, Place::None)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    Release();
    native_ = std::exchange(other.native_, kNone);
    place_ = std::exchange(other.place_, Place::None);
  }
  return *this;
}

std::string InstanceLock::FileNameFor(const std::string& name) { return EncodeName(name) + ".lock"; }

InstanceLock::Attempt InstanceLock::Acquire(const std::string& name, const std::string& fallbackFile) {
  Release();
  const Attempt named = AcquireNamed(name);
  if (named == Attempt::Taken) place_ = Place::Named;
  // Only a lock that cannot be made at all falls back: one that another holder has is held.
  if (named != Attempt::Unavailable || fallbackFile.empty()) return named;
  const Attempt file = AcquireFile(fallbackFile);
  if (file == Attempt::Taken) place_ = Place::File;
  return file;
}

}  // namespace korvalume::platform
