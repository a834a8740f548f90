// Environment variables: missing versus set, values longer than a first guess, non-ASCII text.
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* kName = "KORVALUME_PLATFORM_TEST_VARIABLE";

// The value is given as UTF-8 bytes; Windows keeps the environment in UTF-16, so setting it
// wide proves the backend's conversion rather than the run-time's code page.
void SetVariable(const std::u16string& value) {
#ifdef _WIN32
  std::wstring wide(value.begin(), value.end());
  ASSERT_EQ(_wputenv_s(L"KORVALUME_PLATFORM_TEST_VARIABLE", wide.c_str()), 0);
#else
  std::string utf8;
  for (char16_t c : value) {
    // The test values stay below U+0800.
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  ASSERT_EQ(setenv(kName, utf8.c_str(), 1), 0);
#endif
}

void UnsetVariable() {
#ifdef _WIN32
  _wputenv_s(L"KORVALUME_PLATFORM_TEST_VARIABLE", L"");
#else
  unsetenv(kName);
#endif
}

TEST(Environment, MissingVariableIsNothing) {
  UnsetVariable();
  EXPECT_FALSE(korvalume::platform::GetEnvironment(kName).has_value());
  EXPECT_FALSE(korvalume::platform::GetEnvironment("").has_value());
  EXPECT_FALSE(korvalume::platform::GetEnvironment("A=B").has_value());
}

TEST(Environment, ValuesComeBackAsUtf8) {
  const struct {
    std::u16string value;
    std::string utf8;
  } cases[] = {
      {u"updates.example:8080", "updates.example:8080"},
      {u"Gr\u00fc\u00dfe \u0141\u00f3d\u017a",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xc5\x81\xc3\xb3"
       "d\xc5\xba"},
      // Longer than the first buffer a backend may try.
      {std::u16string(3000, u'k'), std::string(3000, 'k')},
  };
  for (const auto& c : cases) {
    SetVariable(c.value);
    auto got = korvalume::platform::GetEnvironment(kName);
    ASSERT_TRUE(got.has_value()) << c.utf8;
    EXPECT_EQ(*got, c.utf8);
  }
  UnsetVariable();
}

}  // namespace
