// Debugger output on Windows: OutputDebugStringW, which costs nothing without a debugger.
#include "platform/debug_output.h"

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

void DebugOutput(const std::string& text) {
  if (text.empty()) return;
  std::optional<std::wstring> wide = win32::Widen(text);
  if (wide) {
    ::OutputDebugStringW(wide->c_str());
  } else {
    // Not valid UTF-8 (or holding a NUL): the debugger still gets the bytes up to the NUL.
    ::OutputDebugStringA(text.c_str());
  }
}

}  // namespace korvalume::platform
