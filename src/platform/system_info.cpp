// Short Windows system names by version; plain table work, the same on every system.
#include "platform/system_info.h"

namespace korvalume::platform {

const char* WindowsShortName(uint32_t major, uint32_t minor) {
  if (major == 4 && minor == 10) return "Win98";
  if (major == 4 && minor == 90) return "WinME";
  if (major == 5 && minor == 0) return "Win2K";
  if (major == 5 && minor == 1) return "WinXP";
  if (major == 6 && minor == 0) return "WinVista";
  if (major == 6 && minor == 1) return "Win7";
  return "Win";
}

}  // namespace korvalume::platform
