// The x87 control word: what is set is what is read back.
#include "platform/fp_control.h"

#include <gtest/gtest.h>

namespace {

TEST(FpControl, SetWordReadsBack) {
#if defined(__i386__) || defined(__x86_64__)
  const uint16_t saved = korvalume::platform::FloatingPointControlWord();
  // 0x27F: 53-bit precision, round to nearest, all exceptions masked; 0x37F is the default.
  korvalume::platform::SetFloatingPointControlWord(0x27F);
  const uint16_t got = korvalume::platform::FloatingPointControlWord();
  korvalume::platform::SetFloatingPointControlWord(saved);
  // Bit 6 is reserved and reads as 1 on every x87.
  EXPECT_EQ(got & 0x1F3F, 0x27F & 0x1F3F);
  EXPECT_NE(saved, 0);
#else
  GTEST_SKIP() << "no x87 unit on this processor";
#endif
}

}  // namespace
