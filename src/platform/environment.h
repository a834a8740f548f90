// Environment variables.
#pragma once

#include <optional>
#include <string>

namespace korvalume::platform {

/// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> GetEnvironment(const std::string& name);

}  // namespace korvalume::platform
