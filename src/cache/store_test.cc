/*
 * Checks ShardedMap and the expiration buckets beneath it against a FakeClock that the tests set
 * by hand, so each expiry falls at a known moment. Many checks look at the value handed back as
 * well as the one that stays, since a value leaving the store must reach the caller. The sweep
 * tests pass a DefaultPolicy next to the store because Cleanup removes keys from both, and they
 * fill the two separately.
 */
#include "cache/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "base/fake_clock_testutil.h"
#include "cache/ttl.h"

namespace vallow::cache {
namespace {

// The cost stays 0, and the default expiration is the zero time, which means the entry never
// expires.
Item<int> MakeItem(uint64_t key, uint64_t conflict, int value, TimePoint exp = {}) {
  Item<int> it;
  it.key = key;
  it.conflict = conflict;
  it.value = value;
  it.expiration = exp;
  return it;
}

TEST(StoreTest, ConflictHashesKeepCollidingKeysApart) {
  FakeClock fc(100);
  ShardedMap<int> s(fc.clock());
  // An empty result means that nothing was displaced and the item went in.
  EXPECT_FALSE(s.Set(MakeItem(7, 1, 10)));
  // Same key hash, other conflict: nothing changes, the value is handed back.
  std::optional<int> back = s.Set(MakeItem(7, 2, 20));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 20);
  EXPECT_EQ(s.Get(7, 1), 10);
  EXPECT_FALSE(s.Get(7, 2));
  EXPECT_EQ(s.Get(7, 0), 10);  // conflict 0 matches anything
  Item<int> up = MakeItem(7, 2, 30);
  EXPECT_FALSE(s.Update(&up));
  EXPECT_EQ(s.Del(7, 2).second, std::nullopt);
  // Same conflict: replaced, the old value handed back.
  back = s.Set(MakeItem(7, 1, 40));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 10);
  // Passing conflict 0 deletes whatever is stored, and the returned conflict tells the caller
  // which entry that was.
  auto [conflict, v] = s.Del(7, 0);
  EXPECT_EQ(conflict, 1u);
  EXPECT_EQ(v, 40);
  EXPECT_EQ(s.Size(), 0u);
}

TEST(StoreTest, ShouldUpdateRefuses) {
  FakeClock fc(100);
  ShardedMap<int> s(fc.clock());
  // The store passes the incoming value first and the stored one second, so here only a larger
  // value replaces.
  s.SetShouldUpdateFn([](const int& cur, const int& prev) { return cur > prev; });
  s.Set(MakeItem(1, 0, 5));
  Item<int> lower = MakeItem(1, 0, 3);
  EXPECT_FALSE(s.Update(&lower));
  EXPECT_EQ(lower.value, 3);  // left with the caller
  Item<int> higher = MakeItem(1, 0, 9);
  EXPECT_EQ(s.Update(&higher), 5);
  EXPECT_EQ(s.Get(1, 0), 9);
  EXPECT_EQ(s.Set(MakeItem(1, 0, 2)), 2);  // refused: handed back
  EXPECT_EQ(s.Get(1, 0), 9);
}

TEST(StoreTest, ExpiredEntriesMissAndBucketsMove) {
  FakeClock fc(10);
  ShardedMap<int> s(fc.clock());
  s.Set(MakeItem(1, 0, 1, fc.At(12)));
  EXPECT_EQ(s.expiry().NumKeys(), 1u);
  EXPECT_EQ(s.Get(1, 0), 1);
  // Get misses only when the clock is strictly past the expiration; at exactly 12 the entry would
  // still be returned.
  fc.SetSeconds(12.5);
  EXPECT_FALSE(s.Get(1, 0));  // past its expiration
  // Get merely hides an expired entry. It stays stored, with its expiration, until a delete, a
  // sweep, a replacement or Clear takes it out.
  EXPECT_EQ(s.Expiration(1), fc.At(12));
  // No expiry -> expiry adds one bucket record; back removes it.
  s.Set(MakeItem(2, 0, 2));
  EXPECT_EQ(s.expiry().NumKeys(), 1u);
  Item<int> up = MakeItem(2, 0, 3, fc.At(30));
  ASSERT_TRUE(s.Update(&up));
  EXPECT_EQ(s.expiry().NumKeys(), 2u);
  Item<int> back = MakeItem(2, 0, 4);
  ASSERT_TRUE(s.Update(&back));
  EXPECT_EQ(s.expiry().NumKeys(), 1u);
  // Deleting works on an expired entry too and must drop its bucket record along with it.
  s.Del(1, 0);
  EXPECT_EQ(s.expiry().NumKeys(), 0u);
}

TEST(StoreTest, SweepTakesOnlyEndedWindows) {
  FakeClock fc(10);  // last swept bucket: 2
  ShardedMap<std::shared_ptr<int>> s(fc.clock());
  DefaultPolicy policy(100, 100);
  ASSERT_TRUE(policy.Add(1, 3).admitted);
  Item<std::shared_ptr<int>> it;
  it.key = 1;
  it.value = std::make_shared<int>(1);
  it.expiration = fc.At(12);  // bucket 3 = 12 / 5 + 1
  s.Set(std::move(it));
  std::vector<Item<std::shared_ptr<int>>> evicted;
  auto on_evict = [&](Item<std::shared_ptr<int>>& i) { evicted.push_back(std::move(i)); };
  // A sweep at 14 reaches bucket 14 / 5 = 2, and one at 15 reaches bucket 3. The entry therefore
  // waits until the window from 10 to 15 has ended, although it expired at 12.
  fc.SetSeconds(14);
  EXPECT_EQ(s.Cleanup(&policy, on_evict), 0u);
  EXPECT_TRUE(evicted.empty());
  fc.SetSeconds(15);
  EXPECT_EQ(s.Cleanup(&policy, on_evict), 1u);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].key, 1u);
  EXPECT_EQ(*evicted[0].value, 1);
  // The item was stored with cost 0, so the 3 shows that Cleanup takes the cost from the policy,
  // which it must read before deleting the key there.
  EXPECT_EQ(evicted[0].cost, 3);
  EXPECT_FALSE(policy.Has(1));
  EXPECT_EQ(s.Size(), 0u);
  // The bucket was taken by the previous sweep, so the same moment yields nothing more.
  EXPECT_EQ(s.Cleanup(&policy, on_evict), 0u);
}

