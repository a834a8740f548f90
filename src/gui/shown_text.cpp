// Cleaning texts for display.
#include "gui/shown_text.h"

namespace korvalume {

std::u16string ShownText(std::u16string_view text) {
  std::u16string shown;
  shown.reserve(text.size());
  for (const char16_t c : text) {
    if (c == u'\t') {
      shown += u' ';
    } else if (c == u'\n' || (c >= 0x20 && c < 0x7F) || c > 0x9F) {
      shown += c;
    }
  }
  return shown;
}

}  // namespace korvalume
