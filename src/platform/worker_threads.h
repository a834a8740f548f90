// The system's threads and locks under the worker pool: one backend each.
#pragma once

#include <memory>

namespace korvalume::platform::detail {

/// A lock with one condition to wait on.
class WorkerSignal {
 public:
  WorkerSignal();
  ~WorkerSignal();
  WorkerSignal(const WorkerSignal&) = delete;
  WorkerSignal& operator=(const WorkerSignal&) = delete;

  void Lock();
  void Unlock();
  /// Called with the lock held: releases it, sleeps until woken (or spuriously), takes it again.
  void Wait();
  void WakeAll();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

/// One running thread; the destructor joins it.
class WorkerThread {
 public:
  /// Starts body(argument); Started() tells whether the system gave a thread.
  WorkerThread(void (*body)(void*), void* argument);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  bool Started() const;

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

/// The system's count of hardware threads; 0 when unknown.
unsigned SystemThreadCount();

}  // namespace korvalume::platform::detail
