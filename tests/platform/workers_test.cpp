// The worker pool and the parallel loop: every task once, results visible after the wait, real
// concurrency, and the queue drained on destruction.
#include "platform/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/clock.h"

namespace korvalume::platform {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceForAnyThreadCount) {
  struct Case {
    size_t count;
    unsigned threads;
  };
  for (const Case c :
       {Case{0, 4}, Case{1, 4}, Case{7, 1}, Case{1000, 2}, Case{1000, 8}, Case{3, 16}, Case{500, 0}}) {
    // Plain counters: the wait must make every worker's writes visible to the caller.
    std::vector<int> runs(c.count, 0);
    ParallelFor(c.count, c.threads, [&](size_t i) { ++runs[i]; });
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i], 1) << c.count << " " << c.threads << " at " << i;
  }
}

TEST(ParallelFor, OneThreadRunsInOrderOnTheCaller) {
  std::vector<size_t> order;
  ParallelFor(50, 1, [&](size_t i) { order.push_back(i); });
  ASSERT_EQ(order.size(), 50u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

// Two tasks that each wait for the other finish only when they run at the same time.
TEST(WorkerPool, RunsTasksAtTheSameTime) {
  WorkerPool pool(2);
  ASSERT_EQ(pool.Threads(), 2u);
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  for (int i = 0; i < 2; ++i) {
    pool.Post([&] {
      ++arrived;
      const uint32_t start = TickCount();
      while (arrived.load() < 2 && TickCount() - start < 20000) SleepMs(0);
      if (arrived.load() == 2) ++met;
    });
  }
  pool.Wait();
  EXPECT_EQ(pool.Pending(), 0u);
  EXPECT_EQ(met.load(), 2);
}

TEST(WorkerPool, WaitCoversTasksPostedByTasksAndDestructionDrainsTheQueue) {
  std::vector<int> done(200, 0);
  {
    WorkerPool pool(3);
    for (size_t i = 0; i < 100; ++i) {
      pool.Post([&pool, &done, i] {
        done[i] = 1;
        pool.Post([&done, i] { done[100 + i] = 1; });
      });
    }
    pool.Wait();
    for (size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i], 1) << i;
    for (int& d : done) d = 0;
    for (size_t i = 0; i < done.size(); ++i) pool.Post([&done, i] { done[i] = 1; });
  }
  for (size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i], 1) << i;
}

// Results collected in posting order while later tasks still run, the first ones slowest.
TEST(WorkerPool, WaitUntilSeesEachFinish) {
  WorkerPool pool(4);
  constexpr size_t kTasks = 40;
  std::atomic<bool> done[kTasks] = {};
  size_t values[kTasks] = {};
  for (size_t i = 0; i < kTasks; ++i) {
    pool.Post([&, i] {
      if (i < 4) SleepMs(20);
      values[i] = i * i;
      done[i].store(true);
    });
  }
  for (size_t i = 0; i < kTasks; ++i) {
    pool.WaitUntil([&] { return done[i].load(); });
    EXPECT_EQ(values[i], i * i);
  }
}

TEST(WorkerPool, ParallelForOnASharedPoolKeepsToItsOwnIndices) {
  WorkerPool pool(4);
  std::atomic<int> other{0};
  pool.Post([&] { ++other; });
  std::vector<int> runs(300, 0);
  ParallelFor(pool, runs.size(), [&](size_t i) { ++runs[i]; });
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << i;
  pool.Wait();
  EXPECT_EQ(other.load(), 1);
}

}  // namespace
}  // namespace korvalume::platform
