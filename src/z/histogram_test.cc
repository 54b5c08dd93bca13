/*
 * Pins down the histogram's bucket edges, percentile answers and report text, and the size
 * formatting the report uses. Small hand-made value sets keep each expected number traceable by
 * hand.
 */
#include "z/histogram.h"

#include <gtest/gtest.h>

namespace vallow::z {
namespace {

TEST(HistogramDataTest, PercentileFollowsBuckets) {
  struct Case {
    std::vector<int64_t> values;
    double p;
    double want;
  };
  const std::vector<Case> cases = {
      {{}, 0.5, 100},                    // empty: first bound
      {{50, 150, 250, 350}, 0.5, 200},   // r=2: bucket 0 leaves 1, bucket 1 leaves 0
      {{50, 150, 250, 350}, 0.99, 300},  // r=3
      {{50, 150, 250, 350}, 0, 100},     // r=0: the first bucket is enough
      {{400}, 1.0, 300},                 // overflow bucket gives the last bound
      {{100}, 1.0, 200},                 // a value equal to a bound is above it
      {{99}, 1.0, 100},
  };
  for (const Case& c : cases) {
    // A fresh histogram for each row keeps counts from carrying over.
    HistogramData h({100, 200, 300});
    for (int64_t v : c.values) h.Update(v);
    EXPECT_EQ(h.Percentile(c.p), c.want) << "p=" << c.p << " n=" << c.values.size();
  }
}

TEST(HistogramDataTest, UpdateTracksStatsAndClearResets) {
  HistogramData h({10.7, 20});  // bounds compare truncated: 10
  // 10 lands in the second bucket because 10 < 10 is false; compared with 10.7 it would land in
  // the first.
  h.Update(10);
  h.Update(5);
  h.Update(25);
  EXPECT_EQ(h.Count, 3);
  EXPECT_EQ(h.Min, 5);
  EXPECT_EQ(h.Max, 25);
  EXPECT_EQ(h.Sum, 40);
  EXPECT_EQ(h.CountPerBucket, (std::vector<int64_t>{1, 1, 1}));
  h.Clear();
  EXPECT_EQ(h.Count, 0);
  EXPECT_EQ(h.Sum, 0);
  EXPECT_EQ(h.Max, 0);
  EXPECT_EQ(h.Min, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(h.CountPerBucket, (std::vector<int64_t>{0, 0, 0}));
}

TEST(HistogramDataTest, String) {
  HistogramData h({100, 2048});
  h.Update(50);
  h.Update(150);
  h.Update(150);
  h.Update(5000);
  // The ranks for the three percentiles are 2, 3 and 3 (3.6 truncated). The first bucket holds one
  // value and the second two, so all three end in the second, whose bound is 2048.
  EXPECT_EQ(h.String(),
            " -- Histogram: \n"
            "Min value: 50 \n"
            "Max value: 5000 \n"
            "Count: 4 \n"
            "50p: 2048.00 \n"
            "75p: 2048.00 \n"
            "90p: 2048.00 \n"
            "[0, 100) 1 25.00% 25.00%\n"
            "[100, 2048) 2 50.00% 75.00%\n"
            "[2.0 KiB, infinity) 1 25.00% 100.00%\n"
            " --\n");
}

TEST(IBytesTest, Units) {
  EXPECT_EQ(IBytes(0), "0 B");
  EXPECT_EQ(IBytes(1023), "1023 B");
  EXPECT_EQ(IBytes(1024), "1.0 KiB");
  EXPECT_EQ(IBytes(1536), "1.5 KiB");
  // Two divisions by 1024 give 16, which is not below 10 and so prints without a decimal.
  EXPECT_EQ(IBytes(16 << 20), "16 MiB");
}

}  // namespace
}  // namespace vallow::z
