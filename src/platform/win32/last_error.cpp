// Error texts from FormatMessageW in the requested language, else the system's default.
#include "platform/last_error.h"

#include <cstdio>

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

namespace {

WORD LanguageId(const std::string& language) {
  if (language == "en") return LANG_ENGLISH;
  if (language == "de") return LANG_GERMAN;
  if (language == "fr") return LANG_FRENCH;
  if (language == "it") return LANG_ITALIAN;
  if (language == "es") return LANG_SPANISH;
  if (language == "pl") return LANG_POLISH;
  return 0;
}

// The system text of a code in one language; empty when the system has none.
std::u16string SystemText(DWORD code, DWORD languageId) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, languageId, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string text;
  if (n > 0 && buffer != nullptr) text.assign(buffer, buffer + n);
  if (buffer != nullptr) ::LocalFree(buffer);
  // System texts end in a line break the callers add themselves.
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' '))
    text.pop_back();
  return text;
}

}  // namespace

int LastErrorCode() { return static_cast<int>(::GetLastError()); }

std::u16string ErrorText(int code, const std::string& language) {
  const DWORD native = static_cast<DWORD>(code);
  std::u16string text;
  if (WORD id = LanguageId(language); id != 0) text = SystemText(native, id);
  if (text.empty()) text = SystemText(native, 0);
  if (text.empty()) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08x", static_cast<unsigned>(native));
    text.assign(hex, hex + std::char_traits<char>::length(hex));
  }
  return text;
}

}  // namespace korvalume::platform
