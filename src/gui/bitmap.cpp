// Bitmap decoding with every offset and size checked against the file before it is used.
#include "gui/bitmap.h"

#include "framework/log.h"
#include "platform/files.h"
#include "updatedata/scramble.h"

namespace korvalume {

namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionBitFields = 3;  // 32-bit pixels with masks: the usual layout still

}  // namespace

bool DecodeBitmap(const uint8_t* data, size_t size, RgbImage& out) {
  out = RgbImage{};
  if (data == nullptr || size < kFileHeaderSize + 40 || data[0] != 'B' || data[1] != 'M') return false;
  const uint32_t pixelOffset = Le32(data + 10);
  const uint8_t* info = data + kFileHeaderSize;
  const uint32_t infoSize = Le32(info);
  if (infoSize < 40 || infoSize > size - kFileHeaderSize) return false;
  const int32_t width = static_cast<int32_t>(Le32(info + 4));
  const int32_t rawHeight = static_cast<int32_t>(Le32(info + 8));
  const uint16_t bits = Le16(info + 14);
  const uint32_t compression = Le32(info + 16);
  uint32_t paletteCount = Le32(info + 32);
  if (width <= 0 || width > kMaxBitmapSide || rawHeight == 0 || rawHeight < -kMaxBitmapSide ||
      rawHeight > kMaxBitmapSide) {
    return false;
  }
  const bool topDown = rawHeight < 0;
  const int height = topDown ? -rawHeight : rawHeight;
  if (bits != 8 && bits != 24 && bits != 32) return false;
  if (compression != kCompressionNone && !(bits == 32 && compression == kCompressionBitFields)) return false;

  const uint8_t* palette = nullptr;
  if (bits == 8) {
    if (paletteCount == 0 || paletteCount > 256) paletteCount = 256;
    const size_t paletteStart = kFileHeaderSize + infoSize;
    if (paletteStart + size_t{4} * paletteCount > size) return false;
    palette = data + paletteStart;
  }
  // Rows are padded to four bytes; all of them must lie inside the file.
  const size_t stride = (static_cast<size_t>(width) * bits / 8 + 3) / 4 * 4;
  const size_t pixelBytes = stride * static_cast<size_t>(height);
  if (pixelOffset > size || pixelBytes > size - pixelOffset) return false;

  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (int row = 0; row < height; ++row) {
    const int sourceRow = topDown ? row : height - 1 - row;
    const uint8_t* src = data + pixelOffset + stride * static_cast<size_t>(sourceRow);
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(width) * 3;
    for (int x = 0; x < width; ++x, dst += 3) {
      const uint8_t* bgr = nullptr;
      if (bits == 8) {
        const uint32_t index = src[x];
        // An index past a short palette shows black rather than reading beyond it.
        if (index >= paletteCount) {
          dst[0] = dst[1] = dst[2] = 0;
          continue;
        }
        bgr = palette + size_t{4} * index;
      } else {
        bgr = src + static_cast<size_t>(x) * (bits / 8);
      }
      dst[0] = bgr[2];
      dst[1] = bgr[1];
      dst[2] = bgr[0];
    }
  }
  return true;
}

}  // namespace korvalume

namespace korvalume {

bool LoadHeaderPicture(const std::string& scrambledName, const std::string& plainName, RgbImage& out) {
  out = RgbImage{};
  std::vector<uint8_t> bytes;
  if (platform::FileSize(scrambledName) > 0 && platform::LoadFile(scrambledName, bytes) && !bytes.empty()) {
    UpdaterLog("descrambling " + scrambledName);
    Scramble(scrambledName, bytes);
    // What cannot be saved leaves the previous picture in place, and that one is shown.
    platform::SaveFile(plainName, bytes.data(), bytes.size());
  }
  // A bitmap larger than its largest decodable form is refused before it is read whole.
  constexpr size_t kLimit = 64 + 1024 + size_t{kMaxBitmapSide} * kMaxBitmapSide * 4;
  bytes.clear();
  if (platform::ReadWholeFile(plainName, bytes, kLimit) != platform::LoadResult::Loaded) return false;
  return DecodeBitmap(bytes.data(), bytes.size(), out);
}

}  // namespace korvalume
