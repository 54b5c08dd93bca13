#include "z/closer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace vallow::z {
namespace {

TEST(CloserTest, SignalIsIdempotentAndSticks) {
  Closer c(0);
  EXPECT_FALSE(c.HasBeenClosed()->Done());
  EXPECT_TRUE(c.Ctx()->Err().ok());
  c.Signal();
  c.Signal();
  EXPECT_TRUE(c.HasBeenClosed()->Done());
  EXPECT_TRUE(c.Ctx()->Err().Is(ErrContextCanceled));
  c.Wait();  // count 0: returns at once
}

TEST(CloserTest, MissingCloser) {
  const Closer* none = nullptr;
  EXPECT_FALSE(Closer::HasBeenClosed(none)->Done());
  EXPECT_FALSE(Closer::Ctx(none)->Done());
  Closer::Done(nullptr);  // harmless
  // Signalling a real closer does not touch the process-wide signals.
  Closer c(0);
  c.Signal();
  EXPECT_FALSE(Closer::HasBeenClosed(none)->Done());
  EXPECT_FALSE(Closer::Ctx(none)->Done());
  EXPECT_EQ(Closer::HasBeenClosed(&c), c.HasBeenClosed());
}

TEST(CloserTest, NegativeCountIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Closer c(0);
        c.Done();
      },
      testing::ExitedWithCode(1), "negative running count");
}

// Tasks that wait on the stop signal end only after SignalAndWait, and all
// of them have reported done (and been joined) when it returns.
TEST(CloserConcurrentTest, SignalAndWaitStopsEveryTask) {
  constexpr int kTasks = 16;
  auto c = NewCloser(kTasks);
  std::atomic<int> ended{0};
  for (int i = 0; i < kTasks; i++) {
    c->Spawn([&c, &ended] {
      c->HasBeenClosed()->Wait();
      ended.fetch_add(1, std::memory_order_relaxed);
      c->Done();
    });
  }
  EXPECT_EQ(ended.load(), 0);
  c->SignalAndWait();
  EXPECT_EQ(ended.load(), kTasks);
}

// Wait without a signal waits for tasks that end by themselves; counts
// added with AddRunning from several threads are all awaited.
TEST(CloserConcurrentTest, WaitForSelfEndingTasks) {
  constexpr int kSpawners = 4;
  constexpr int kPerSpawner = 25;
  Closer c(0);
  std::atomic<int> work{0};
  std::vector<std::thread> spawners;
  // Keeps the count above 0 until every spawner has counted its tasks.
  c.AddRunning(1);
  for (int s = 0; s < kSpawners; s++) {
    spawners.emplace_back([&] {
      for (int i = 0; i < kPerSpawner; i++) {
        c.AddRunning(1);
        c.Spawn([&] {
          work.fetch_add(1, std::memory_order_relaxed);
          c.Done();
        });
      }
    });
  }
  for (auto& t : spawners) t.join();
  c.Done();
  c.Wait();
  EXPECT_EQ(work.load(), kSpawners * kPerSpawner);
  EXPECT_FALSE(c.HasBeenClosed()->Done());
}

// A task that waits for whichever comes first, a queued item or the stop
// signal, without polling: the stop hook closes the queue it sleeps on.
TEST(CloserConcurrentTest, StopWakesTaskBlockedOnQueue) {
  Closer c(1);
  Chan<int> ch(4);
  const uint64_t hook = c.HasBeenClosed()->OnDone([&ch] { ch.Close(); });
  std::atomic<int> sum{0};
  c.Spawn([&] {
    while (std::optional<int> v = ch.Recv()) sum.fetch_add(*v, std::memory_order_relaxed);
    c.Done();
  });
  for (int i = 1; i <= 10; i++) ch.Send(i);
  c.SignalAndWait();
  c.HasBeenClosed()->RemoveOnDone(hook);
  EXPECT_EQ(sum.load(), 55);
}

// Several threads Wait and Signal at once; every Wait returns once the
// tasks are done.
TEST(CloserConcurrentTest, ManyWaiters) {
  constexpr int kTasks = 8;
  Closer c(kTasks);
  for (int i = 0; i < kTasks; i++) {
    c.Spawn([&c] {
      c.HasBeenClosed()->Wait();
      c.Done();
    });
  }
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; i++) waiters.emplace_back([&c] { c.SignalAndWait(); });
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(c.HasBeenClosed()->Done());
}

// The destructor stops and joins tasks that the owner never stopped.
TEST(CloserConcurrentTest, DestructorStopsTasks) {
  std::atomic<bool> ended{false};
  {
    Closer c(1);
    c.Spawn([&] {
      c.HasBeenClosed()->Wait();
      ended.store(true);
      c.Done();
    });
  }
  EXPECT_TRUE(ended.load());
}

// A task that has reported done may wait for its siblings on its own
// Closer, even while the owner's Wait is already joining that very task.
TEST(CloserConcurrentTest, TaskWaitsOnItsOwnCloserWhileOwnerJoins) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(10);  // a deadlock ends the child with SIGALRM instead of hanging
        Closer c(1);
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        c.Spawn([&c, open] {
          c.Done();
          open.wait();
          c.Wait();
        });
        std::thread owner([&c] { c.Wait(); });
        // Let the owner reach the join of the task before the task waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.set_value();
        owner.join();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vallow::z
