// The executable's own module handle, which window classes and resources are registered with.
#include "platform/module_instance.h"

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

void* ModuleInstance() { return ::GetModuleHandleW(nullptr); }

}  // namespace korvalume::platform
