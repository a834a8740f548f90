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

#include "platform/handle.h"

namespace korvalume::platform::win32 {

using platform::ScopedHandle;

/// UTF-8 to UTF-16 for a path or name handed to the system. Nothing when the text is not
/// valid UTF-8 or holds a NUL, which the system would silently cut the name at.
std::optional<std::wstring> Widen(const std::string& text);

/// UTF-16 from the system to UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(const wchar_t* text, size_t length);
inline std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }

// Traits for the shared ScopedHandle. Windows marks "no handle" two ways: CreateFileW and
// FindFirstFileW return INVALID_HANDLE_VALUE, most other calls return null.

/// Files from CreateFileW; closed with CloseHandle.
struct FileHandleTraits {
  using Native = HANDLE;
  static Native Invalid() { return INVALID_HANDLE_VALUE; }
  static int Close(Native h) { return ::CloseHandle(h) ? 0 : static_cast<int>(::GetLastError()); }
};

/// Processes, threads, pipe ends, mutexes; closed with CloseHandle.
struct KernelHandleTraits {
  using Native = HANDLE;
  static constexpr Native Invalid() { return nullptr; }
  static int Close(Native h) { return ::CloseHandle(h) ? 0 : static_cast<int>(::GetLastError()); }
};

/// Searches from FindFirstFileExW; closed with FindClose.
struct FindHandleTraits {
  using Native = HANDLE;
  static Native Invalid() { return INVALID_HANDLE_VALUE; }
  static int Close(Native h) { return ::FindClose(h) ? 0 : static_cast<int>(::GetLastError()); }
};

using FileHandle = ScopedHandle<FileHandleTraits>;
using KernelHandle = ScopedHandle<KernelHandleTraits>;
using FindHandle = ScopedHandle<FindHandleTraits>;

}  // namespace korvalume::platform::win32
