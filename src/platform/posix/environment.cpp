// Environment variables from the C run-time.
#include "platform/environment.h"

#include <cstdlib>

namespace korvalume::platform {

std::optional<std::string> GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace korvalume::platform
