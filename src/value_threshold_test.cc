/*
 * Checks the histogram bounds, how the threshold moves and resets, and concurrent use. The task
 * works asynchronously, so tests call Flush() after update() before they expect a particular
 * threshold.
 */
#include "value_threshold.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace vallow {
namespace {

TEST(VlogThresholdTest, Bounds) {
  struct Case {
    double mn, mx;
    std::vector<double> want;
  };
  // In the last case the size is 1.5, which truncates to one bound, and a single bound takes the
  // minimum, not the maximum.
  const std::vector<Case> cases = {
      {1 << 20, 1 << 20, {1 << 20}},  // defaults: one bound, never moves
      {100, 103, {100, 100.75, 101.5, 103}},
      {10, 10.5, {10}},
  };
  for (const Case& c : cases) EXPECT_EQ(VlogThreshold::Bounds(c.mn, c.mx), c.want);
  // The span is far wider than 1024, so the cap sets the number of bounds.
  auto wide = VlogThreshold::Bounds(1000, 1 << 20);
  ASSERT_EQ(wide.size(), 1024u);
  EXPECT_EQ(wide.front(), 1000);
  EXPECT_EQ(wide.back(), 1 << 20);
  EXPECT_TRUE(std::is_sorted(wide.begin(), wide.end()));
}

TEST(VlogThresholdTest, FollowsPercentileWithinBounds) {
  std::vector<std::string> logs;
  std::mutex mu;
  // The callback runs on the task's thread, hence the mutex. `logs` and `mu` are declared before
  // `t`, so they outlive the join in its destructor.
  VlogThreshold t(100, 1100, 0.5, [&](const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    logs.push_back(s);
  });
  t.Start();
  EXPECT_EQ(t.valueThreshold(), 100);
  t.update({10, 20, 30});  // below the minimum: stays at the first bound
  t.Flush();
  EXPECT_EQ(t.valueThreshold(), 100);
  // Seven of the ten lengths so far exceed 1100, so the median lies beyond the last bound.
  t.update({5000, 5000, 5000, 5000, 5000, 5000, 5000});  // overflow: the maximum
  t.Flush();
  EXPECT_EQ(t.valueThreshold(), 1100);
  {
    std::lock_guard<std::mutex> l(mu);
    // The first list left the threshold at 100, and an unchanged value is not logged.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "updating value of threshold to: 1100");
  }
  // Clear: the option's value at once, the histogram forgotten after the
  // lists queued before it.
  t.Clear(100);
  EXPECT_EQ(t.valueThreshold(), 100);
  t.update({500, 500});  // r = 1: the bucket holding 500
  t.Flush();
  // Bounds are just under 1 apart here, so the one above 500 is below 503. Had the old lengths
  // been kept, 7 of 12 would be 5000 and the median would still give 1100.
  EXPECT_GE(t.valueThreshold(), 500);
  EXPECT_LT(t.valueThreshold(), 503);
  t.close();
  t.update({1});  // after close: ignored, no hang
  t.Flush();
}

TEST(VlogThresholdTest, ZeroPercentileNeverMoves) {
  VlogThreshold t(100, 1100, 0.0);
  t.Start();
  // With percentile 0, update() returns before queueing, so the task sees only the barrier from
  // Flush().
  for (int i = 0; i < 10; ++i) t.update({5000, 7, 900});
  t.Flush();
  EXPECT_EQ(t.valueThreshold(), 100);
}

TEST(VlogThresholdConcurrentTest, WritersAndReaders) {
  VlogThreshold t(64, 4096, 0.9);
  t.Start();
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&t, w] {
      for (int i = 0; i < 500; ++i) {
        // Lengths run from 0 to 3496, so some fall below the lower limit of 64.
        t.update({static_cast<int64_t>((i * 7 + w) % 5000)});
        int64_t v = t.valueThreshold();
        EXPECT_GE(v, 64);
        EXPECT_LE(v, 4096);
        // One reset midway mixes with lists from the other writers; the limits must hold in
        // whatever order they arrive.
        if (i == 250 && w == 0) t.Clear(64);
      }
    });
  }
  for (auto& th : threads) th.join();
  t.Flush();
  t.close();
}

}  // namespace
}  // namespace vallow
