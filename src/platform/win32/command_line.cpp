// The process's command line as the system keeps it (GetCommandLineW).
#include "platform/command_line.h"

#include <cwchar>

#include "platform/win32/windows_api.h"
// After the system's main header, which it needs.
#include <shellapi.h>

namespace korvalume::platform {

std::string ProcessCommandLine() {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) return {};
  return win32::Narrow(line, std::wcslen(line));
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    if (argv == nullptr || argc <= 0) return {};
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(win32::Narrow(wide[i], std::wcslen(wide[i])));
  ::LocalFree(wide);
  return arguments;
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
