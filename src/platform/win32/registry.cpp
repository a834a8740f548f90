// Registry keys and values with sizes checked before anything is copied.
#include "platform/win32/registry.h"

namespace korvalume::platform::win32 {

// Opens a registry key for the lifetime of an object and reads its values, each with a single
// query into space of a fixed size. A failed open leaves the handle null, and the reads then give
// nothing, so a caller may skip the check. Bytes accepts a value of whatever type, while Text and
// Number also test the type that the system reports.
RegistryKey::RegistryKey(HKEY root, const wchar_t* path, REGSAM access) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, path, 0, access, &key) == ERROR_SUCCESS) key_ = key;
}

RegistryKey::~RegistryKey() {
  if (key_ != nullptr) ::RegCloseKey(key_);
}

std::optional<std::vector<uint8_t>> RegistryKey::Bytes(const wchar_t* name, DWORD limit) const {
  if (key_ == nullptr) return std::nullopt;
  std::vector<uint8_t> data(limit);
  DWORD size = limit;
  // size goes in as the buffer's capacity and comes back as the value's length. A value longer
  // than limit makes the query fail, so a cut-off value is never returned.
  if (::RegQueryValueExW(key_, name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS || size > limit) {
    return std::nullopt;
  }
  data.resize(size);
  return data;
}

std::optional<std::wstring> RegistryKey::Text(const wchar_t* name, DWORD limit) const {
  if (key_ == nullptr) return std::nullopt;
  std::vector<uint8_t> data(limit);
  DWORD size = limit;
  DWORD type = 0;
  if (::RegQueryValueExW(key_, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS || size > limit ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  // The stored string need not end in a NUL; take what is there up to the first one.
  std::wstring text(size / sizeof(wchar_t), L'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    // Joins two bytes, low one first: 0x41 0x00 becomes L'A'. The halved size drops an odd last
    // byte, so 5 bytes give 2 characters.
    text[i] = static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  text.resize(std::wstring(text.c_str()).size());
  return text;
}

std::optional<DWORD> RegistryKey::Number(const wchar_t* name) const {
  if (key_ == nullptr) return std::nullopt;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

}  // namespace korvalume::platform::win32
