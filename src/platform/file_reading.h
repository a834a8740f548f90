// The read loop behind every backend's whole-file load; the backends only open and read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/files.h"

namespace korvalume::platform {

/// One read call of the backend: at most `capacity` bytes into `into`; the byte count, 0 at the
/// end of the file, -1 on failure.
using ReadCall = std::function<int64_t(uint8_t* into, size_t capacity)>;

/// Appends an open regular file of `expected` bytes (its size when opened) to `out`, reading
/// until the end of file; anything but Loaded leaves `out` as it was.
LoadResult AppendToEnd(const ReadCall& read, uint64_t expected, std::vector<uint8_t>& out, size_t limit);

}  // namespace korvalume::platform
