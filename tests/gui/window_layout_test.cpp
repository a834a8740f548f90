// Window layout, centring, bar fill and the header picture's decoding, all without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/bitmap.h"
#include "gui/shown_text.h"
#include "gui/window_layout.h"
#include "support/current_folder.h"
#include "support/temp_dir.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

using testing::CurrentFolder;
using testing::TempDir;

TEST(WindowLayout, WithAndWithoutPicture) {
  const WindowLayout with = ComputeLayout(true, 300, 60);
  EXPECT_EQ(320, with.width);
  EXPECT_EQ(230, with.height);
  EXPECT_EQ((LayoutRect{10, 10, 300, 60}), with.picture);
  EXPECT_EQ((LayoutRect{10, 80, 300, 50}), with.status);
  EXPECT_EQ((LayoutRect{10, 130, 300, 30}), with.bar);
  EXPECT_EQ((LayoutRect{10, 190, 145, 30}), with.rate);
  EXPECT_EQ((LayoutRect{165, 190, 145, 30}), with.button);
  // The bottom row ends ten pixels above the bottom edge.
  EXPECT_EQ(with.height - 10, with.button.y + with.button.h);

  const WindowLayout without = ComputeLayout(false, 300, 60);
  EXPECT_EQ(160, without.height);
  EXPECT_EQ(LayoutRect{}, without.picture);
  EXPECT_EQ((LayoutRect{10, 10, 300, 50}), without.status);
  EXPECT_EQ((LayoutRect{10, 60, 300, 30}), without.bar);
  EXPECT_EQ((LayoutRect{10, 120, 145, 30}), without.rate);
  EXPECT_EQ((LayoutRect{165, 120, 145, 30}), without.button);
}

TEST(WindowLayout, OddSizesTruncateEveryHalving) {
  // An odd client width and picture width: the halvings of the bottom row and the picture's
  // centring truncate, and the band below the picture stays 160 pixels whatever its height.
  const WindowLayout layout = ComputeLayout(true, 301, 61, 315);
  EXPECT_EQ(231, layout.height);
  EXPECT_EQ((LayoutRect{7, 10, 301, 61}), layout.picture);
  EXPECT_EQ((LayoutRect{10, 81, 295, 50}), layout.status);
  EXPECT_EQ((LayoutRect{10, 131, 295, 30}), layout.bar);
  EXPECT_EQ((LayoutRect{10, 191, 142, 30}), layout.rate);
  EXPECT_EQ((LayoutRect{162, 191, 142, 30}), layout.button);
}

TEST(WindowLayout, FramedClientAreaSharesWhatTheFrameLeaves) {
  // A 320 x 230 window whose frame takes 6 pixels across and 29 down: the controls fill the
  // client area's odd band of 131 pixels, halved with truncation, and the picture is centred
  // in the narrower client width.
  const WindowLayout with = ComputeClientLayout(true, 300, 60, 314, 201);
  EXPECT_EQ(314, with.width);
  EXPECT_EQ(201, with.height);
  EXPECT_EQ((LayoutRect{7, 10, 300, 60}), with.picture);
  EXPECT_EQ((LayoutRect{10, 80, 294, 35}), with.status);
  EXPECT_EQ((LayoutRect{10, 115, 294, 30}), with.bar);
  EXPECT_EQ((LayoutRect{10, 161, 142, 30}), with.rate);
  EXPECT_EQ((LayoutRect{162, 161, 142, 30}), with.button);
  EXPECT_EQ(with.height - 10, with.button.y + with.button.h);

  const WindowLayout without = ComputeClientLayout(false, 300, 60, 314, 131);
  EXPECT_EQ(LayoutRect{}, without.picture);
  EXPECT_EQ((LayoutRect{10, 10, 294, 35}), without.status);
  EXPECT_EQ((LayoutRect{10, 45, 294, 30}), without.bar);
  EXPECT_EQ((LayoutRect{162, 91, 142, 30}), without.button);
}

