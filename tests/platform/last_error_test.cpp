// System error texts: one line without the trailing line break, with a language fallback.
#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Every unit from 0x80 up becomes one '?', so a surrogate pair gives two and the result is as long
// as the input in units.
std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Code 2 means "file not found" on both systems (ENOENT, ERROR_FILE_NOT_FOUND).
constexpr int kFileNotFound = 2;

TEST(LastError, TextDescribesTheCode) {
  std::string text = Ascii(korvalume::platform::ErrorText(kFileNotFound, "en"));
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(lower.find("file"), std::string::npos) << text;
  // Stops the test here on an empty text, because back() on an empty string is undefined. The
  // search for "file" above is harmless then: it only reports npos.
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n') << text;
  EXPECT_NE(text.back(), '\r') << text;
}

TEST(LastError, UnknownLanguageFallsBackToTheDefault) {
  for (const char* language : {"", "xx", "de", "pl"}) {
    EXPECT_FALSE(korvalume::platform::ErrorText(kFileNotFound, language).empty()) << language;
  }
  // The loop only proves that some text comes back; this pins an unknown language to exactly the
  // text of the empty one.
  EXPECT_EQ(korvalume::platform::ErrorText(kFileNotFound, "xx"),
            korvalume::platform::ErrorText(kFileNotFound, ""));
}

#ifdef _WIN32
TEST(LastError, CodeWithoutTextIsShownInHex) {
  EXPECT_EQ(Ascii(korvalume::platform::ErrorText(0x2000ABCD, "en")), "0x2000abcd");
}
#endif

}  // namespace
