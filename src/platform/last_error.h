// The most recent system error and its text.
#pragma once

#include <string>

namespace korvalume::platform {

/// The calling thread's last system error code (errno / GetLastError).
int LastErrorCode();

/// The system's description of an error code in the given language ("en", "de", "fr",
/// "it", "es", "pl"), falling back to the system's default language. UTF-16 code units.
std::u16string ErrorText(int code, const std::string& language);

}  // namespace korvalume::platform