TEST(WindowLayout, CentringUsesTheLeftHalfOfAWideDesktop) {
  struct Case {
    int w, h, x, y;
  } cases[] = {
      {1920, 1080, 800, 460},  // one screen
      {3840, 1080, 800, 460},  // two side by side: more than twice as wide as high
      {2160, 1080, 920, 460},  // exactly twice as wide: still one screen
      {1001, 601, 340, 220},   // odd sizes truncate
      {200, 100, -60, -30},    // smaller than the window: truncation toward zero
  };
  for (const Case& c : cases) {
    int x = 0;
    int y = 0;
    CentredPosition(c.w, c.h, x, y);
    EXPECT_EQ(c.x, x) << c.w << "x" << c.h;
    EXPECT_EQ(c.y, y) << c.w << "x" << c.h;
  }
}

TEST(WindowLayout, ProgressEdge) {
  struct Case {
    float progress;
    int edge;
  } cases[] = {{0.0f, 10}, {-0.0f, 10}, {0.4f, 130}, {0.333f, 109}, {1.0f, 310}, {0.9999f, 309}};
  for (const Case& c : cases) EXPECT_EQ(c.edge, ProgressEdge(10, 310, c.progress)) << c.progress;
}

// A bitmap file: 14-byte file header, 40-byte info header, `palette` bytes, then the rows.
std::vector<uint8_t> Bitmap(int width, int height, int bits, const std::vector<uint8_t>& rows,
                            const std::vector<uint8_t>& palette = {}) {
  std::vector<uint8_t> file(54, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, static_cast<uint32_t>(54 + palette.size() + rows.size()));
  put32(10, static_cast<uint32_t>(54 + palette.size()));
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  file[26] = 1;
  file[28] = static_cast<uint8_t>(bits);
  put32(46, static_cast<uint32_t>(palette.size() / 4));
  file.resize(54 + palette.size() + rows.size());
  std::copy(palette.begin(), palette.end(), file.begin() + 54);
  std::copy(rows.begin(), rows.end(), file.begin() + 54 + static_cast<std::ptrdiff_t>(palette.size()));
  return file;
}

// 2 × 2 at 24 bits: rows bottom up, blue-green-red, each padded to 8 bytes.
const std::vector<uint8_t> kRows24 = {0,   0, 255, 0,   255, 0,   0, 0,   // bottom: red, green
                                      255, 0, 0,   255, 255, 255, 0, 0};  // top: blue, white

TEST(Bitmap, DecodesRowsInScreenOrder) {
  RgbImage image;
  const std::vector<uint8_t> file = Bitmap(2, 2, 24, kRows24);
  ASSERT_TRUE(DecodeBitmap(file.data(), file.size(), image));
  EXPECT_EQ(2, image.width);
  EXPECT_EQ(2, image.height);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0}), image.pixels);

  // Negative height: the rows are stored top down.
  const std::vector<uint8_t> topDown = Bitmap(2, -2, 24, kRows24);
  ASSERT_TRUE(DecodeBitmap(topDown.data(), topDown.size(), image));
  EXPECT_EQ((std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}), image.pixels);

  // 8 bits through a palette of two entries; an index past it shows black.
  const std::vector<uint8_t> paletted =
      Bitmap(3, 1, 8, {1, 0, 7, 0}, {0, 0, 0, 0, /* index 1: */ 10, 20, 30, 0});
  ASSERT_TRUE(DecodeBitmap(paletted.data(), paletted.size(), image));
  EXPECT_EQ((std::vector<uint8_t>{30, 20, 10, 0, 0, 0, 0, 0, 0}), image.pixels);

  const std::vector<uint8_t> wide = Bitmap(1, 1, 32, {1, 2, 3, 4});
  ASSERT_TRUE(DecodeBitmap(wide.data(), wide.size(), image));
  EXPECT_EQ((std::vector<uint8_t>{3, 2, 1}), image.pixels);
}

std::vector<uint8_t> Cut(std::vector<uint8_t> file, size_t size) {
  file.resize(size);
  return file;
}

