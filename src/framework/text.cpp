// Text helpers: conversions, URL encoding, the command-line tokenizer and the field splitter.
#include "framework/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/command_line.h"
#include "platform/digest.h"
#include "platform/files.h"

namespace korvalume {

namespace {

// Converts text between encodings, formats numbers, digests and URLs, and splits or joins text, in
// free functions that keep no state between calls. The conversions go through their input one unit
// or byte at a time, put "?" where a value cannot be carried over, and report that loss through
// Store, which accepts a null flag. The two assigning functions use the report to decide whether
// their target changes at all. AppendFormatted, JoinTexts and FreeTexts work on one array of heap
// texts, filled first, then read, then freed.
bool IsSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

bool IsLatinLetter(unsigned char b) {
  switch (b) {
    case 0xC4:
    case 0xD6:
    case 0xDC:
    case 0xDF:
    case 0xE4:
    case 0xF6:
    case 0xFC:
      return true;
    default:
      return false;
  }
}

bool IsUrlSafe(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  // The zero test must come first: strchr also finds the NUL that ends its set, so a zero byte
  // would otherwise count as safe.
  return b != '\0' && std::strchr("!'()*-._~", b) != nullptr;
}

void Store(bool* ok, bool value) {
  if (ok != nullptr) *ok = value;
}

}  // namespace

std::string WideToUtf8(std::u16string_view wide, bool* ok) {
  std::string out;
  out.reserve(wide.size());
  bool clean = true;
  for (const char16_t unit : wide) {
    const auto c = static_cast<uint32_t>(unit);
    if (IsSurrogate(c)) {
      out += '?';
      clean = false;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three bytes are the longest form needed, as one unit is at most 0xFFFF. For example 0x20AC
      // becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  Store(ok, clean);
  return out;
}

std::string WideToAscii(std::u16string_view wide, bool* ok) {
  std::string out;
  out.reserve(wide.size());
  bool clean = true;
  for (const char16_t unit : wide) {
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else {
      out += '?';
      clean = false;
    }
  }
  Store(ok, clean);
  return out;
}

bool AssignFromWide(FrameworkString& target, std::u16string_view wide) {
  bool ok = false;
  std::string text = WideToUtf8(wide, &ok);
  // An empty input converts without loss, so it empties the target rather than leaving it alone.
  if (ok) target = FrameworkString(text);
  return ok;
}

bool AssignFromWideAscii(FrameworkString& target, std::u16string_view wide) {
  bool ok = false;
  std::string text = WideToAscii(wide, &ok);
  if (ok) target = FrameworkString(text);
  return ok;
}

std::u16string LatinToWide(const char* text, bool* ok) {
  std::u16string out;
  bool clean = true;
  for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
    // Where char is signed, 0xE4 would be negative without this cast, pass the test below 0x80 and
    // widen to 0xFFE4.
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80 || IsLatinLetter(b)) {
      // Latin-1 values equal the Unicode ones, so widening the byte is the whole conversion.
      out += static_cast<char16_t>(b);
    } else {
      out += u'?';
      clean = false;
    }
  }
  Store(ok, clean);
  return out;
}

std::u16string Utf8ToWide(const char* text, bool* ok) {
  std::u16string out;
  bool clean = true;
  uint32_t value = 0;
  int pending = 0;  // continuation bytes still expected
  auto complete = [&](uint32_t v) {
    // Four-byte sequences are collected in full before they are refused, so F0 9F 98 80 (0x1F600)
    // gives a single "?" and not four.
    if (v > 0xFFFF || IsSurrogate(v)) {
      out += u'?';
      clean = false;
    } else {
      out += static_cast<char16_t>(v);
    }
  };
  for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
    const auto e = static_cast<unsigned char>(*p);
    if (pending > 0) {
      if (e >= 0x80 && e <= 0xBF) {
        // Each continuation byte adds six bits: C3 A4 starts with 3, then (3 << 6) | 0x24 gives
        // 0xE4.
        value = (value << 6) | (e & 0x3Fu);
        if (--pending == 0) complete(value);
      } else {
        // The interrupting byte is consumed with the broken sequence, not decoded again.
        pending = 0;
        out += u'?';
        clean = false;
      }
    } else if ((e & 0xE0) == 0xC0) {
      pending = 1;
      value = e & 0x1Fu;
    } else if ((e & 0xF0) == 0xE0) {
      pending = 2;
      value = e & 0x0Fu;
    } else if ((e & 0xF8) == 0xF0) {
      pending = 3;
      value = e & 0x07u;
    } else if (e < 0x80) {
      complete(e);
    } else {
      // A continuation byte without a lead (0x80 to 0xBF) or a byte from 0xF8 up ends here, one
      // "?" for each.
      out += u'?';
      clean = false;
    }
  }
  Store(ok, clean);
  return out;
}

FrameworkString FormatPadded(int32_t value, int32_t width) {
  // An int32_t takes at most 11 characters and the width at most 16, so the 32-byte buffer never
  // cuts the number.
  width = std::clamp(width, 0, 16);
  char buffer[32];
  // The width counts the minus sign: -5 at width 4 gives "-005".
  const int n =
      std::snprintf(buffer, sizeof buffer, "%0*d", static_cast<int>(width), static_cast<int>(value));
  if (n <= 0) return FrameworkString();
  return FrameworkString(std::min(n, static_cast<int>(sizeof buffer) - 1), buffer);
}

