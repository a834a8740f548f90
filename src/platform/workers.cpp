// The worker pool: one queue under one lock, drained by a fixed set of threads.
#include "platform/workers.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "platform/worker_threads.h"

namespace korvalume::platform {

struct WorkerPool::State {
  detail::WorkerSignal signal;
  std::deque<std::function<void()>> queue;
  size_t pending = 0;  // queued and running
  bool stopping = false;
  std::vector<std::unique_ptr<detail::WorkerThread>> threads;

  // Holds the lock for one scope.
  struct Held {
    explicit Held(detail::WorkerSignal& s) : signal(s) { signal.Lock(); }
    ~Held() { signal.Unlock(); }
    detail::WorkerSignal& signal;
  };

  static void Run(void* argument) {
    State& state = *static_cast<State*>(argument);
    state.signal.Lock();
    for (;;) {
      while (state.queue.empty() && !state.stopping) state.signal.Wait();
      if (state.queue.empty()) break;
      std::function<void()> task = std::move(state.queue.front());
      state.queue.pop_front();
      state.signal.Unlock();
      task();
      task = nullptr;  // the task's captures go before it counts as finished
      state.signal.Lock();
      // One condition serves workers and waiters alike, so every finish wakes all; the pool is
      // for coarse tasks, where that costs nothing that shows.
      --state.pending;
      state.signal.WakeAll();
    }
    state.signal.Unlock();
  }
};

unsigned HardwareThreads() {
  const unsigned count = detail::SystemThreadCount();
  return count == 0 ? 1 : count;
}

unsigned WorkerCount(unsigned asked) { return asked == 0 ? HardwareThreads() : asked; }

WorkerPool::WorkerPool(unsigned threads) : state_(std::make_unique<State>()) {
  const unsigned count = WorkerCount(threads);
  for (unsigned i = 0; i < count; ++i) {
    auto thread = std::make_unique<detail::WorkerThread>(&State::Run, state_.get());
    if (!thread->Started()) break;
    state_->threads.push_back(std::move(thread));
  }
}

WorkerPool::~WorkerPool() {
  {
    State::Held held(state_->signal);
    state_->stopping = true;
    state_->signal.WakeAll();
  }
  state_->threads.clear();  // joins, after the queue ran dry
}

unsigned WorkerPool::Threads() const { return static_cast<unsigned>(state_->threads.size()); }

void WorkerPool::Post(std::function<void()> task) {
  if (state_->threads.empty()) {
    task();
    return;
  }
  State::Held held(state_->signal);
  state_->queue.push_back(std::move(task));
  ++state_->pending;
  state_->signal.WakeAll();
}

size_t WorkerPool::Pending() const {
  State::Held held(state_->signal);
  return state_->pending;
}

void WorkerPool::Wait() {
  State::Held held(state_->signal);
  while (state_->pending != 0) state_->signal.Wait();
}

void WorkerPool::WaitUntil(const std::function<bool()>& ready) {
  State::Held held(state_->signal);
  while (!ready()) state_->signal.Wait();
}

void ParallelFor(WorkerPool& pool, size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  const size_t helpers = std::min<size_t>(pool.Threads(), count - 1);
  if (helpers == 0) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  // Indices are drawn one at a time, so tasks of very different cost still spread evenly.
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
  };
  std::atomic<size_t> running{helpers};
  detail::WorkerSignal done;
  for (size_t i = 0; i < helpers; ++i) {
    pool.Post([&] {
      drain();
      done.Lock();
      if (--running == 0) done.WakeAll();
      done.Unlock();
    });
  }
  drain();
  // Waits for these helpers only: the pool may be running other callers' tasks too.
  done.Lock();
  while (running != 0) done.Wait();
  done.Unlock();
}

void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& task) {
  const unsigned total = WorkerCount(threads);
  if (total <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  WorkerPool pool(static_cast<unsigned>(std::min<size_t>(total - 1, count - 1)));
  ParallelFor(pool, count, task);
}

}  // namespace korvalume::platform
