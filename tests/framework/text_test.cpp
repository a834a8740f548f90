// Text helpers: UTF-8/UTF-16 rules, URL encoding, the tokenizer and the field splitter.
#include "framework/text.h"

#include "framework/ascii.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace korvalume {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct WideCase {
  std::u16string wide;
  const char* utf8Hex;
  bool ok;
};

// Boundary units of each encoding length, and surrogates, which are never combined.
const WideCase kWideCases[] = {
    {u"A", "41", true},
    {u"\u007F", "7F", true},
    {u"\u0080", "C2 80", true},
    {u"\u00E4", "C3 A4", true},
    {u"\u07FF", "DF BF", true},
    {u"\u0800", "E0 A0 80", true},
    {u"\uFFFF", "EF BF BF", true},
    {u"\U0001F600", "3F 3F", false},
    {std::u16string(1, static_cast<char16_t>(0xDC00)) + u"x", "3F 78", false},
};

TEST(TextTest, WideToUtf8) {
  for (const auto& c : kWideCases) {
    bool ok = !c.ok;
    EXPECT_EQ(Hex(WideToUtf8(c.wide, &ok)), c.utf8Hex) << c.utf8Hex;
    EXPECT_EQ(ok, c.ok) << c.utf8Hex;
  }
}

TEST(TextTest, WideToAsciiAndAssigningHelpersKeepTargetOnLoss) {
  bool ok = true;
  EXPECT_EQ(WideToAscii(u"a\u00E4\U0001F600", &ok), "a???");
  EXPECT_FALSE(ok);
  EXPECT_EQ(WideToAscii(u"plain", &ok), "plain");
  EXPECT_TRUE(ok);

  FrameworkString target("old");
  EXPECT_FALSE(AssignFromWide(target, u"\U0001F600"));
  EXPECT_EQ(target.Str(), "old");
  EXPECT_TRUE(AssignFromWide(target, u"\u00E4"));
  EXPECT_EQ(target.Str(), "\xC3\xA4");
  EXPECT_FALSE(AssignFromWideAscii(target, u"\u00E4"));
  EXPECT_EQ(target.Str(), "\xC3\xA4");
  EXPECT_TRUE(AssignFromWideAscii(target, u"ok"));
  EXPECT_EQ(target.Str(), "ok");
}

struct Utf8Case {
  const char* bytes;
  std::u16string wide;
  bool ok;
};

// Broken, cut-off, overlong and out-of-plane sequences; each must map to "?" or vanish
// exactly as the rule says, never to a wrong character.
const Utf8Case kUtf8Cases[] = {
    {"abc", u"abc", true},
    {"\xC3\xA4", u"\u00E4", true},
    {"\xED\x9F\xBF", u"\uD7FF", true},
    {"\xED\xA0\x80", u"?", false},
    {"\xF0\x9F\x98\x80", u"?", false},
    {"\xC1\x81", u"A", true},        // overlong form decodes to its value
    {"\x80x", u"?x", false},         // stray continuation byte
    {"\xF8x", u"?x", false},         // no such lead byte
    {"\xC3x", u"?", false},          // the interrupting byte goes with the broken sequence
    {"x\xE2\x82", u"x", true},       // cut off at the end: dropped without marking
    {"\xC3\xC3\xA4", u"??", false},  // the second lead byte is consumed, A4 stands alone
    {"", u"", true},
};

TEST(TextTest, Utf8ToWide) {
  for (const auto& c : kUtf8Cases) {
    bool ok = !c.ok;
    EXPECT_EQ(Utf8ToWide(c.bytes, &ok), c.wide) << Hex(c.bytes);
    EXPECT_EQ(ok, c.ok) << Hex(c.bytes);
  }
  bool ok = false;
  EXPECT_EQ(Utf8ToWide(nullptr, &ok), u"");
  EXPECT_TRUE(ok);
}

TEST(TextTest, LatinToWideKnowsOnlyTheGermanLetters) {
  bool ok = false;
  EXPECT_EQ(LatinToWide("\xC4\xD6\xDC\xDF\xE4\xF6\xFC!", &ok),
            u"\u00C4\u00D6\u00DC\u00DF\u00E4\u00F6\u00FC!");
  EXPECT_TRUE(ok);
  EXPECT_EQ(LatinToWide("caf\xE9", &ok), u"caf?");
  EXPECT_FALSE(ok);
}

TEST(TextTest, FormatPaddedClampsWidth) {
  EXPECT_EQ(FormatPadded(7, 3).Str(), "007");
  EXPECT_EQ(FormatPadded(7, 40).Str(), "0000000000000007");
  EXPECT_EQ(FormatPadded(1234, 1).Str(), "1234");
  EXPECT_EQ(FormatPadded(-7, 3).Str(), "-07");
  EXPECT_EQ(FormatPadded(7, -5).Str(), "7");
}

TEST(TextTest, UrlEncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(UrlEncode("a b/\xC3\xA4").Str(), "a%20b%2F%C3%A4");
  EXPECT_EQ(UrlEncode("AZaz09!'()*-._~").Str(), "AZaz09!'()*-._~");
  EXPECT_EQ(UrlEncode("%&=+?#\x7F").Str(), "%25%26%3D%2B%3F%23%7F");
  EXPECT_EQ(UrlEncode(FrameworkString(1, "\0")).Str(), "%00");
}

std::vector<std::string> Tokens(std::string text, const char* delimiters = " \t\r\n") {
  std::vector<std::string> out;
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char* position = nullptr;
  for (char* t = NextToken(buffer.data(), delimiters, &position); t != nullptr;
       t = NextToken(nullptr, delimiters, &position)) {
    out.emplace_back(t);
  }
  return out;
}

