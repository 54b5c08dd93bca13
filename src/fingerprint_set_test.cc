#include "fingerprint_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace vallow {
namespace {

// Agrees with std::set through growth, repeats, the zero fingerprint and
// values that share their low or high bits; a moved-from set is empty.
TEST(FingerprintSetTest, AgreesWithStdSet) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> values = {0, 1, 1ull << 32, 1ull << 63, ~0ull};
  for (uint64_t i = 0; i < 3000; i++) {
    values.push_back(rng());
    values.push_back(i << 40);  // low bits all zero
    values.push_back(i);        // high bits all zero
  }
  FingerprintSet fs;
  std::set<uint64_t> want;
  for (size_t i = 0; i < values.size(); i++) {
    // Every value twice, the second time much later.
    for (uint64_t v : {values[i], values[i / 2]}) {
      fs.insert(v);
      want.insert(v);
    }
    ASSERT_EQ(fs.size(), want.size());
  }
  for (uint64_t v : values) EXPECT_EQ(fs.count(v), 1u) << v;
  for (int i = 0; i < 1000; i++) {
    const uint64_t v = rng();
    EXPECT_EQ(fs.count(v), want.count(v)) << v;
  }

  FingerprintSet moved = std::move(fs);
  EXPECT_EQ(moved.size(), want.size());
  EXPECT_TRUE(fs.empty());  // NOLINT(bugprone-use-after-move): documented
  EXPECT_EQ(fs.count(0), 0u);
  EXPECT_EQ(fs.count(values[5]), 0u);
  fs.reserve(10);
  fs.insert(0);
  EXPECT_EQ(fs.count(0), 1u);
  EXPECT_EQ(fs.size(), 1u);
}

}  // namespace
}  // namespace vallow
