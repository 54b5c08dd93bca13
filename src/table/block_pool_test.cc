#include "table/block_pool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/mutex.h"

namespace vallow::table {
namespace {

// The queue's bound turns tasks away rather than block the caller, a stop
// still runs every task already queued (their builders wait for them), and
// a stopped pool refuses work, leaving it to the caller.
TEST(BlockPoolTest, BoundedQueueAndStop) {
  BlockPool pool(1, 2);
  Mutex mu;
  CondVar cv;
  bool release = false;
  bool started = false;
  std::atomic<int> ran{0};
  BlockPool::Task block = [&](std::string*) {
    MutexLock l(&mu);
    started = true;
    cv.SignalAll();
    while (!release) cv.Wait(&mu);
    ran.fetch_add(1);
  };
  ASSERT_TRUE(pool.TrySubmit(block));
  {
    MutexLock l(&mu);
    while (!started) cv.Wait(&mu);  // the only worker is busy now
  }
  // Two wait in the queue; a third is refused and stays the caller's.
  BlockPool::Task count = [&](std::string* scratch) {
    EXPECT_NE(scratch, nullptr);
    ran.fetch_add(1);
  };
  for (int i = 0; i < 2; ++i) {
    BlockPool::Task t = count;
    EXPECT_TRUE(pool.TrySubmit(t));
  }
  BlockPool::Task refused = count;
  EXPECT_FALSE(pool.TrySubmit(refused));
  EXPECT_TRUE(static_cast<bool>(refused));
  {
    MutexLock l(&mu);
    release = true;
    cv.SignalAll();
  }
  pool.Stop();
  EXPECT_EQ(ran.load(), 3);
  BlockPool::Task late = count;
  EXPECT_FALSE(pool.TrySubmit(late));
  pool.Stop();  // idempotent
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace vallow::table