struct TokenCase {
  const char* text;
  std::vector<std::string> tokens;
};

// A quoted token ends only at a delimiter right after a quote; the quotes go.
const TokenCase kTokenCases[] = {
    {"\"C:\\Program Files\\game.exe\" -a b", {"C:\\Program Files\\game.exe", "-a", "b"}},
    {"  -x\t\t1\r\n", {"-x", "1"}},
    {"\"two words\"", {"two words"}},
    {"-name \"a b\" -n 2", {"-name", "a b", "-n", "2"}},
    {"\"a\"b c\" d", {"a\"b c", "d"}},
    {"\" x", {"\"", "x"}},  // a lone quote is a token of its own
    {"\"abc", {"ab"}},      // unclosed: the last byte stands where the closing quote would
    {" \t ", {}},
    {"", {}},
};

TEST(TextTest, NextTokenIsQuoteAware) {
  for (const auto& c : kTokenCases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
  char* position = nullptr;
  EXPECT_EQ(NextToken(nullptr, " ", &position), nullptr);
}

struct SplitCase {
  const char* text;
  bool skipRuns;
  char quote;
  std::vector<std::string> fields;
};

// Empty fields, leading delimiters that skip-runs must not swallow, and quoted fields.
const SplitCase kSplitCases[] = {
    {"a;b", false, 0, {"a", "b"}},
    {"a;;b", false, 0, {"a", "", "b"}},
    {"a;;b", true, 0, {"a", "b"}},
    {"a;", false, 0, {"a", ""}},
    {";a", false, 0, {"", "a"}},
    {";a", true, 0, {"", "a"}},
    {"\"x;y\";z", false, '"', {"x;y", "z"}},
    {"\"x;y\"junk;z", false, '"', {"x;y", "z"}},
    {"a;\"open;rest", false, '"', {"a", "open;rest"}},
    {"\"x;y\";z", false, 0, {"\"x", "y\"", "z"}},
    {"abc", true, '"', {"abc"}},
    {"", false, 0, {}},
};

TEST(TextTest, SplitText) {
  for (const auto& c : kSplitCases) {
    StringArray target;
    target.Append("kept");
    SplitText(target, c.text, ';', c.skipRuns, c.quote);
    std::vector<std::string> got;
    for (const auto& f : target) got.push_back(f.Str());
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(got, want) << c.text << " skip=" << c.skipRuns;
  }
  StringArray target;
  SplitText(target, FrameworkString(5, "a;b\0c"), ';', false, 0);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(target[1].Str(), "b");
}

TEST(TextTest, TrimJoinAndFormattedTexts) {
  EXPECT_EQ(TrimSpaces("  a b \t ").Str(), "a b \t");
  EXPECT_EQ(TrimSpaces("    ").Str(), "");
  EXPECT_EQ(TrimSpaces("x").Str(), "x");

  GrowableArray<char*> texts;
  AppendFormatted(texts, "%s=%d&", "exitcode", 3);
  AppendFormatted(texts, "%s", "");
  AppendFormatted(texts, "os=%s", std::string(300, 'w').c_str());
  ASSERT_EQ(texts.Count(), 3);
  EXPECT_STREQ(texts[0], "exitcode=3&");
  EXPECT_EQ(JoinTexts(texts).Str(), "exitcode=3&os=" + std::string(300, 'w'));
  FreeTexts(texts);
  EXPECT_EQ(texts.Count(), 0);
  EXPECT_EQ(JoinTexts(texts).Str(), "");
}

TEST(TextTest, Md5Hex) {
  EXPECT_EQ(Md5Hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex(nullptr, 5), std::string(32, '0'));
  EXPECT_EQ(Md5Hex("abc", 0), std::string(32, '0'));
  EXPECT_EQ(Md5Hex("abc", -1), std::string(32, '0'));
}

TEST(TextTest, NormalizePathUsesTheNativeSeparator) {
  const std::string native = platform::PathSeparator() == '/' ? "a/b/c" : "a\\b\\c";
  EXPECT_EQ(NormalizePath("a\\b/c"), native);
  EXPECT_EQ(NormalizePath("plain"), "plain");
}

// RFC 4648 test vectors: every padding length (the key setting and the packed system description use it).
TEST(TextTest, Base64KnownAnswers) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(plain), std::strlen(plain)), encoded) << plain;
  }
  const uint8_t high[] = {0xFB, 0xFF};
  EXPECT_EQ(Base64Encode(high, sizeof high), "+/8=");
}

// Bytes above 127 are where a signed char or a locale would change the result.
TEST(AsciiHelpers, BytesAbove127StayThemselves) {
  EXPECT_EQ('a', LowerAscii('A'));
  EXPECT_EQ('\xc4', LowerAscii('\xc4'));
  EXPECT_TRUE(EqualsNoCaseAscii(".EXE", ".exe"));
  EXPECT_FALSE(EqualsNoCaseAscii("\xc4", "\xe4"));
  EXPECT_EQ(15, HexDigitValue('F'));
  EXPECT_EQ(10, HexDigitValue('a'));
  EXPECT_EQ(-1, HexDigitValue('g'));
  EXPECT_EQ(-1, HexDigitValue(0xb0));
  EXPECT_EQ(WidenName("a\xe4\xff"), (std::u16string{u'a', u'\u00e4', u'\u00ff'}));
  EXPECT_EQ(WidenName(std::string(600, 'x')), std::u16string(511, u'x'));
}

}  // namespace
}  // namespace korvalume