FrameworkString UrlEncode(const FrameworkString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(static_cast<size_t>(text.Length()));
  for (const char c : text.View()) {
    const auto b = static_cast<unsigned char>(c);
    if (IsUrlSafe(b)) {
      out += c;
    } else {
      out += '%';
      // High half first, so a blank (0x20) becomes "%20".
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return FrameworkString(out);
}

char* NextToken(char* text, const char* delimiters, char** position) {
  return platform::NextToken(text, delimiters, position);
}

void SplitText(StringArray& target, const FrameworkString& text, char delimiter, bool skipRuns, char quote) {
  const std::string_view whole = text.View();
  // Without a NUL, find returns npos, and the minimum then keeps the whole text.
  const std::string_view s = whole.substr(0, std::min(whole.size(), whole.find('\0')));
  const size_t n = s.size();
  if (n == 0) return;
  size_t p = 0;
  for (;;) {
    // Delimiters at the very start are not skipped, so "/a" still yields an empty first field;
    // System::Save needs it to rebuild absolute paths. Later runs collapse: "a,,b" gives "a" and
    // "b" here, but "a", "" and "b" without skipRuns.
    if (skipRuns && p > 0) {
      while (p < n && s[p] == delimiter) ++p;
    }
    size_t fieldStart = p;
    size_t fieldEnd = n;
    size_t scan = p;
    const bool quoted = quote != '\0' && p < n && s[p] == quote;
    if (quoted) {
      fieldStart = p + 1;
      const size_t close = s.find(quote, fieldStart);
      fieldEnd = close == std::string_view::npos ? n : close;
      // The search for the delimiter resumes behind the closing quote, so delimiters inside are
      // passed over. An unclosed quote takes the rest of the text and ends the loop.
      scan = close == std::string_view::npos ? n : close + 1;
    }
    size_t next = s.find(delimiter, scan);
    if (next == std::string_view::npos) next = n;
    if (!quoted) fieldEnd = next;
    const std::string_view field = s.substr(fieldStart, fieldEnd - fieldStart);
    target.Append(FrameworkString(static_cast<int32_t>(field.size()), field.data()));
    if (next >= n) return;
    // After a delimiter at the very end p equals n, and one more round appends an empty field:
    // "a," gives "a" and "".
    p = next + 1;
  }
}

FrameworkString TrimSpaces(const FrameworkString& text) {
  const std::string_view s = text.View();
  const size_t first = s.find_first_not_of(' ');
  // A text of spaces only must leave here, before npos enters the length calculation.
  if (first == std::string_view::npos) return FrameworkString();
  const size_t last = s.find_last_not_of(' ');
  return FrameworkString(static_cast<int32_t>(last - first + 1), s.data() + first);
}

FrameworkString JoinTexts(const GrowableArray<char*>& texts) {
  std::string out;
  for (const char* t : texts) {
    if (t != nullptr) out += t;
  }
  return FrameworkString(out);
}

void AppendFormatted(GrowableArray<char*>& texts, const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up its argument list, so measuring works on a copy and args stays
  // fresh for the real formatting.
  va_list measure;
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed >= 0) {
    // The measured length leaves out the terminating NUL, hence the extra byte. The memory comes
    // from malloc because FreeTexts releases it with std::free.
    auto* text = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
    if (text != nullptr) {
      std::vsnprintf(text, static_cast<size_t>(needed) + 1, format, args);
      texts.Append(text);
    }
  }
  va_end(args);
}

void FreeTexts(GrowableArray<char*>& texts) {
  for (char*& t : texts) {
    std::free(t);
    // Clearing the slot leaves no freed address behind in the array's storage.
    t = nullptr;
  }
  texts.SetCount(0);
}

std::string Base64Encode(const uint8_t* bytes, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  if (bytes == nullptr) return out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  for (size_t at = 0; at < size; at += 3) {
    const size_t left = size - at;
    // Absent bytes count as zero bits. The single byte 0x4D gives the group 0x4D0000, hence
    // indexes 19 and 16 and the text "TQ==".
    const uint32_t group = (uint32_t{bytes[at]} << 16) | (left > 1 ? uint32_t{bytes[at + 1]} << 8 : 0u) |
                           (left > 2 ? uint32_t{bytes[at + 2]} : 0u);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::string Md5Hex(const void* bytes, int64_t length) {
  // Empty input is not hashed, so the result differs from the MD5 of an empty message.
  if (bytes == nullptr || length <= 0) return std::string(32, '0');
  static const char kHex[] = "0123456789abcdef";
  const auto digest = platform::Md5(bytes, static_cast<size_t>(length));
  std::string out;
  out.reserve(32);
  for (const uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string NormalizePath(const std::string& path) {
  const char native = platform::PathSeparator();
  const char foreign = native == '/' ? '\\' : '/';
  std::string out = path;
  // A second pass changes nothing, so System::Load may hand its normalised path to FileSize, which
  // normalises again.
  std::replace(out.begin(), out.end(), foreign, native);
  return out;
}

}  // namespace korvalume
