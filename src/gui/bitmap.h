// The header picture's file format: uncompressed Windows bitmaps, decoded into RGB pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalume {

/// Pixels top row first, three bytes (red, green, blue) each.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

/// Largest width or height accepted: far beyond any header picture, small enough that the pixel
/// buffer of a forged header stays a few megabytes.
inline constexpr int kMaxBitmapSide = 2048;

/// Decodes a bitmap file with 8 (palette), 24 or 32 bits per pixel and no compression, rows bottom
/// up or (negative height) top down. False for anything else, a size beyond kMaxBitmapSide, or
/// pixel data the file does not hold; `out` is then left empty.
bool DecodeBitmap(const uint8_t* data, size_t size, RgbImage& out);

}  // namespace korvalume

namespace korvalume {

/// The header picture: when `scrambledName` exists and is not empty it is descrambled (key: its
/// name) into `plainName`; then `plainName` is decoded, so an older picture left there is still
/// shown. False when there is no picture to show (missing, unreadable or not a bitmap this
/// decoder takes); the window is then made without one.
bool LoadHeaderPicture(const std::string& scrambledName, const std::string& plainName, RgbImage& out);

}  // namespace korvalume
