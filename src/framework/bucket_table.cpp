// Bucket placement shared by every BucketTable and BucketSet.
#include "framework/bucket_table.h"

#include <algorithm>
#include <cmath>

namespace korvalume {

namespace {

// Computed once, the way every table of the program has always computed it; the iteration
// order of all tables depends on this exact double. A function-local static so tables
// built during static initialisation see it too.
double GoldenFraction() {
  static const double fraction = (std::sqrt(5.0) - 1.0) * 0.5;
  return fraction;
}

}  // namespace

int32_t BucketIndex(uint32_t bits, int32_t bucketCount) {
  if (bucketCount <= 1) return 0;
  const uint32_t r = bits % static_cast<uint32_t>(bucketCount);
  const double product = GoldenFraction() * static_cast<double>(r);
  const double fraction = product - std::floor(product);
  const auto index = static_cast<int32_t>(std::floor(fraction * bucketCount));
  return std::clamp(index, 0, bucketCount - 1);
}

}  // namespace korvalume
