// Instance lock on Windows: a named mutex in the session's namespace; existing means taken. When
// the mutex cannot be had at all, a byte range lock on the caller's fallback file.
#include "platform/instance_lock.h"

#include <utility>

#include "platform/digest.h"
#include "platform/win32/windows_api.h"

namespace korvalume::platform {

namespace {

HANDLE AsHandle(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// Mutex names may not hold a backslash (it separates a namespace) and end at MAX_PATH units.
// Every name still gets a lock of its own: "\\" and "%" are escaped, an empty name becomes a
// lone "%" (which no escaped name can be), and a long one keeps its head and an MD5 tail.
constexpr size_t kMaxMutexName = 200;

std::wstring MutexName(const std::wstring& name) {
  if (name.empty()) return L"%";
  std::wstring encoded;
  for (wchar_t c : name) {
    if (c == L'\\') {
      encoded += L"%5C";
    } else if (c == L'%') {
      encoded += L"%25";
    } else {
      encoded += c;
    }
  }
  if (encoded.size() > kMaxMutexName) {
    auto digest = Md5(name.data(), name.size() * sizeof(wchar_t));
    std::wstring tail = L"~";
    for (uint8_t b : digest) {
      tail += L"0123456789abcdef"[b >> 4];
      tail += L"0123456789abcdef"[b & 15];
    }
    encoded = encoded.substr(0, kMaxMutexName - tail.size()) + tail;
  }
  return encoded;
}

}  // namespace

std::string InstanceLock::LockFilePath(const std::string&) { return {}; }

InstanceLock::Attempt InstanceLock::AcquireNamed(const std::string& name) {
  std::optional<std::wstring> wide = win32::Widen(name);
  if (!wide) return Attempt::Unavailable;
  // A mutex of that name that another user made and keeps us out of fails here, as
  // Unavailable, and so leads to the fallback file.
  win32::KernelHandle mutex(::CreateMutexW(nullptr, TRUE, MutexName(*wide).c_str()));
  if (!mutex) return Attempt::Unavailable;
  // The system hands out another handle to a mutex that exists already, also to a holder in
  // this process, without ownership; only a newly created one is ours.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return Attempt::HeldElsewhere;
  native_ = reinterpret_cast<intptr_t>(mutex.take());
  return Attempt::Taken;
}

InstanceLock::Attempt InstanceLock::AcquireFile(const std::string& path) {
  std::optional<std::wstring> wide = win32::Widen(path);
  if (!wide) return Attempt::Unavailable;
  // No delete sharing: while the lock is held its file cannot be removed and made anew, which
  // would let a second holder lock the new file.
  win32::FileHandle file(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Attempt::Unavailable;
  // A byte range lock belongs to the handle: a second handle, also in this process, is refused.
  OVERLAPPED range{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? Attempt::HeldElsewhere : Attempt::Unavailable;
  }
  native_ = reinterpret_cast<intptr_t>(file.take());
  return Attempt::Taken;
}

void InstanceLock::Release() {
  const Place place = std::exchange(place_, Place::None);
  if (native_ == kNone) return;
  HANDLE handle = AsHandle(std::exchange(native_, kNone));
  if (place == Place::File) {
    OVERLAPPED range{};
    ::UnlockFileEx(handle, 0, 1, 0, &range);
  } else {
    ::ReleaseMutex(handle);
  }
  ::CloseHandle(handle);
}

}  // namespace korvalume::platform
