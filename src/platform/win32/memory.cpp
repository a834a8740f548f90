// Windows grants large pages only to processes holding a privilege an updater does not have,
// and only for memory allocated as such from the start; the hint does nothing here.
#include "platform/memory.h"

namespace korvalume::platform {

void PreferLargePages(void* /*data*/, size_t /*size*/) {}

}  // namespace korvalume::platform
