// Where the window and its controls go: pure arithmetic, so it is checked without a display.
#pragma once

#include <cstdint>

namespace korvalume {

/// A rectangle in the window's client coordinates.
struct LayoutRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const LayoutRect&) const = default;
};

/// The window's fixed width; its height depends only on whether a header picture loaded.
inline constexpr int kWindowWidth = 320;
/// Room the controls take below the picture: the picture's height plus this, or this minus ten
/// without a picture, whose band also loses its ten-pixel gap.
inline constexpr int kControlsHeightWithPicture = 170;
inline constexpr int kHeightWithoutPicture = 160;

/// The whole window: its size, the picture's place and the four controls.
struct WindowLayout {
  int width = kWindowWidth;
  int height = kHeightWithoutPicture;
  LayoutRect picture;  // empty without a picture
  LayoutRect status;
  LayoutRect bar;  // the progress bar with its sunken edge
  LayoutRect rate;
  LayoutRect button;
};

/// The layout of a window whose client area is `width` pixels wide, with or without a picture
/// of the given size. Every halving truncates toward zero, and the bottom row (rate text and
/// button, each about half the width) ends ten pixels above the bottom edge.
WindowLayout ComputeLayout(bool hasPicture, int pictureWidth, int pictureHeight, int width = kWindowWidth);

/// The same for a client area of a given size: where the window's frame is part of its outer
/// size, the client area is smaller than the outer width and height, and the controls share
/// what is left. `width` and `height` of the result are the client area's.
WindowLayout ComputeClientLayout(bool hasPicture, int pictureWidth, int pictureHeight, int width, int height);

/// The window's top left corner for a work area of this size: centred as a 320 × 160 window, in
/// the left half when the area is more than twice as wide as high (two screens side by side).
/// The work area's own corner is not added, so the position stays the same on every desktop.
void CentredPosition(int workWidth, int workHeight, int& x, int& y);

/// The right edge of the filled part of a bar from `left` to `right` at this fraction
/// (already clamped to 0 ... 1); `left` for 0.
int ProgressEdge(int left, int right, float progress);

}  // namespace korvalume
