#include "y/watermark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "z/closer.h"

namespace vallow::y {
namespace {

// A started watermark on its own closer. Stop() signals and waits; since the
// task drains what was queued before the signal, DoneUntil() is final then.
class WaterMarkFixture : public testing::Test {
 protected:
  WaterMarkFixture() : closer_(1), wm_("vallow.Test") { wm_.Init(&closer_); }
  void Stop() { closer_.SignalAndWait(); }

  z::Closer closer_;
  WaterMark wm_;
};

using WaterMarkTest = WaterMarkFixture;
using WaterMarkConcurrentTest = WaterMarkFixture;

TEST(WaterMarkSequenceTest, DoneUntilAfterSequence) {
  enum Kind { kBegin, kDone, kBeginMany, kDoneMany };
  struct Op {
    Kind kind;
    std::vector<uint64_t> idx;  // one element for kBegin / kDone
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    uint64_t done_until;
    uint64_t last_index;
  };
  const std::vector<Case> cases = {
      {"gap holds the mark", {{kBegin, {5}}, {kBegin, {6}}, {kDone, {6}}}, 0, 6},
      {"gap filled", {{kBegin, {5}}, {kBegin, {6}}, {kDone, {6}}, {kDone, {5}}}, 6, 6},
      {"done out of order",
       {{kBegin, {1}},
        {kBegin, {2}},
        {kBegin, {3}},
        {kBegin, {4}},
        {kBegin, {5}},
        {kDone, {5}},
        {kDone, {3}},
        {kDone, {1}},
        {kDone, {2}},
        {kDone, {4}}},
       5,
       5},
      {"many with a pending middle", {{kBeginMany, {1, 2, 3}}, {kDoneMany, {3, 1}}}, 1, 3},
      // Index 0 beside a list is not an index: a begin of 0 would hold the
      // mark at 0 for ever.
      {"many skips index 0", {{kBeginMany, {1, 2}}, {kDoneMany, {2, 1}}}, 2, 2},
      {"done without begin is popped", {{kDone, {1}}}, 1, 0},
      {"index 0 alone is real", {{kBegin, {0}}, {kBegin, {1}}, {kDone, {1}}}, 0, 1},
      {"index 0 alone done", {{kBegin, {0}}, {kBegin, {1}}, {kDone, {1}}, {kDone, {0}}}, 1, 1},
      {"begun twice, done once", {{kBegin, {1}}, {kBegin, {1}}, {kDone, {1}}}, 0, 1},
      {"begun twice, done twice", {{kBegin, {1}}, {kBegin, {1}}, {kDone, {1}}, {kDone, {1}}}, 1, 1},
  };
  for (const Case& c : cases) {
    z::Closer closer(1);
    WaterMark wm("vallow.Test");
    wm.Init(&closer);
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case kBegin:
          wm.Begin(op.idx[0]);
          break;
        case kDone:
          wm.Done(op.idx[0]);
          break;
        case kBeginMany:
          wm.BeginMany(op.idx);
          break;
        case kDoneMany:
          wm.DoneMany(op.idx);
          break;
      }
    }
    EXPECT_EQ(wm.LastIndex(), c.last_index) << c.name;
    closer.SignalAndWait();
    EXPECT_EQ(wm.DoneUntil(), c.done_until) << c.name;
  }
}

// Begin(5), Begin(6), Done(6): a wait for 6 returns only after Done(5).
TEST_F(WaterMarkConcurrentTest, WaitReturnsWhenGapFills) {
  std::atomic<bool> done5_sent{false};
  std::vector<std::thread> waiters;
  for (uint64_t target : {5, 6}) {
    waiters.emplace_back([&, target] {
      EXPECT_TRUE(wm_.WaitForMark(Context::Background(), target).ok());
      EXPECT_TRUE(done5_sent.load());
      EXPECT_GE(wm_.DoneUntil(), target);
    });
  }
  wm_.Begin(5);
  wm_.Begin(6);
  wm_.Done(6);
  EXPECT_LT(wm_.DoneUntil(), 5u);
  done5_sent.store(true);
  wm_.Done(5);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(wm_.DoneUntil(), 6u);
}

