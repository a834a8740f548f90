// Window layout arithmetic.
#include "gui/window_layout.h"

namespace korvalume {

WindowLayout ComputeLayout(bool hasPicture, int pictureWidth, int pictureHeight, int width) {
  return ComputeClientLayout(hasPicture, pictureWidth, pictureHeight, width,
                             hasPicture ? pictureHeight + kControlsHeightWithPicture : kHeightWithoutPicture);
}

WindowLayout ComputeClientLayout(bool hasPicture, int pictureWidth, int pictureHeight, int width,
                                 int height) {
  WindowLayout layout;
  layout.width = width;
  layout.height = height;
  int top = 0;
  if (hasPicture) {
    layout.picture = {(width - pictureWidth) / 2, 10, pictureWidth, pictureHeight};
    top = pictureHeight + 10;
  }
  const int band = layout.height - top;
  layout.status = {10, top + 10, width - 20, band / 2 - 30};
  layout.bar = {10, top + band / 2 - 20, width - 20, 30};
  const int half = (width - 10) / 2 - 10;
  layout.rate = {10, top + band - 40, half, 30};
  layout.button = {(width + 10) / 2, top + band - 40, half, 30};
  return layout;
}

void CentredPosition(int workWidth, int workHeight, int& x, int& y) {
  if (2 * workHeight < workWidth) workWidth /= 2;
  x = (workWidth - kWindowWidth) / 2;
  y = (workHeight - kHeightWithoutPicture) / 2;
}

int ProgressEdge(int left, int right, float progress) {
  if (!(progress > 0.0f)) return left;
  return left + static_cast<int>(static_cast<float>(right - left) * progress);
}

}  // namespace korvalume
