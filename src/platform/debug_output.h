// Text for an attached debugger.
#pragma once

#include <string>

namespace korvalume::platform {

/// Hands a UTF-8 line to the debugger channel. POSIX: standard error, only when the
/// environment variable KORVALUME_DEBUG_OUTPUT is "1"; otherwise nothing.
void DebugOutput(const std::string& text);

}  // namespace korvalume::platform
