// FrameworkString: ownership, clamped positions, search and replace, hashing.
#include "framework/framework_string.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalume {
namespace {

TEST(FrameworkStringTest, AssignBytesTreatsOddArgumentsAsEmptyAndKeepsEmbeddedNul) {
  const char bytes[] = {'a', '\0', 'b'};
  FrameworkString s;
  s.AssignBytes(3, bytes);
  EXPECT_EQ(s.Length(), 3);
  EXPECT_EQ(s.View(), std::string_view(bytes, 3));
  // Index 3 lies one past the stored bytes: the buffer ends in a terminator that Length() leaves
  // out, even when the content holds a NUL of its own.
  EXPECT_EQ(s.Text()[3], '\0');

  s.AssignBytes(-4, bytes);
  EXPECT_EQ(s.Length(), 0);
  // A positive length cannot make a null source readable, so the result is empty, and Text() still
  // yields a valid empty C string.
  s.AssignBytes(5, nullptr);
  EXPECT_EQ(s.Length(), 0);
  EXPECT_STREQ(s.Text(), "");

  s.Assign(nullptr);
  EXPECT_TRUE(s.IsEmpty());
  s.Assign("abc");
  EXPECT_EQ(s.Str(), "abc");
}

TEST(FrameworkStringTest, CopiesAreIndependentAndSelfAssignmentFromOwnBufferWorks) {
  FrameworkString a("hello");
  FrameworkString b(a);
  // If the copy shared its buffer with the source, this append would show up in a as well.
  b.AppendChar('!');
  EXPECT_EQ(a.Str(), "hello");
  EXPECT_EQ(b.Str(), "hello!");

  // The source lies inside the string's own buffer: it must be copied before being freed.
  a.Assign(a.Text() + 1);
  EXPECT_EQ(a.Str(), "ello");
  a = a;
  EXPECT_EQ(a.Str(), "ello");

  FrameworkString moved(std::move(b));
  EXPECT_EQ(moved.Str(), "hello!");
  EXPECT_EQ(FrameworkString::Concat("ab", "cd").Str(), "abcd");
}

TEST(FrameworkStringTest, EqualsComparesAllBytesButLessStopsAtNul) {
  const FrameworkString withNul(3, "a\0b");
  const FrameworkString other(3, "a\0c");
  // The two strings agree up to the NUL at index 1 and differ only at index 2. Equals has to look
  // past the NUL, while Less ends there and ranks neither one first.
  EXPECT_FALSE(withNul.Equals(other));
  EXPECT_TRUE(withNul.Differs(other));
  EXPECT_FALSE(withNul.Less(other));
  EXPECT_FALSE(other.Less(withNul));

  // Bytes compare unsigned: 0xE4 sorts after every ASCII byte.
  EXPECT_TRUE(FrameworkString("z").Less("\xE4"));
  EXPECT_FALSE(FrameworkString("\xE4").Less("z"));
  EXPECT_TRUE(FrameworkString("ab").Less("abc"));
  EXPECT_FALSE(FrameworkString("abc").Less("abc"));
}

// Reading bytes unsigned, or forgetting the modulo, changes every table key's hash.
TEST(FrameworkStringTest, HashReadsBytesSigned) {
  EXPECT_EQ(FrameworkString().Hash(), 5381u);
  EXPECT_EQ(FrameworkString("a").Hash(), 5381u * 33u + 97u);
  // As a signed byte 0xE4 is -28; read unsigned it would add 228 and the hash would come out 256
  // higher.
  EXPECT_EQ(FrameworkString("\xE4").Hash(), 5381u * 33u - 28u);
  // These 43 characters overflow 32 bits, so the expected value depends on wraparound. The text is
  // pure ASCII, so the loop gives the same result whether plain char is signed or not.
  uint32_t h = 5381;
  for (char c : std::string("the quick brown fox jumps over the lazy dog"))
    h = h * 33u + static_cast<uint32_t>(c);
  EXPECT_EQ(FrameworkString("the quick brown fox jumps over the lazy dog").Hash(), h);
}

// Both searches get the same from, which is a lower bound for each. FindLast returns the last
// match at or after it: "abca" from 1 gives 3, where a backward search from 1 would give 0.
struct FindCase {
  const char* text;
  char c;
  int32_t from;
  int32_t find;
  int32_t findLast;
};

// From-positions at and beyond the ends must give -1, never read outside the buffer.
const FindCase kFindCases[] = {
    {"abc", 'x', 3, -1, -1},   {"abc", 'a', 3, -1, -1}, {"abca", 'a', 0, 0, 3}, {"abca", 'a', 1, 3, 3},
    {"abca", 'a', -1, -1, -1}, {"", 'a', 0, -1, -1},    {"abcb", 'b', 2, 3, 3}, {"abcb", 'z', 0, -1, -1},
};

TEST(FrameworkStringTest, FindAndFindLast) {
  for (const auto& c : kFindCases) {
    const FrameworkString s(c.text);
    EXPECT_EQ(s.Find(c.c, c.from), c.find) << c.text << " from " << c.from;
    EXPECT_EQ(s.FindLast(c.c, c.from), c.findLast) << c.text << " from " << c.from;
  }
  const FrameworkString nul(5, "ab\0ab");
  // Both searches end at the embedded NUL, so the second 'a' at index 3 stays invisible to them.
  EXPECT_EQ(nul.Find('a', 1), -1);
  EXPECT_EQ(nul.FindLast('a', 0), 0);

  const FrameworkString s("one two one");
  EXPECT_EQ(s.FindText("one", 0), 0);
  EXPECT_EQ(s.FindText("one", 1), 8);
  EXPECT_EQ(s.FindText("three", 0), -1);
  // Position 11 equals the length, so no text is left to match.
  EXPECT_EQ(s.FindText("one", 11), -1);
  EXPECT_EQ(s.FindText(nullptr, 0), -1);
}

// The count is the return value of ReplaceAll. Matches are taken left to right without overlap:
// "aaa" with "aa" to "x" replaces once and keeps the last "a". An empty search text replaces
// nothing, and a null replacement deletes the match.
struct ReplaceCase {
  const char* text;
  const char* search;
  const char* with;
  const char* result;
  int32_t count;
};

// A replacement that contains the search text must not be searched again.
const ReplaceCase kReplaceCases[] = {
    {"aaa", "a", "aa", "aaaaaa", 3}, {"abab", "ab", "", "", 2},          {"aaaa", "aa", "b", "bb", 2},
    {"aaa", "aa", "x", "xa", 1},     {"x.y.z", ".", "\\", "x\\y\\z", 2}, {"abc", "", "x", "abc", 0},
    {"", "a", "b", "", 0},           {"abc", "d", "e", "abc", 0},        {"abc", "abc", nullptr, "", 1},
};

TEST(FrameworkStringTest, ReplaceAll) {
  for (const auto& c : kReplaceCases) {
    FrameworkString s(c.text);
    EXPECT_EQ(s.ReplaceAll(c.search, c.with), c.count) << c.text << " / " << c.search;
    EXPECT_EQ(s.Str(), c.result) << c.text << " / " << c.search;
  }
  FrameworkString path("a/b/c");
  EXPECT_EQ(path.ReplaceChar('/', '\\'), 2);
  EXPECT_EQ(path.Str(), "a\\b\\c");
}

TEST(FrameworkStringTest, SubstringClampsBounds) {
  const FrameworkString abc("abc");
  EXPECT_EQ(abc.Substring(5, 2).Str(), "");
  // A negative start is moved to 0 and an end beyond the text is cut off, so the whole string
  // comes back.
  EXPECT_EQ(abc.Substring(-3, 100).Str(), "abc");
  EXPECT_EQ(abc.Substring(1, 1).Str(), "b");
  EXPECT_EQ(abc.Substring(5, 10).Str(), "");
  EXPECT_EQ(abc.Tail(1).Str(), "bc");
  EXPECT_EQ(abc.Tail(3).Str(), "");
  EXPECT_EQ(FrameworkString().Substring(0, 0).Str(), "");
  // At moves an index outside the text to the nearest valid one; an empty string has none and
  // gives NUL.
  EXPECT_EQ(abc.At(-1), 'a');
  EXPECT_EQ(abc.At(7), 'c');
  EXPECT_EQ(FrameworkString().At(0), '\0');
}

TEST(FrameworkStringTest, CaseInsensitiveAffixesAndLowering) {
  const FrameworkString s("Packet.GAR");
  EXPECT_TRUE(s.EndsWithNoCase(".gar"));
  EXPECT_TRUE(s.StartsWithNoCase("PACK"));
  // The suffix has 11 bytes and the string 10, so it must be refused by length, or the comparison
  // would begin before the buffer.
  EXPECT_FALSE(s.EndsWithNoCase("xpacket.gar"));
  EXPECT_FALSE(s.StartsWithNoCase("Packet.GARs"));
  EXPECT_FALSE(s.EndsWithNoCase(".bin"));
  // Lowering touches ASCII letters only; the byte 0xC4 stays as it is, although Latin-1 has a
  // lower-case form for it.
  EXPECT_EQ(FrameworkString("AbC\xC4z").ToLower().Str(), "abc\xC4z");
}

}  // namespace
}  // namespace korvalume
