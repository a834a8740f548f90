// Reading values of the Windows registry for the backend, with bounded sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/windows_api.h"

namespace korvalume::platform::win32 {

/// An open registry key, closed with its owner; empty when the key could not be opened.
class RegistryKey {
 public:
  /// Opens `path` below `root` with the given access; check with operator bool.
  RegistryKey(HKEY root, const wchar_t* path, REGSAM access);
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  explicit operator bool() const { return key_ != nullptr; }

  /// The raw bytes of a value of at most `limit` bytes; nothing when it is missing or larger.
  std::optional<std::vector<uint8_t>> Bytes(const wchar_t* name, DWORD limit) const;
  /// A string value (REG_SZ or REG_EXPAND_SZ, not expanded) of at most `limit` bytes, without
  /// its terminating NUL; nothing when missing, larger or of another type.
  std::optional<std::wstring> Text(const wchar_t* name, DWORD limit) const;
  /// A REG_DWORD value; nothing when missing or of another type.
  std::optional<DWORD> Number(const wchar_t* name) const;

 private:
  HKEY key_ = nullptr;
};

}  // namespace korvalume::platform::win32
