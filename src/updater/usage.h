// The updater's usage text and the request for it.
#pragma once

#include <string>
#include <vector>

namespace korvalume {

/// True when an argument after the program path is "--help", "-help" or "-h". No option takes a
/// value beginning with "-", so such a token is never another option's value.
bool AsksForHelp(const std::vector<std::string>& arguments);

/// The usage: how the updater is started, every option of the normal run and of the tool modes,
/// and the deployment settings, each with a short line. Ends with a line feed.
const char* UpdaterUsage();

}  // namespace korvalume
