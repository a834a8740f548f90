// Floating-point control word of the x87 unit.
#pragma once

#include <cstdint>

namespace korvalume::platform {

/// Sets the x87 control word (precision, rounding, exception masks); no effect on
/// processors without an x87 unit.
void SetFloatingPointControlWord(uint16_t word);

/// The current x87 control word, 0 where there is none.
uint16_t FloatingPointControlWord();

}  // namespace korvalume::platform
