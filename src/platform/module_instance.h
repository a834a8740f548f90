// The handle of the running program's own module.
#pragma once

namespace korvalume::platform {

/// Windows: the module handle of the executable; POSIX has no such thing and gives null.
void* ModuleInstance();

}  // namespace korvalume::platform
