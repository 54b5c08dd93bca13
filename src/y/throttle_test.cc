#include "y/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vallow::y {
namespace {

// Calls Do until it admits a unit; returns how many errors it collected on
// the way. Each error return consumes one queued error, so this ends.
int AdmitOne(Throttle& t) {
  int errors = 0;
  while (!t.Do().ok()) errors++;
  return errors;
}

TEST(ThrottleTest, FinishWithoutErrors) {
  Throttle t(3);
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(t.Do().ok());
    t.Done(Status());
  }
  EXPECT_TRUE(t.Finish().ok());
  EXPECT_TRUE(t.Finish().ok());
}

// Limit 2 with one failed unit: the error is collected exactly once, either
// by a Do (then Finish reports nothing) or by Finish.
TEST(ThrottleTest, ErrorIsCollectedOnce) {
  const Status boom = Status::Internal("boom");
  bool seen_by_do = false, seen_by_finish = false;
  // Repeat so that both outcomes of Do's random choice are exercised.
  for (int round = 0; round < 64 && !(seen_by_do && seen_by_finish); round++) {
    Throttle t(2);
    ASSERT_TRUE(t.Do().ok());
    ASSERT_TRUE(t.Do().ok());
    t.Done(boom);  // frees a slot and queues the error: both are ready now
    Status s = t.Do();
    if (!s.ok()) {
      EXPECT_EQ(s, boom);
      seen_by_do = true;
      t.Done(Status());  // the second unit
      EXPECT_TRUE(t.Finish().ok());
    } else {
      seen_by_finish = true;
      t.Done(Status());
      t.Done(Status());
      EXPECT_EQ(t.Finish(), boom);
    }
  }
  EXPECT_TRUE(seen_by_do);
  EXPECT_TRUE(seen_by_finish);
}

TEST(ThrottleTest, FinishReturnsFirstQueuedErrorTwice) {
  Throttle t(3);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(t.Do().ok());
  t.Done(Status::Internal("first"));
  t.Done(Status());
  t.Done(Status::Internal("second"));
  EXPECT_EQ(t.Finish().message(), "first");
  EXPECT_EQ(t.Finish().message(), "first");
}

TEST(ThrottleTest, Misuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Throttle t(2);
        t.Done(Status());
      },
      testing::ExitedWithCode(1), "Throttle Do Done mismatch");
  EXPECT_EXIT(
      {
        Throttle t(2);
        (void)t.Finish();
        (void)t.Do();
      },
      testing::ExitedWithCode(1), "Throttle Do after Finish");
}

// A third Do on a limit of 2 returns only after a unit called Done.
TEST(ThrottleConcurrentTest, DoBlocksAtLimit) {
  Throttle t(2);
  ASSERT_TRUE(t.Do().ok());
  ASSERT_TRUE(t.Do().ok());
  std::atomic<bool> released{false};
  std::thread third([&] {
    EXPECT_TRUE(t.Do().ok());
    EXPECT_TRUE(released.load());
    t.Done(Status());
  });
  released.store(true);
  t.Done(Status());
  third.join();
  t.Done(Status());
  EXPECT_TRUE(t.Finish().ok());
}

// Finish waits for every unit still running.
TEST(ThrottleConcurrentTest, FinishWaitsForUnits) {
  constexpr int kUnits = 8;
  Throttle t(kUnits);
  std::atomic<int> ended{0};
  std::vector<std::thread> units;
  for (int i = 0; i < kUnits; i++) {
    ASSERT_TRUE(t.Do().ok());
    units.emplace_back([&] {
      ended.fetch_add(1);
      t.Done(Status());
    });
  }
  EXPECT_TRUE(t.Finish().ok());
  EXPECT_EQ(ended.load(), kUnits);
  for (auto& u : units) u.join();
}

// Units that fail while the error queue is full and nobody calls Do any
// more must not hold Finish up: it needs only the first error.
TEST(ThrottleConcurrentTest, FinishWithFullErrorQueue) {
  Throttle t(1);
  const Status first = Status::Internal("first");
  bool reached = false;
  for (int round = 0; round < 64 && !reached; round++) {
    AdmitOne(t);    // the error queue is empty here, so this admits at once
    t.Done(first);  // queue full (capacity 1), slot free
    // Take the slot without collecting the error (Do may pick the error).
    reached = t.Do().ok();
  }
  ASSERT_TRUE(reached);
  std::thread unit([&] { t.Done(Status::Internal("second")); });
  EXPECT_EQ(t.Finish(), first);
  unit.join();
}

// Many units on worker threads: never more than the limit run at once, and
// failures surface through Do or Finish.
TEST(ThrottleConcurrentTest, LimitHoldsUnderLoad) {
  constexpr int kLimit = 4;
  constexpr int kUnits = 400;
  struct Case {
    int fail_every;  // 0: no unit fails
  };
  for (const Case c : {Case{0}, Case{7}}) {
    Throttle t(kLimit);
    std::atomic<int> running{0}, max_running{0};
    std::vector<std::thread> units;
    int errors_from_do = 0;
    for (int i = 1; i <= kUnits; i++) {
      Status s = t.Do();
      if (!s.ok()) {
        errors_from_do++;
        continue;
      }
      units.emplace_back([&, i] {
        int now = running.fetch_add(1) + 1;
        int prev = max_running.load();
        while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
        }
        running.fetch_sub(1);
        bool fail = c.fail_every != 0 && i % c.fail_every == 0;
        t.Done(fail ? Status::Internal("unit " + std::to_string(i)) : Status());
      });
    }
    Status fin = t.Finish();
    for (auto& u : units) u.join();
    EXPECT_LE(max_running.load(), kLimit);
    if (c.fail_every == 0) {
      EXPECT_EQ(errors_from_do, 0);
      EXPECT_TRUE(fin.ok());
    } else {
      EXPECT_GT(errors_from_do + (fin.ok() ? 0 : 1), 0);
    }
  }
}

}  // namespace
}  // namespace vallow::y