// A mark already reached returns at once, queuing nothing: it works even
// after the task is gone and with a context that is already cancelled.
TEST_F(WaterMarkTest, WaitForReachedMark) {
  wm_.Begin(1);
  wm_.Begin(2);
  wm_.Done(1);
  wm_.Done(2);
  ASSERT_TRUE(wm_.WaitForMark(nullptr, 2).ok());
  Stop();
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  for (uint64_t i : {0, 1, 2}) EXPECT_TRUE(wm_.WaitForMark(cancelled, i).ok()) << i;
}

TEST_F(WaterMarkTest, CancelledWait) {
  wm_.Begin(3);
  struct Case {
    const char* name;
    std::shared_ptr<Context> ctx;
    Status want;
  };
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  const std::vector<Case> cases = {
      {"cancelled", cancelled, ErrContextCanceled},
      {"deadline passed",
       Context::WithDeadline(Context::Background(), Context::Clock::now() - std::chrono::hours(1)),
       ErrContextDeadlineExceeded},
  };
  for (const Case& c : cases) {
    Status s = wm_.WaitForMark(c.ctx, 3);
    EXPECT_TRUE(s.Is(c.want)) << c.name << ": " << s;
  }
  // The abandoned waits stay registered; passing the mark wakes them
  // harmlessly, and a fresh wait still works.
  wm_.Done(3);
  EXPECT_TRUE(wm_.WaitForMark(nullptr, 3).ok());
  EXPECT_EQ(wm_.DoneUntil(), 3u);
}

TEST_F(WaterMarkConcurrentTest, CancelWhileWaiting) {
  wm_.Begin(1);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread waiter([&] { EXPECT_TRUE(wm_.WaitForMark(ctx, 1).Is(ErrContextCanceled)); });
  ctx->Cancel();
  waiter.join();
  EXPECT_EQ(wm_.DoneUntil(), 0u);
}

// A deadline that passes during the wait ends it, though nothing cancels
// the context explicitly.
TEST_F(WaterMarkConcurrentTest, DeadlineEndsWait) {
  wm_.Begin(1);
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto wait = std::async(std::launch::async, [&] { return wm_.WaitForMark(ctx, 1); });
  const bool returned = wait.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) wm_.Done(1);  // release the stuck waiter so the test can end
  EXPECT_TRUE(returned);
  EXPECT_TRUE(wait.get().Is(ErrContextDeadlineExceeded));
}

// Stopping the task wakes waits it can no longer satisfy, and later
// requests neither block (even past the queue's capacity) nor hang.
TEST_F(WaterMarkConcurrentTest, StopReleasesWaitersAndCallers) {
  wm_.Begin(1);
  std::thread waiter([&] { EXPECT_TRUE(wm_.WaitForMark(nullptr, 1).Is(ErrWaterMarkStopped)); });
  Stop();
  waiter.join();
  for (uint64_t i = 2; i < 300; i++) {
    wm_.Begin(i);
    wm_.Done(i);
  }
  EXPECT_TRUE(wm_.WaitForMark(nullptr, 5).Is(ErrWaterMarkStopped));
  EXPECT_EQ(wm_.DoneUntil(), 0u);
}

