// Byte-wise ASCII helpers: letter case, hexadecimal digits, one UTF-16 unit per byte.
#pragma once

#include <string>
#include <string_view>

namespace korvalume {

/// The byte with A-Z lowered; every other byte (also above 127) as it is, so the result never
/// depends on the locale.
constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// Equal but for the case of ASCII letters.
constexpr bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

/// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// One UTF-16 unit per byte (bytes 128-255 become U+0080-U+00FF): exact for ASCII such as
/// digits, and the form names from files and servers take in wide texts.
inline std::u16string WidenBytes(std::string_view bytes) {
  std::u16string wide(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]));
  return wide;
}

/// WidenBytes of at most the first 511 bytes: the form in which names, paths and addresses
/// enter wide error texts, cut so that a forged name cannot make a message of any size.
inline std::u16string WidenName(std::string_view narrow) { return WidenBytes(narrow.substr(0, 511)); }

}  // namespace korvalume
