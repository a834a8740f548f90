// Debugger output on POSIX: standard error, switched on by KORVALUME_DEBUG_OUTPUT=1.
#include "platform/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvalume::platform {

void DebugOutput(const std::string& text) {
  const char* on = std::getenv("KORVALUME_DEBUG_OUTPUT");
  if (on == nullptr || std::strcmp(on, "1") != 0) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvalume::platform
