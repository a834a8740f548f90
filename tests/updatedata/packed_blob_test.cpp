// The packed text form, read back by the payload reader of signed documents.
#include "updatedata/packed_blob.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "updatedata/signed_document.h"

namespace korvalume {
namespace {

TEST(PackBlob, EmptyTextIsHeaderAndEmptyStream) {
  const std::vector<uint8_t> blob = PackBlob("");
  ASSERT_GE(blob.size(), 9u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 9), std::string("1\0\0\0\0BZh9", 9));
  EXPECT_EQ(UnpackPayload(blob.data(), blob.size()), std::string());
}

TEST(PackBlob, LengthFieldAndRoundTrip) {
  std::string text = "PLATFORM=Linux&OS=6.1&CPU=x/y/3000&VIDEO=unknown&MAC=00:11:22:33:44:55";
  for (int i = 0; i < 12; ++i) text += text;  // 290 KB: several bzip2 blocks' worth of input
  const std::vector<uint8_t> blob = PackBlob(text);
  ASSERT_GT(blob.size(), 5u);
  EXPECT_EQ(blob[0], '1');
  const uint32_t length = blob[1] | blob[2] << 8 | blob[3] << 16 | uint32_t{blob[4]} << 24;
  EXPECT_EQ(length, text.size());
  EXPECT_EQ(UnpackPayload(blob.data(), blob.size()), text);

  // The stream is a plain bzip2 stream that the library decompresses on its own.
  std::string out(text.size(), '\0');
  size_t produced = 0;
  EXPECT_EQ(DecompressBuffer(blob.data() + 5, blob.size() - 5, reinterpret_cast<uint8_t*>(out.data()),
                             out.size(), produced),
            BZ_OK);
  EXPECT_EQ(produced, text.size());
  EXPECT_EQ(out, text);
  // One byte of room too few is reported as the library reports it.
  EXPECT_EQ(DecompressBuffer(blob.data() + 5, blob.size() - 5, reinterpret_cast<uint8_t*>(out.data()),
                             out.size() - 1, produced),
            BZ_OUTBUFF_FULL);
}

// The growing decompression must answer as the one-call form into `limit` bytes of room does,
// also when the content is far larger than its first buffer (zeros compress several
// thousandfold) and when the content fills the room exactly.
TEST(DecompressUpTo, AgreesWithTheOneCallForm) {
  const size_t contentSize = size_t{8} << 20;
  std::vector<uint8_t> content(contentSize, 0);
  content[contentSize / 2] = 7;
  std::vector<uint8_t> stream;
  ASSERT_EQ(
      CompressBuffer(content.data(), content.size(), content.size() + content.size() / 100 + 600, stream),
      BZ_OK);
  ASSERT_LT(stream.size() * 32, contentSize / 8);
  std::vector<uint8_t> truncated(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() / 2));

  struct Case {
    const char* what;
    const std::vector<uint8_t>* input;
    size_t limit;
  } cases[] = {
      {"exact room", &stream, contentSize},
      {"one byte short", &stream, contentSize - 1},
      {"more room than needed", &stream, contentSize * 3},
      {"no room", &stream, 0},
      {"stream cut in half", &truncated, contentSize},
  };
  std::vector<uint8_t> reference(contentSize * 3);
  for (const Case& c : cases) {
    size_t expectedSize = 0;
    const int expected =
        DecompressBuffer(c.input->data(), c.input->size(), reference.data(), c.limit, expectedSize);
    std::unique_ptr<uint8_t[]> out;
    size_t produced = 1;
    EXPECT_EQ(DecompressUpTo(c.input->data(), c.input->size(), c.limit, out, produced), expected) << c.what;
    EXPECT_EQ(produced, expectedSize) << c.what;
    if (expected == BZ_OK) {
      ASSERT_EQ(produced, contentSize) << c.what;
      EXPECT_TRUE(std::equal(content.begin(), content.end(), out.get())) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvalume
