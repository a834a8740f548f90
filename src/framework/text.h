// Text helpers: UTF-16/UTF-8/ASCII/Latin conversions, URL encoding, tokenizing and splitting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/framework_string.h"
#include "framework/growable_array.h"
#include "framework/log.h"
#include "framework/string_array.h"

namespace korvalume {

/// UTF-8 of the UTF-16 units; each surrogate unit (pairs are not combined) becomes "?" and
/// sets *ok to false. *ok (when given) is true when no "?" was produced.
std::string WideToUtf8(std::u16string_view wide, bool* ok = nullptr);

/// One byte per unit: units below 0x80 as themselves, every other unit as "?" (then *ok is
/// false).
std::string WideToAscii(std::u16string_view wide, bool* ok = nullptr);

/// WideToUtf8 into the target; on a lossy conversion the target is left unchanged and the
/// result is false.
bool AssignFromWide(FrameworkString& target, std::u16string_view wide);

/// WideToAscii into the target; on a lossy conversion the target is left unchanged and the
/// result is false.
bool AssignFromWideAscii(FrameworkString& target, std::u16string_view wide);

/// One unit per byte up to the NUL (nullptr counts as empty): ASCII and the German letters
/// of Latin-1 (0xC4 0xD6 0xDC 0xDF 0xE4 0xF6 0xFC) as themselves, every other byte "?" and
/// *ok false.
std::u16string LatinToWide(const char* text, bool* ok = nullptr);

/// UTF-16 of the UTF-8 text up to its NUL (nullptr counts as empty). Broken sequences and
/// values outside the basic plane or in the surrogate range give "?" and *ok false; a
/// sequence cut off by the end of the text is dropped silently.
std::u16string Utf8ToWide(const char* text, bool* ok = nullptr);

/// The number in decimal, zero-padded to the width; the width is clamped to 0..16.
FrameworkString FormatPadded(int32_t value, int32_t width);

/// Percent-encoding: ASCII letters, digits and !'()*-._~ are kept, every other byte is
/// "%" and two upper-case hexadecimal digits.
FrameworkString UrlEncode(const FrameworkString& text);

/// The quote-aware tokenizer of command lines (platform::NextToken), under the framework's
/// name for the option parser and the updater.
char* NextToken(char* text, const char* delimiters, char** position);

/// Appends the fields of the text (up to its first NUL) separated by `delimiter` to the
/// target, which is never cleared. With skipRuns, runs of delimiters after the first
/// field count as one; with a quote byte (0 = none), a field starting with it runs to the
/// closing quote and may contain delimiters. An empty text appends nothing.
void SplitText(StringArray& target, const FrameworkString& text, char delimiter, bool skipRuns, char quote);

/// Without leading and trailing spaces (only the byte 0x20).
FrameworkString TrimSpaces(const FrameworkString& text);

/// The texts concatenated in order, no separator; null slots are skipped.
FrameworkString JoinTexts(const GrowableArray<char*>& texts);

/// Formats into a new heap text of exactly the needed size and appends it to the array.
/// The array's owner frees the texts with FreeTexts. A format error appends nothing.
void AppendFormatted(GrowableArray<char*>& texts, const char* format, ...) KORVALUME_PRINTF(2, 3);

/// Frees every text that AppendFormatted added and empties the array.
void FreeTexts(GrowableArray<char*>& texts);

/// MD5 of the bytes as 32 lower-case hexadecimal digits; no bytes or a length <= 0 gives
/// 32 "0" digits.
std::string Md5Hex(const void* bytes, int64_t length);

/// Base64 with the standard alphabet and "=" padding; no bytes give an empty text.
std::string Base64Encode(const uint8_t* bytes, size_t size);

/// The path with the other platform's separator turned into the native one ("/" into
/// "\\" on Windows, "\\" into "/" on POSIX); unchanged when it has none.
std::string NormalizePath(const std::string& path);

}  // namespace korvalume