TEST(Bitmap, RefusesWhatItCannotShow) {
  // Each of these is refused without reading past the file: what a broken or forged picture
  // must do is leave the window without one.
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"rows cut short", Cut(Bitmap(2, 2, 24, kRows24), 54 + 15)},
      {"forged width", Bitmap(100000, 2, 24, kRows24)},
      {"forged height", Bitmap(2, -100000, 24, kRows24)},
      {"zero width", Bitmap(0, 2, 24, kRows24)},
      {"16 bits", Bitmap(2, 2, 16, kRows24)},
      {"palette missing", Bitmap(2, 2, 8, {})},
      {"header only", Cut(Bitmap(2, 2, 24, kRows24), 30)},
      {"not a bitmap", std::vector<uint8_t>(100, 'x')},
  };
  for (Case& c : cases) {
    RgbImage image;
    EXPECT_FALSE(DecodeBitmap(c.file.data(), c.file.size(), image)) << c.what;
    EXPECT_TRUE(image.pixels.empty()) << c.what;
  }
  std::vector<uint8_t> offset = Bitmap(2, 2, 24, kRows24);
  offset[10] = 0xff;  // pixel data beyond the end
  offset[13] = 0xff;
  RgbImage image;
  EXPECT_FALSE(DecodeBitmap(offset.data(), offset.size(), image));
  std::vector<uint8_t> rle = Bitmap(2, 2, 24, kRows24);
  rle[30] = 1;  // compressed
  EXPECT_FALSE(DecodeBitmap(rle.data(), rle.size(), image));
}

TEST(HeaderPicture, DescrambledIntoTheShownCopy) {
  TempDir dir;
  CurrentFolder inside(dir.Root());
  std::vector<uint8_t> file = Bitmap(2, 2, 24, kRows24);
  std::vector<uint8_t> scrambled = file;
  Scramble("updater.bmp", scrambled);
  dir.Write("updater.bmp", scrambled);
  RgbImage image;
  ASSERT_TRUE(LoadHeaderPicture("updater.bmp", "tmp.bmp", image));
  EXPECT_EQ(2, image.width);
  EXPECT_EQ(std::string(file.begin(), file.end()), dir.Read("tmp.bmp"));
  EXPECT_EQ(std::string(scrambled.begin(), scrambled.end()), dir.Read("updater.bmp"));

  // Without updater.bmp (or with an empty one) the copy left from an earlier run is shown.
  dir.Write("updater.bmp", std::string());
  ASSERT_TRUE(LoadHeaderPicture("updater.bmp", "tmp.bmp", image));
  std::remove(dir.Path("updater.bmp").c_str());
  ASSERT_TRUE(LoadHeaderPicture("updater.bmp", "tmp.bmp", image));
  EXPECT_EQ(2, image.height);

  // A picture that is not a bitmap once descrambled, or none at all: no picture.
  dir.Write("updater.bmp", std::string("not a picture at all, scrambled or not"));
  EXPECT_FALSE(LoadHeaderPicture("updater.bmp", "tmp.bmp", image));
  std::remove(dir.Path("updater.bmp").c_str());
  std::remove(dir.Path("tmp.bmp").c_str());
  EXPECT_FALSE(LoadHeaderPicture("updater.bmp", "tmp.bmp", image));
}

// A message's line ends show as line breaks alone: the scene report separates its messages with
// "\n\r", and the update errors come with CR LF, whose CR a window would draw as a sign.
TEST(ShownText, KeepsLineFeedsAndDropsOtherControlCharacters) {
  const struct {
    std::u16string text;
    std::u16string shown;
  } cases[] = {
      {u"QUIB ERROR: update failed:\nCould not get QUIB update info.\n\rDownload error: http://h/x",
       u"QUIB ERROR: update failed:\nCould not get QUIB update info.\nDownload error: http://h/x"},
      {u"line\r\nnext\r", u"line\nnext"},
      {u"a\tb", u"a b"},
      {std::u16string(u"nul\0bell\a esc\x1b del\x7f c1\x85\x9f", 24), u"nulbell esc del c1"},
      // Printable text outside ASCII stays, a pair of surrogates included.
      {u"Stra\u00dfe \u00a0\u20ac \U0001F600", u"Stra\u00dfe \u00a0\u20ac \U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, ShownText(c.text));
}

}  // namespace
}  // namespace korvalume
