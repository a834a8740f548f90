// Worker threads on POSIX: the standard library's threads, locks and conditions.
#include "platform/worker_threads.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvalume::platform::detail {

struct WorkerSignal::Native {
  std::mutex mutex;
  std::condition_variable condition;
};

WorkerSignal::WorkerSignal() : native_(std::make_unique<Native>()) {}
WorkerSignal::~WorkerSignal() = default;
void WorkerSignal::Lock() { native_->mutex.lock(); }
void WorkerSignal::Unlock() { native_->mutex.unlock(); }

void WorkerSignal::Wait() {
  // The caller holds the lock; adopt it for the wait and hand it back still held.
  std::unique_lock<std::mutex> lock(native_->mutex, std::adopt_lock);
  native_->condition.wait(lock);
  lock.release();
}

void WorkerSignal::WakeAll() { native_->condition.notify_all(); }

struct WorkerThread::Native {
  std::thread thread;
};

WorkerThread::WorkerThread(void (*body)(void*), void* argument) : native_(std::make_unique<Native>()) {
  try {
    native_->thread = std::thread(body, argument);
  } catch (const std::system_error&) {
    // No thread: Started() says so and the pool makes do without it.
  }
}

WorkerThread::~WorkerThread() {
  if (native_->thread.joinable()) native_->thread.join();
}

bool WorkerThread::Started() const { return native_->thread.joinable(); }

unsigned SystemThreadCount() { return std::thread::hardware_concurrency(); }

}  // namespace korvalume::platform::detail
