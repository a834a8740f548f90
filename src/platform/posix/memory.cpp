// Large-page hints through madvise where the system takes them on request.
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace korvalume::platform {

void PreferLargePages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || data == nullptr) return;
  const auto mask = static_cast<uintptr_t>(page) - 1;
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + mask) & ~mask;
  const uintptr_t end = (start + size) & ~mask;
  // A refusal (no such pages configured, an older kernel) leaves the ordinary pages, which work.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace korvalume::platform
