// Text conversion at the boundary of the Windows API.
#include "platform/win32/windows_api.h"

#include <climits>

namespace korvalume::platform::win32 {

// Converts text between UTF-8 and UTF-16, each way with one call that measures and a second that
// fills a string of that size. Widen tells empty text, which gives an empty string, from bad text,
// which gives nothing; Narrow returns an empty string for both empty input and failure.
std::optional<std::wstring> Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  if (text.find('\0') != std::string::npos || text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(text.size());
  int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), needed) != needed) {
    return std::nullopt;
  }
  return out;
}

std::string Narrow(const wchar_t* text, size_t length) {
  if (length == 0 || length > static_cast<size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(length);
  // With an explicit length no terminating NUL is needed or counted: the single unit U+20AC
  // measures as 3 bytes.
  int needed = ::WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<size_t>(needed), '\0');
  needed = ::WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), needed, nullptr, nullptr);
  out.resize(needed > 0 ? static_cast<size_t>(needed) : 0);
  return out;
}

}  // namespace korvalume::platform::win32
