// A gate that holds a worker's read until the test opens it, for checking that a caller goes on
// without waiting for that read.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace korvalume::testing {

class ReadGate {
 public:
  explicit ReadGate(bool open = false) : open_(open) {}

  /// Called by the held read: returns once the gate is open, or after ten seconds, so that a
  /// caller that wrongly waits for the read fails the test instead of hanging it.
  void Pass() {
    ++reads_;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!open_.load()) {
      if (std::chrono::steady_clock::now() > limit) {
        timedOut_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Open() { open_ = true; }
  bool IsOpen() const { return open_.load(); }
  /// Reads that reached the gate.
  int Reads() const { return reads_.load(); }
  /// A read gave up waiting.
  bool TimedOut() const { return timedOut_.load(); }

 private:
  std::atomic<bool> open_;
  std::atomic<int> reads_{0};
  std::atomic<bool> timedOut_{false};
};

}  // namespace korvalume::testing
