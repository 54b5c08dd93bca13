/*
 * Checks the sizes New derives from its two parameter forms, then adding, looking up and clearing
 * on one filter.
 */
#include "z/bbloom.h"

#include <gtest/gtest.h>

namespace vallow::z {
namespace {

TEST(BloomTest, Sizing) {
  struct Case {
    double n, p;
    uint64_t bits, locs;
  } cases[] = {
      {1000, 0.01, 16384, 7},  // m = 9585 rounds up to 2^14
      {10, 0.01, 512, 7},      // at least 512 bits
      {1000, 3, 1024, 3},      // p >= 1: m = n, k = p
  };
  for (const Case& c : cases) {
    Bloom b = Bloom::New(c.n, c.p);
    EXPECT_EQ(b.num_bits(), c.bits) << c.n << " " << c.p;
    EXPECT_EQ(b.num_words(), c.bits / 64);
    EXPECT_EQ(b.set_locs(), c.locs);
    EXPECT_EQ(b.TotalSize(), c.bits / 8 + 40);
  }
}

TEST(BloomTest, AddHasClear) {
  Bloom b = Bloom::New(1000, 0.01);
  EXPECT_FALSE(b.Has(42));
  EXPECT_TRUE(b.AddIfNotHas(42));
  EXPECT_FALSE(b.AddIfNotHas(42));
  EXPECT_TRUE(b.Has(42));
  // The counter rises once per location: one successful add gives 7, and the refused repeat adds
  // nothing.
  EXPECT_EQ(b.elem_num(), 7u);
  int false_pos = 0;
  // Multiplying by a large odd constant spreads small integers over all 64 bits, which matters
  // because locations come from the hash's top and bottom bits.
  for (uint64_t h = 1; h <= 1000; h++) b.Add(h * 0x9E3779B97F4A7C15ull);
  for (uint64_t h = 1; h <= 10000; h++) false_pos += b.Has(h * 0xC2B2AE3D27D4EB4Full + 7);
  EXPECT_LT(false_pos, 300);  // about 1% expected
  b.Clear();
  EXPECT_FALSE(b.Has(42));
  b.Set(5);
  EXPECT_TRUE(b.IsSet(5));
  EXPECT_FALSE(b.IsSet(6));
  b.Size(128);
  EXPECT_EQ(b.num_words(), 2u);
}

}  // namespace
}  // namespace vallow::z
