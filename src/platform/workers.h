// Worker threads for heavy work (hashing, compression) that one thread hands off and collects.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace korvalume::platform {

/// How many threads the machine runs at once; at least 1.
unsigned HardwareThreads();

/// A worker count asked for: 0 stands for HardwareThreads(), anything else is taken as given.
unsigned WorkerCount(unsigned asked);

/// A fixed set of threads that run posted tasks. The contract its users rely on:
/// - Tasks start in the order they were posted, each on one worker, and may finish in any
///   order. A caller that needs results in a fixed order gives each task a slot of its own and
///   reads the slots in that order once the task is known to be finished.
/// - Everything a task wrote is visible to a thread that then saw Pending() reach 0 or
///   returned from Wait(); no other ordering between tasks and the poster is promised.
/// - A task must not throw (an escaping exception ends the process) and must not call Wait() of
///   its own pool. It may call Post() of its own pool.
/// - Post, Pending and Wait may be called from any thread; they take a short lock only, so a
///   caller that must stay responsive (the tick) polls Pending() instead of waiting.
/// - When the system refuses to start a worker, the pool works with the ones it got; with none
///   at all, Post runs the task on the caller before it returns.
/// - The destructor lets the queued tasks run to the end, then joins every worker.
class WorkerPool {
 public:
  /// Starts WorkerCount(threads) workers.
  explicit WorkerPool(unsigned threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// The workers that run; 0 when none could be started.
  unsigned Threads() const;

  /// Queues the task.
  void Post(std::function<void()> task);

  /// Tasks posted and not yet finished.
  size_t Pending() const;

  /// Returns once every task posted so far has finished.
  void Wait();

  /// Returns once `ready()` holds. It is checked now and after each task finishes, with the
  /// pool's lock held, so it must be cheap and turn true only through a task of this pool (a
  /// flag the task sets): then no finish goes unseen. For collecting results in a fixed order
  /// while later tasks still run.
  void WaitUntil(const std::function<bool()>& ready);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

/// Runs task(i) once for every i in [0, count), on the pool's workers and the caller, and
/// returns once all have run. The indices are handed out in rising order; with a pool of no
/// workers, or count 1, they all run on the caller in order.
void ParallelFor(WorkerPool& pool, size_t count, const std::function<void(size_t)>& task);

/// ParallelFor on WorkerCount(threads) threads, the caller's among them: with 1 every index runs
/// on the caller in order and no thread is started.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& task);

}  // namespace korvalume::platform
