// The Windows backend's only way to <windows.h>, plus its UTF-8 <-> UTF-16 and handle helpers.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

#include <windows.h>

// These macros would rename the portable functions of files.h in every file that sees
// both headers; the backend calls the W functions by their full names instead.
#undef CopyFile
#undef DeleteFile

#include <optional>
#include <string>
#include <utility>

namespace korvalume::platform::win32 {

/// UTF-8 to UTF-16 for a path or name handed to the system. Nothing when the text is not
/// valid UTF-8 or holds a NUL, which the system would silently cut the name at.
std::optional<std::wstring> Widen(const std::string& text);

/// UTF-16 from the system to UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(const wchar_t* text, size_t length);
inline std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }

/// Traits of handles closed with CloseHandle; both 0 and INVALID_HANDLE_VALUE mean none.
struct KernelHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { ::CloseHandle(h); }
};

/// Traits of FindFirstFileW search handles.
struct FindHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { ::FindClose(h); }
};

/// Owns one system handle and closes it once; moves pass the ownership on.
template <typename Traits>
class ScopedHandle {
 public:
  using Type = typename Traits::Type;
  ScopedHandle() = default;
  explicit ScopedHandle(Type h) : handle_(h) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Take()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = other.Take();
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  explicit operator bool() const { return Traits::IsValid(handle_); }
  Type Get() const { return handle_; }
  /// Gives the handle up without closing it.
  Type Take() { return std::exchange(handle_, Traits::Invalid()); }
  void Reset(Type h = Traits::Invalid()) {
    if (Traits::IsValid(handle_)) Traits::Close(handle_);
    handle_ = h;
  }

 private:
  Type handle_ = Traits::Invalid();
};

using KernelHandle = ScopedHandle<KernelHandleTraits>;
using FindHandle = ScopedHandle<FindHandleTraits>;

}  // namespace korvalume::platform::win32
