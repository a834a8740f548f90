// Nicknames from the player profile file: which profiles count, and that no file of any shape
// yields more than an empty list.
#include "updater/profile_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvalume {
namespace {

std::vector<std::string> ReadNicknames(const testing::TempDir& dir, const std::string& content, bool& found) {
  dir.Write(kProfileConfigFile, content);
  ProfileConfig config(dir.Path(kProfileConfigFile));
  found = config.Read();
  return config.Nicknames();
}

TEST(ProfileConfigTest, NicknamesOfProfilesWithNicknameAndPasswordInDocumentOrder) {
  testing::TempDir dir;
  struct Case {
    const char* xml;
    std::vector<std::string> nicknames;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<profiles active=\"1\">\n"
       "  <profile><player nickname=\"Ann\" password=\"x\"/></profile>\n"
       "  <profile><player nickname=\"Bob\" password=\"y\"/></profile>\n"
       "</profiles>\n",
       {"Ann", "Bob"}},
      // No password, an empty password, no nickname: the profile is not sent.
      {"<profiles><profile><player nickname=\"Ann\"/></profile>"
       "<profile><player nickname=\"Bob\" password=\"\"/></profile>"
       "<profile><player password=\"p\"/></profile>"
       "<profile><player nickname=\"Cy\" password=\"p\"/></profile></profiles>",
       {"Cy"}},
      // Only elements named exactly "profile" count, and only their first "player"; a profile
      // without one is passed over.
      {"<profiles><Profile><player nickname=\"Up\" password=\"p\"/></Profile>"
       "<other><player nickname=\"Ot\" password=\"p\"/></other>"
       "<profile><name>no player</name></profile>"
       "<profile><player nickname=\"First\"/><player nickname=\"Second\" password=\"p\"/></profile>"
       "<profile><settings/><player nickname=\"Dee\" password=\"p\"/></profile></profiles>",
       {"Dee"}},
      // Only the first "profiles" at the top level is read; one nested deeper is not it.
      {"<root><profiles><profile><player nickname=\"Deep\" password=\"p\"/></profile></profiles></root>", {}},
      {"<profiles><profile><player nickname=\"A\" password=\"p\"/></profile></profiles>"
       "<profiles><profile><player nickname=\"B\" password=\"p\"/></profile></profiles>",
       {"A"}},
      {"<profiles/>", {}},
      // UTF-8 with a byte-order mark, entities resolved.
      {"\xEF\xBB\xBF<profiles><profile><player nickname=\"J\xC3\xB6rg &amp; co\" password=\"p\"/>"
       "</profile></profiles>",
       {"J\xC3\xB6rg & co"}},
  };
  for (const Case& c : cases) {
    bool found = false;
    EXPECT_EQ(ReadNicknames(dir, c.xml, found), c.nicknames) << c.xml;
    EXPECT_EQ(found, !c.nicknames.empty()) << c.xml;
  }
}

TEST(ProfileConfigTest, MissingGarbageAndHugeFilesYieldFalseAndAnEmptyList) {
  testing::TempDir dir;
  const std::string valid =
      "<profiles><profile><player nickname=\"Ann\" password=\"p\"/></profile></profiles>";
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<profiles>";
  std::string huge = "<profiles>";
  while (huge.size() < (size_t{5} << 20))
    huge += "<profile><player nickname=\"N\" password=\"p\"/></profile>";
  huge += "</profiles>";
  const std::string inputs[] = {
      "",
      std::string("\0\x01\xFF garbage", 11),
      valid.substr(0, valid.size() - 3),                                                   // cut short
      "<profiles><profile><player nickname=\"Ann\" password=\"p\"></profile></profiles>",  // unclosed
      deep,
      huge,
  };
  for (const std::string& input : inputs) {
    bool found = true;
    EXPECT_TRUE(ReadNicknames(dir, input, found).empty()) << input.substr(0, 80);
    EXPECT_FALSE(found) << input.substr(0, 80);
  }

  // A second read starts afresh: a file that went missing leaves no nicknames from before.
  dir.Write(kProfileConfigFile, valid);
  ProfileConfig config(dir.Path(kProfileConfigFile));
  ASSERT_TRUE(config.Read());
  std::filesystem::remove(dir.Path(kProfileConfigFile));
  EXPECT_FALSE(config.Read());
  EXPECT_TRUE(config.Nicknames().empty());
  dir.Write("folder/x", std::string("x"));
  EXPECT_FALSE(ProfileConfig(dir.Path("folder")).Read());
}

}  // namespace
}  // namespace korvalume
