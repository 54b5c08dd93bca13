#include "cache/sketch.h"

#include <gtest/gtest.h>

#include "cache/policy.h"

namespace vallow::cache {
namespace {

TEST(CmSketchTest, WidthRoundsUpToPowerOfTwo) {
  EXPECT_EQ(CmSketch(1).width(), 1u);
  EXPECT_EQ(CmSketch(5).width(), 8u);
  EXPECT_EQ(CmSketch(1024).width(), 1024u);
}

TEST(CmSketchTest, SaturatesAtFifteenAndHalves) {
  CmSketch s(64);
  for (int i = 0; i < 20; i++) s.Increment(1);
  s.Increment(2);
  EXPECT_EQ(s.Estimate(1), 15);
  EXPECT_EQ(s.Estimate(2), 1);
  EXPECT_EQ(s.Estimate(3), 0);
  s.Reset();
  EXPECT_EQ(s.Estimate(1), 7);
  EXPECT_EQ(s.Estimate(2), 0);
  s.Increment(2);
  s.Clear();
  EXPECT_EQ(s.Estimate(1), 0);
  EXPECT_EQ(s.Estimate(2), 0);
}

TEST(CmSketchTest, EvenAndOddCountersShareBytesIndependently) {
  // Hashes 0..7 differ in their low bits, so each has its own counter in
  // every row: neighbours in one byte must not disturb each other.
  CmSketch s(8, /*seed=*/42);
  for (uint64_t h = 0; h < 8; h++) {
    for (uint64_t i = 0; i <= h; i++) s.Increment(h);
  }
  for (uint64_t h = 0; h < 8; h++) EXPECT_EQ(s.Estimate(h), static_cast<int64_t>(h + 1)) << h;
}

TEST(CmSketchDeathTest, ZeroCountersIsFatal) {
  EXPECT_EXIT(CmSketch(0), testing::ExitedWithCode(1), "cmSketch: bad numCounters");
}

TEST(TinyLFUTest, DoorkeeperThenSketch) {
  TinyLFU t(64);
  t.Increment(1);
  EXPECT_EQ(t.Estimate(1), 1);  // doorkeeper only
  t.Increment(1);
  t.Increment(1);
  EXPECT_EQ(t.Estimate(1), 3);  // doorkeeper 1 + sketch 2
  EXPECT_EQ(t.Estimate(2), 0);
}

TEST(TinyLFUTest, AgesEveryNumCounterIncrements) {
  constexpr int64_t kN = 64;
  TinyLFU t(kN);
  int64_t incrs = 0;
  // Keys 1, 2 and 3 differ in their low bits: they never share counters.
  for (int i = 0; i < 16; i++, incrs++) t.Increment(1);  // sketch 15
  for (int i = 0; i < 2; i++, incrs++) t.Increment(2);   // sketch 1
  ASSERT_EQ(t.Estimate(1), 16);
  ASSERT_EQ(t.Estimate(2), 2);
  while (incrs < kN - 1) {
    t.Increment(3);
    incrs++;
  }
  EXPECT_EQ(t.Estimate(1), 16);  // not yet aged
  t.Increment(3);                // the kN-th increment
  EXPECT_EQ(t.Estimate(1), 7);   // doorkeeper emptied, 15 halved
  EXPECT_EQ(t.Estimate(2), 0);   // 1 halved
}

}  // namespace
}  // namespace vallow::cache
