// The scratch file: written in pieces, read back through its mapping, gone with its object.
#include "platform/scratch_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvalume::platform {
namespace {

using korvalume::testing::TempDir;

std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Root()))
    names.push_back(entry.path().filename().string());
  return names;
}

// Pieces of odd sizes land back to back; pages given up read back the same; the file carries the
// name of an interrupted save while it exists (so a kill leaves nothing the next start keeps)
// and is gone with its object.
TEST(ScratchFileTest, WrittenInPiecesReadBackMappedAndRemoved) {
  TempDir dir;
  std::vector<uint8_t> content(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  {
    ScratchFile file(dir.Path("body"));
    ASSERT_TRUE(file);
    EXPECT_EQ(nullptr, file.Map());  // nothing written yet
    for (size_t at = 0; at < content.size();) {
      const size_t n = std::min<size_t>(content.size() - at, 1 + at % 70001);
      ASSERT_TRUE(file.Write(content.data() + at, n));
      at += n;
    }
    EXPECT_EQ(content.size(), file.Size());
    const std::vector<std::string> names = Names(dir);
    ASSERT_EQ(1u, names.size());
    EXPECT_TRUE(IsInterruptedSaveName(names[0])) << names[0];
    EXPECT_TRUE(names[0].starts_with("body.tmp-")) << names[0];

    const uint8_t* mapped = file.Map();
    ASSERT_NE(nullptr, mapped);
    EXPECT_EQ(mapped, file.Map());
    EXPECT_FALSE(file.Write(content.data(), 1));  // a mapped file is finished
    EXPECT_TRUE(std::equal(content.begin(), content.end(), mapped));
    file.Release(0, content.size() / 2);
    file.Release(12345, 1);  // inside one page: nothing to give up
    EXPECT_TRUE(std::equal(content.begin(), content.end(), mapped));
  }
  EXPECT_TRUE(Names(dir).empty());
}

TEST(ScratchFileTest, AFolderThatIsNotThereFailsEveryStep) {
  TempDir dir;
  ScratchFile file(dir.Path("missing/body"));
  EXPECT_FALSE(file);
  const uint8_t byte = 1;
  EXPECT_FALSE(file.Write(&byte, 1));
  EXPECT_EQ(SaveError::Failed, file.Error());
  EXPECT_EQ(nullptr, file.Map());
}

}  // namespace
}  // namespace korvalume::platform
