#include "cache/flat_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace vallow::cache {
namespace {

// Random inserts and erases against std::map, over key sets that make long
// probe runs: keys equal modulo a shard count (as one shard of the store
// sees them), a dense range with 0, spread keys, and a few keys in a table
// small enough that probe runs wrap around its end. Erase's backward shift
// is where a wrong move would make a present key unreachable.
TEST(FlatMapTest, MatchesAMapUnderInsertsAndErases) {
  struct Case {
    const char* name;
    uint64_t mul, add;  // key i is i * mul + add
    uint64_t n;         // keys 0..n-1; few keys keep the table small, so runs wrap
    uint64_t key(uint64_t i) const { return i * mul + add; }
  };
  const Case cases[] = {
      {"same low bits", 256, 7, 600},
      {"dense from 0", 1, 0, 600},
      {"spread", 0xD6E8FEB86659FD93ull, 0, 600},
      {"few keys", 256, 3, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(42);
    FlatMap<uint64_t> m;
    std::map<uint64_t, uint64_t> want;
    for (int step = 0; step < 20000; step++) {
      const uint64_t k = c.key(rng() % c.n);
      if (rng() % 3 == 0) {
        uint64_t got = 0;
        const bool had = want.erase(k) > 0;
        ASSERT_EQ(m.Erase(k, &got), had) << k;
        if (had) {
          EXPECT_EQ(got, k + 1);
        }
      } else if (want.count(k) == 0) {
        m.Insert(k, k + 1);
        want[k] = k + 1;
      }
      ASSERT_EQ(m.size(), want.size());
    }
    for (uint64_t i = 0; i < c.n; i++) {
      const uint64_t k = c.key(i);
      const uint64_t* v = m.Find(k);
      ASSERT_EQ(v != nullptr, want.count(k) == 1) << k;
      if (v != nullptr) {
        EXPECT_EQ(*v, k + 1);
      }
    }
    size_t seen = 0;
    m.ForEach([&](uint64_t k, uint64_t& v) {
      EXPECT_EQ(want.at(k), v);
      seen++;
    });
    EXPECT_EQ(seen, want.size());
  }
}

// The store's values own blocks: an erased value must be released at once,
// not kept alive in the freed slot.
TEST(FlatMapTest, EraseReleasesTheValue) {
  FlatMap<std::shared_ptr<int>> m;
  auto v = std::make_shared<int>(1);
  m.Insert(5, v);
  m.Insert(5 + 256, std::make_shared<int>(2));
  EXPECT_EQ(v.use_count(), 2);
  EXPECT_TRUE(m.Erase(5));
  EXPECT_EQ(v.use_count(), 1);
  EXPECT_FALSE(m.Erase(5));
  ASSERT_NE(m.Find(5 + 256), nullptr);
  EXPECT_EQ(**m.Find(5 + 256), 2);
}

}  // namespace
}  // namespace vallow::cache
