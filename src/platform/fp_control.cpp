// x87 control word; the same instructions on every system, only x86 processors have one.
#include "platform/fp_control.h"

namespace korvalume::platform {

void SetFloatingPointControlWord(uint16_t word) {
#if defined(__i386__) || defined(__x86_64__)
  __asm__ __volatile__("fldcw %0" : : "m"(word));
#else
  (void)word;
#endif
}

uint16_t FloatingPointControlWord() {
#if defined(__i386__) || defined(__x86_64__)
  uint16_t word = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(word));
  return word;
#else
  return 0;
#endif
}

}  // namespace korvalume::platform
