// setenv and unsetenv for the tests on Windows, whose C run-time has neither; on POSIX the
// system's own are used and this header adds nothing.
#pragma once

#include <cstdlib>

#if defined(_WIN32)
/// Sets the variable in the process's environment block (what the updater and its children
/// read), the value taken as UTF-8; an empty value stays set, as on POSIX. 0 on success.
int setenv(const char* name, const char* value, int overwrite);
/// Removes the variable; 0 on success, also when it was not set.
int unsetenv(const char* name);
#endif
