// POSIX programs have no module handle.
#include "platform/module_instance.h"

namespace korvalume::platform {

void* ModuleInstance() { return nullptr; }

}  // namespace korvalume::platform
