// Hints to the system about how a large buffer is used.
#pragma once

#include <cstddef>

namespace korvalume::platform {

/// Asks the system to back the whole pages of the range with large pages where it offers them
/// on request. A buffer of hundreds of megabytes that is written once from start to end would
/// otherwise take one page fault per small page, which costs more than the writing itself on
/// a fast link. Only a hint: nothing fails, and where there is no such request it does nothing.
void PreferLargePages(void* data, size_t size);

}  // namespace korvalume::platform
