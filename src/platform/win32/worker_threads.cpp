// Worker threads on Windows: the system's threads, slim locks and condition variables, which
// need no thread support from the compiler's own library.
#include "platform/worker_threads.h"

#include "platform/win32/windows_api.h"

namespace korvalume::platform::detail {

struct WorkerSignal::Native {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
};

WorkerSignal::WorkerSignal() : native_(std::make_unique<Native>()) {}
WorkerSignal::~WorkerSignal() = default;
void WorkerSignal::Lock() { AcquireSRWLockExclusive(&native_->lock); }
void WorkerSignal::Unlock() { ReleaseSRWLockExclusive(&native_->lock); }
void WorkerSignal::Wait() { SleepConditionVariableSRW(&native_->condition, &native_->lock, INFINITE, 0); }
void WorkerSignal::WakeAll() { WakeAllConditionVariable(&native_->condition); }

struct WorkerThread::Native {
  void (*body)(void*) = nullptr;
  void* argument = nullptr;
  HANDLE thread = nullptr;

  static DWORD WINAPI Start(LPVOID self) {
    const Native& native = *static_cast<const Native*>(self);
    native.body(native.argument);
    return 0;
  }
};

WorkerThread::WorkerThread(void (*body)(void*), void* argument) : native_(std::make_unique<Native>()) {
  native_->body = body;
  native_->argument = argument;
  native_->thread = CreateThread(nullptr, 0, &Native::Start, native_.get(), 0, nullptr);
}

WorkerThread::~WorkerThread() {
  if (native_->thread == nullptr) return;
  WaitForSingleObject(native_->thread, INFINITE);
  CloseHandle(native_->thread);
}

bool WorkerThread::Started() const { return native_->thread != nullptr; }

unsigned SystemThreadCount() {
  const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return static_cast<unsigned>(count);
}

}  // namespace korvalume::platform::detail
