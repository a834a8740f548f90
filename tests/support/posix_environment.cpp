// The Windows side of the tests' setenv and unsetenv.
#include "support/posix_environment.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>

namespace {

// Gives tests on Windows the POSIX calls for changing the process's environment: names and values
// are converted from UTF-8 to UTF-16, then handed to the wide-character system functions, whose
// results become 0 or -1.
std::wstring Wide(const char* text) {
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring out(static_cast<size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), needed);
  // The length of -1 makes the count include the terminating null: "ab" needs 3.
  out.pop_back();
  return out;
}

}  // namespace

int setenv(const char* name, const char* value, int overwrite) {
  const std::wstring wideName = Wide(name);
  // The size asked for includes the terminator, so even an empty variable counts as set.
  if (overwrite == 0 && ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0) != 0) return 0;
  return ::SetEnvironmentVariableW(wideName.c_str(), Wide(value).c_str()) != 0 ? 0 : -1;
}

int unsetenv(const char* name) {
  const std::wstring wideName = Wide(name);
  if (::SetEnvironmentVariableW(wideName.c_str(), nullptr) != 0) return 0;
  return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? 0 : -1;
}
#endif
