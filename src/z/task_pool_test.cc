#include "z/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vallow::z {
namespace {

// Counts, when destroyed, into `n`: a stand-in for what a task captures
// (a table builder whose destructor removes a partial file).
struct Capture {
  std::atomic<int>* n;
  ~Capture() { n->fetch_add(1, std::memory_order_relaxed); }
};

// Tasks that start tasks of their own (a split handing its tables to
// writers), on pools of every shape down to one that refuses almost
// everything, and with no pool: every task runs exactly once, and Wait
// returns only after each has ended and dropped what it captured.
TEST(TaskPoolTest, GroupWaitsForNestedTasksOnAnyPool) {
  struct Case {
    const char* name;
    int workers;  // 0: no pool
    size_t queue;
  };
  const std::vector<Case> cases = {
      {"no pool", 0, 0},
      {"one worker, one slot", 1, 1},
      {"few workers", 2, 2},
      {"room for all", 4, 1000},
  };
  constexpr int kOuter = 20, kInner = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TaskPool> pool;
    if (c.workers > 0) pool = std::make_unique<TaskPool>(c.workers, c.queue);
    std::atomic<int> ran{0}, dropped{0};
    {
      TaskGroup g(pool.get());
      for (int i = 0; i < kOuter; ++i) {
        g.Run([&g, &ran, &dropped] {
          for (int j = 0; j < kInner; ++j) {
            auto cap = std::shared_ptr<Capture>(new Capture{&dropped});
            g.Run([&ran, cap] {
              std::this_thread::yield();
              ran.fetch_add(1, std::memory_order_relaxed);
            });
          }
        });
      }
      g.Wait();
      EXPECT_EQ(ran.load(), kOuter * kInner);
      EXPECT_EQ(dropped.load(), kOuter * kInner);
    }
  }
}

// A busy pool with a full queue never makes Run wait: the task runs on the
// caller's thread. The same after Stop, which first runs what was queued.
TEST(TaskPoolTest, RefusedTasksRunOnTheCaller) {
  TaskPool pool(1, 1);
  Mutex mu;
  CondVar cv;
  bool release = false;
  std::atomic<bool> started{false};
  TaskGroup g(&pool);
  g.Run([&] {
    started.store(true);
    MutexLock l(&mu);
    while (!release) cv.Wait(&mu);
  });
  while (!started.load()) std::this_thread::yield();
  std::atomic<int> queuedRan{0};
  g.Run([&] { queuedRan.fetch_add(1); });  // takes the one slot

  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  g.Run([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(queuedRan.load(), 0);

  {
    MutexLock l(&mu);
    release = true;
  }
  cv.SignalAll();
  pool.Stop();
  EXPECT_EQ(queuedRan.load(), 1);  // queued before Stop: still run
  ranOn = std::thread::id();
  g.Run([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, caller);
  g.Wait();
  pool.Stop();  // idempotent
}

// Groups of several jobs share one pool at once; each waits for its own
// tasks only.
TEST(TaskPoolTest, GroupsShareAPool) {
  TaskPool pool(3, 4);
  constexpr int kJobs = 4, kTasks = 50;
  std::vector<std::thread> jobs;
  std::vector<int> counts(kJobs, 0);
  for (int j = 0; j < kJobs; ++j) {
    jobs.emplace_back([&pool, &counts, j] {
      std::atomic<int> n{0};
      {
        TaskGroup g(&pool);
        for (int i = 0; i < kTasks; ++i) g.Run([&n] { n.fetch_add(1); });
      }  // the destructor waits
      counts[j] = n.load();
    });
  }
  for (auto& t : jobs) t.join();
  for (int j = 0; j < kJobs; ++j) EXPECT_EQ(counts[j], kTasks) << j;
}

}  // namespace
}  // namespace vallow::z
