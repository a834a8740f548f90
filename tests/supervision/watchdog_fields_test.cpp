// Field encoding of the watchdog lines: round trip, the escapes, splitting.
#include "supervision/watchdog_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervision/fake_channels.h"

namespace korvalume {
namespace {

using testing::Texts;

TEST(WatchdogFieldsTest, EveryByteButCarriageReturnSurvives) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    if (b != '\r') all += static_cast<char>(b);
  }
  const FrameworkString encoded = EncodeField(FrameworkString(all));
  // Nothing that splits a line or a field is left bare.
  for (char c : encoded.View()) {
    EXPECT_NE(c, '\n');
    EXPECT_NE(c, ';');
  }
  FrameworkString decoded;
  ASSERT_TRUE(DecodeField(encoded, decoded));
  EXPECT_EQ(decoded.Str(), all);

  EXPECT_EQ(EncodeField("a\n&;=\\b").Str(), "a\\10\\38\\59\\61\\92b");
}

TEST(WatchdogFieldsTest, InvalidEscapes) {
  // Each would otherwise turn into a byte the sender never meant, or read past the field.
  for (const char* bad : {"\\", "a\\1", "\\1x", "\\x1", "\\11", "\\00", "\\13", "\\9", "ok\\62"}) {
    FrameworkString decoded("unchanged");
    EXPECT_FALSE(DecodeField(bad, decoded)) << bad;
    EXPECT_EQ(decoded.Str(), "unchanged") << bad;
  }
}

TEST(WatchdogFieldsTest, SplittingKeepsEmptyFields) {
  struct Case {
    const char* text;
    std::vector<std::string> fields;
    bool ok;
  };
  const Case cases[] = {
      {"", {}, true},
      {";", {"", ""}, true},
      {"ERROR;;msg", {"ERROR", "", "msg"}, true},
      {"a\\59b;c;", {"a;b", "c", ""}, true},
      {"good;bad\\99;x", {"good", "bad\\99", "x"}, false},  // the bad field comes as it was
  };
  for (const Case& c : cases) {
    StringArray fields;
    fields.Append("before");
    EXPECT_EQ(DecodeFields(c.text, fields), c.ok) << c.text;
    std::vector<std::string> expected{"before"};
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(Texts(fields), expected) << c.text;
  }

  StringArray list;
  EXPECT_EQ(EncodeFields(list).Str(), "");
  list.Append("a;b");
  list.Append("");
  list.Append("c");
  EXPECT_EQ(EncodeFields(list).Str(), "a\\59b;;c");
}

}  // namespace
}  // namespace korvalume
