// The process's command line as the system keeps it (GetCommandLineW).
#include "platform/command_line.h"

#include <cwchar>

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

std::string ProcessCommandLine() {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) return {};
  return win32::Narrow(line, std::wcslen(line));
}

std::string ExecutablePath() {
  // The path may be longer than MAX_PATH; grow until the name is not cut.
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32768) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return win32::Narrow(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

}  // namespace korvalume::platform
