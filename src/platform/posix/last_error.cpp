// Error texts from strerror, in the requested language's locale when it is installed.
#include "platform/last_error.h"

#include <locale.h>
#include <string.h>

#include <cerrno>

namespace korvalume::platform {

namespace {

// Turns an errno value into UTF-16 text. ErrorText maps the language through LocaleFor, opens that
// locale for messages alone, lets strerror_l word the error and decodes the result with FromUtf8.
// Matching is exact, so "de" selects German while "de-AT" falls to C.UTF-8. LastErrorCode must run
// before another call can overwrite errno.
const char* LocaleFor(const std::string& language) {
  if (language == "de") return "de_DE.UTF-8";
  if (language == "fr") return "fr_FR.UTF-8";
  if (language == "it") return "it_IT.UTF-8";
  if (language == "es") return "es_ES.UTF-8";
  if (language == "pl") return "pl_PL.UTF-8";
  return "C.UTF-8";
}

std::u16string FromUtf8(const char* text) {
  // Plain UTF-8 decoding into UTF-16 units; malformed bytes become '?'.
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    unsigned c = *p++;
    unsigned need = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 99;
    if (need == 99) {
      out.push_back(u'?');
      continue;
    }
    unsigned value = need == 0 ? c : need == 1 ? (c & 0x1F) : need == 2 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (unsigned i = 0; i < need; ++i) {
      // The terminating zero fails this test too, so a cut-off sequence never reads past the end.
      // The failing byte stays unread and starts the next character.
      if ((*p & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      value = (value << 6) | (*p++ & 0x3F);
    }
    if (!ok) {
      out.push_back(u'?');
    } else if (value >= 0x10000) {
      // Surrogate pair: 0x1F600 leaves 0xF600 here, giving 0xD83D and 0xDE00.
      value -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
  }
  return out;
}

}  // namespace

int LastErrorCode() { return errno; }

std::u16string ErrorText(int code, const std::string& language) {
  locale_t loc = newlocale(LC_MESSAGES_MASK, LocaleFor(language), static_cast<locale_t>(0));
  // newlocale yields zero when the requested locale is not installed.
  if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_MESSAGES_MASK, "C", static_cast<locale_t>(0));
  std::u16string text = FromUtf8(loc != static_cast<locale_t>(0) ? strerror_l(code, loc) : "unknown error");
  if (loc != static_cast<locale_t>(0)) freelocale(loc);
  return text;
}

}  // namespace korvalume::platform
