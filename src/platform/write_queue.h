// The bytes a child's input pipe has not taken yet: the part of ChildProcess::Write and Flush
// that does not depend on the system, shared by the backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvalume::platform {

/// Each call takes `writeSome(const uint8_t* data, size_t size)`, which writes what the pipe
/// takes at once without waiting and returns that count, 0 when the pipe is full or -1 when it
/// is broken.
class WriteQueue {
 public:
  /// Pushes what is queued as far as the pipe takes it now; false once the pipe is broken.
  template <typename WriteSome>
  bool Flush(WriteSome&& writeSome) {
    if (broken_) return false;
    while (sent_ < queued_.size()) {
      const int64_t n = writeSome(queued_.data() + sent_, queued_.size() - sent_);
      if (n < 0) {
        broken_ = true;
        queued_ = {};
        sent_ = 0;
        return false;
      }
      if (n == 0) break;
      sent_ += static_cast<size_t>(n);
    }
    // Sent bytes are dropped once they are the larger part, so each byte moves a bounded
    // number of times however the pipe drains.
    if (sent_ * 2 >= queued_.size()) {
      queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(sent_));
      sent_ = 0;
    }
    return true;
  }

  /// Writes what the pipe takes now and queues the rest; refuses the whole call (false,
  /// nothing written or queued) when the queue would exceed `limit`, and is false once the
  /// pipe is broken.
  template <typename WriteSome>
  bool Write(const void* data, size_t size, size_t limit, WriteSome&& writeSome) {
    if (!Flush(writeSome)) return false;
    const size_t waiting = queued_.size() - sent_;
    if (size > limit - waiting) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    if (waiting == 0 && size > 0) {
      const int64_t n = writeSome(bytes, size);
      if (n < 0) {
        broken_ = true;
        return false;
      }
      done = static_cast<size_t>(n);
    }
    try {
      queued_.insert(queued_.end(), bytes + done, bytes + size);
    } catch (...) {
      // Bytes already in the pipe cannot be taken back: the stream is cut, so it counts as
      // broken.
      broken_ = true;
      return false;
    }
    return true;
  }

 private:
  std::vector<uint8_t> queued_;  // bytes from sent_ on still wait for the pipe
  size_t sent_ = 0;
  bool broken_ = false;
};

}  // namespace korvalume::platform
