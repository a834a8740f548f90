// The parts of whole-file loads and saves that are the same on every system.
#include <new>
#include <stdexcept>

#include "platform/file_reading.h"
#include "platform/files.h"

namespace korvalume::platform {

LoadResult AppendToEnd(const ReadCall& read, uint64_t expected, std::vector<uint8_t>& out, size_t limit) {
  if (expected > limit) return LoadResult::TooLarge;
  const size_t start = out.size();
  const auto fail = [&out, start](LoadResult result) {
    out.resize(start);
    return result;
  };
  try {
    // Read straight into the caller's buffer: a packet can be hundreds of megabytes.
    out.resize(start + static_cast<size_t>(expected));
    size_t filled = start;
    while (filled < out.size()) {
      const int64_t n = read(out.data() + filled, out.size() - filled);
      if (n < 0) return fail(LoadResult::NotRead);
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    out.resize(filled);
    // Read to the end rather than trusting the size, so a file another process is still writing
    // comes back whole or not at all; what was added comes through a small buffer, so the end
    // of file is found without growing the whole buffer.
    uint8_t chunk[65536];
    for (;;) {
      const int64_t n = read(chunk, sizeof chunk);
      if (n < 0) return fail(LoadResult::NotRead);
      if (n == 0) break;
      if (out.size() - start + static_cast<size_t>(n) > limit) return fail(LoadResult::TooLarge);
      out.insert(out.end(), chunk, chunk + n);
    }
  } catch (const std::bad_alloc&) {
    return fail(LoadResult::TooLarge);
  } catch (const std::length_error&) {
    return fail(LoadResult::TooLarge);
  }
  return LoadResult::Loaded;
}

bool IsInterruptedSaveName(std::string_view name) {
  // The backends name their temporary files alike; see their OpenReplacement.
  const size_t mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view numbers = name.substr(mark + 5);
  const size_t dash = numbers.find_first_not_of("0123456789");
  return dash != std::string_view::npos && dash > 0 && numbers[dash] == '-' && dash + 1 < numbers.size() &&
         numbers.find_first_not_of("0123456789", dash + 1) == std::string_view::npos;
}

bool SaveFile(const std::string& path, const uint8_t* data, size_t size, SaveMode mode) {
  FileSaver saver(path, mode);
  return saver.Write(data, size) && saver.Commit();
}

}  // namespace korvalume::platform