// Destroying a watermark before its closer signals ends the task and
// reports it done, so the owner's Wait returns.
TEST(WaterMarkLifetimeTest, DestroyBeforeSignal) {
  z::Closer closer(2);
  {
    WaterMark a("vallow.A"), b("vallow.B");
    a.Init(&closer);
    b.Init(&closer);
    a.Begin(1);
    a.Done(1);
  }
  // Waits for the closer, failing (instead of hanging) when the destroyed
  // watermarks did not report their tasks done. On failure the test itself
  // reports the missing tasks so that the waiter can be joined.
  std::promise<void> waited;
  std::future<void> f = waited.get_future();
  std::thread waiter([&] {
    closer.Wait();
    waited.set_value();
  });
  bool done = f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  for (int missing = 0;
       missing < 2 && f.wait_for(std::chrono::seconds(1)) != std::future_status::ready; ++missing) {
    closer.Done();
  }
  waiter.join();
  EXPECT_TRUE(done) << "destroyed watermarks left their tasks running";
}

TEST(WaterMarkLifetimeTest, NullCloser) {
  WaterMark wm("vallow.Test");
  wm.Init(nullptr);
  wm.BeginMany({1, 2, 3});
  wm.DoneMany({1, 2, 3});
  EXPECT_TRUE(wm.WaitForMark(nullptr, 3).ok());
}

TEST(WaterMarkDeathTest, IndexBelowDoneUntil) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        z::Closer closer(1);
        WaterMark wm("vallow.Test");
        wm.Init(&closer);
        wm.SetDoneUntil(10);
        wm.Begin(3);
        wm.WaitForMark(nullptr, 11).ok();
      },
      testing::ExitedWithCode(1), "Name: vallow.Test doneUntil: 10. Index: 3");
}

// The oracle's pattern: timestamps are handed out and begun under a lock,
// applied and done in any order by many threads; a reader that waited for
// t must find every timestamp at or below t applied.
TEST_F(WaterMarkConcurrentTest, MarkNeverPassesABegunIndex) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 200;
  constexpr uint64_t kTotal = kWriters * kPerWriter;
  std::mutex mu;
  uint64_t next = 1;  // guarded by mu
  std::vector<std::atomic<bool>> applied(kTotal + 1);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(w);
      for (int i = 0; i < kPerWriter; i++) {
        uint64_t ts;
        {
          std::lock_guard<std::mutex> l(mu);
          ts = next++;
          wm_.Begin(ts);
        }
        if (rng() % 2) std::this_thread::yield();
        applied[ts].store(true, std::memory_order_relaxed);
        wm_.Done(ts);
      }
    });
  }
  for (int r = 0; r < 4; r++) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(100 + r);
      for (int i = 0; i < 50; i++) {
        uint64_t t = 1 + rng() % kTotal;
        ASSERT_TRUE(wm_.WaitForMark(nullptr, t).ok());
        for (uint64_t j = 1; j <= t; j++) {
          ASSERT_TRUE(applied[j].load(std::memory_order_relaxed)) << j << " <= " << t;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(wm_.WaitForMark(nullptr, kTotal).ok());
  EXPECT_EQ(wm_.DoneUntil(), kTotal);
  EXPECT_EQ(wm_.LastIndex() <= kTotal, true);
}

// Many-index marks from several threads, interleaved with single ones.
TEST_F(WaterMarkConcurrentTest, ManyIndicesAtOnce) {
  constexpr int kThreads = 4;
  constexpr uint64_t kBatches = 50, kBatch = 5;
  std::mutex mu;
  uint64_t next = 1;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (uint64_t b = 0; b < kBatches; b++) {
        std::vector<uint64_t> idx;
        {
          std::lock_guard<std::mutex> l(mu);
          for (uint64_t k = 0; k < kBatch; k++) idx.push_back(next++);
          wm_.BeginMany(idx);
        }
        std::reverse(idx.begin(), idx.end());
        wm_.Done(idx.back());
        idx.pop_back();
        wm_.DoneMany(idx);
      }
    });
  }
  for (auto& t : threads) t.join();
  const uint64_t total = kThreads * kBatches * kBatch;
  EXPECT_TRUE(wm_.WaitForMark(nullptr, total).ok());
  Stop();
  EXPECT_EQ(wm_.DoneUntil(), total);
}

}  // namespace
}  // namespace vallow::y