TEST(StoreTest, SweepSkipsEntriesMovedLater) {
  FakeClock fc(10);
  ShardedMap<int> s(fc.clock());
  DefaultPolicy policy(100, 100);
  s.Set(MakeItem(1, 0, 1, fc.At(12)));
  s.Set(MakeItem(1, 0, 2, fc.At(40)));  // leaves bucket 3 for bucket 9
  int evicted = 0;
  // The sweep now reaches bucket 4, past the one the key has left.
  fc.SetSeconds(20);
  s.Cleanup(&policy, [&](Item<int>&) { evicted++; });
  EXPECT_EQ(evicted, 0);
  EXPECT_EQ(s.Get(1, 0), 2);
  fc.SetSeconds(45);
  // Bucket 45 / 5 = 9 is now due. The policy never held key 1, yet the callback runs, because it
  // depends on the store finding the value.
  s.Cleanup(&policy, [&](Item<int>&) { evicted++; });
  EXPECT_EQ(evicted, 1);
}

TEST(StoreTest, ClearReportsEveryEntryOnce) {
  FakeClock fc(10);
  ShardedMap<int> s(fc.clock());
  // 1000 keys over 256 shards put three or four in each, and odd keys expire while even ones do
  // not, so Clear meets both kinds.
  for (uint64_t k = 0; k < 1000; k++)
    s.Set(MakeItem(k, k + 1, int(k), k % 2 ? fc.At(100) : TimePoint{}));
  std::map<uint64_t, int> seen;
  s.Clear([&](Item<int>& it) {
    seen[it.key]++;
    EXPECT_EQ(it.conflict, it.key + 1);
    EXPECT_EQ(it.value, int(it.key));
  });
  EXPECT_EQ(seen.size(), 1000u);
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.expiry().NumBuckets(), 0u);
}

TEST(ExpirationMapTest, BucketArithmetic) {
  // Storage is the whole part of secs / 5 plus 1, and cleanup is one less. At 14.99 they are 3 and
  // 2, at 15 they are 4 and 3, so a bucket becomes due only once its window is over.
  struct Case {
    double secs;
    int64_t storage, cleanup;
  } cases[] = {{0, 1, 0}, {4.9, 1, 0}, {5, 2, 1}, {12, 3, 2}, {14.99, 3, 2}, {15, 4, 3}};
  FakeClock fc(0);
  for (const Case& c : cases) {
    EXPECT_EQ(StorageBucket(fc.At(c.secs)), c.storage) << c.secs;
    EXPECT_EQ(CleanupBucket(fc.At(c.secs)), c.cleanup) << c.secs;
  }
}

TEST(ExpirationMapTest, TakeDueAcrossLongGaps) {
  FakeClock fc(0);
  ExpirationMap m(fc.clock());
  m.Add(1, 11, fc.At(7));       // bucket 2
  m.Add(2, 22, fc.At(1000));    // bucket 201
  m.Add(3, 33, fc.At(100000));  // far future
  m.Add(4, 44, TimePoint{});    // never: not recorded
  EXPECT_EQ(m.NumKeys(), 3u);
  fc.SetSeconds(5000);
  TimePoint now;
  // At 5000 the sweep reaches bucket 1000, which covers buckets 2 and 201. The empty buckets
  // between them are not returned, and 100000 lies in bucket 20001, so it stays.
  std::vector<ExpirationMap::Bucket> due = m.TakeDue(&now);
  EXPECT_EQ(now, fc.At(5000));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(m.NumKeys(), 1u);
  EXPECT_TRUE(m.TakeDue(&now).empty());
}

TEST(StoreConcurrentTest, ReadersAndWriters) {
  FakeClock fc(10);
  ShardedMap<std::shared_ptr<int>> s(fc.clock());
  std::vector<std::thread> ts;
  std::atomic<int> exits{0};
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        // All threads share 300 keys, so writers keep replacing and deleting what others read.
        uint64_t k = static_cast<uint64_t>(i % 300);
        if (t % 2) {
          // Get returns a copy of the shared_ptr, so the int stays alive even if a writer removes
          // the entry right after.
          if (auto v = s.Get(k, 0)) {
            EXPECT_GE(**v, 0);
          }
        } else {
          Item<std::shared_ptr<int>> it;
          it.key = k;
          it.value = std::make_shared<int>(i);
          // The clock stays at 10, so entries expiring at 20 remain readable throughout.
          it.expiration = i % 3 ? fc.At(20) : TimePoint{};
          if (s.Set(std::move(it))) exits++;
          if (i % 7 == 0 && s.Del(k, 0).second) exits++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // The exact count depends on the interleaving, but each writer passes over the 300 keys several
  // times, so some values must have been handed back.
  EXPECT_GT(exits.load(), 0);
}

}  // namespace
}  // namespace vallow::cache
