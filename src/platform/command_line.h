// The process's own command line as one text.
#pragma once

#include <string>

namespace korvalume::platform {

/// The program path and its arguments joined by single spaces, UTF-8. An argument that
/// is empty or contains a blank is enclosed in double quotes.
std::string ProcessCommandLine();

/// Path of the running executable, empty when unknown.
std::string ExecutablePath();

}  // namespace korvalume::platform
