/*
 * Drives DefaultPolicy with cost budgets small enough that each admission, refusal and eviction
 * can be worked out by hand. The second constructor argument is the budget that Cap() counts down
 * from, and a Metrics object, where one is passed, lets a test check the bookkeeping too. Tests
 * that need a key to have a frequency push it through Frequencies before adding anything, because
 * the pushed counts must be applied before estimates are compared.
 */
#include "cache/policy.h"

#include <gtest/gtest.h>

#include <thread>

namespace vallow::cache {
namespace {

// Pushes `keys` as one batch and lets the policy task apply it by closing
// the policy (Close drains the queue); admission still works afterwards.
void Frequencies(DefaultPolicy* p, std::vector<uint64_t> keys) {
  ASSERT_TRUE(p->Push(&keys));
  p->Close();
}

TEST(PolicyTest, CostAboveBudgetAndExactFit) {
  DefaultPolicy p(100, 100);
  // 101 exceeds the whole budget of 100, so evicting could not help: the refusal comes without
  // victims.
  DefaultPolicy::AddResult r = p.Add(1, 101);
  EXPECT_FALSE(r.admitted);
  EXPECT_TRUE(r.victims.empty());
  EXPECT_FALSE(p.Has(1));
  r = p.Add(2, 100);
  EXPECT_TRUE(r.admitted);
  EXPECT_TRUE(r.victims.empty());
  EXPECT_EQ(p.Cap(), 0);
  EXPECT_EQ(p.Cost(2), 100);
  // Cost reports -1 for an absent key, which keeps it distinct from a stored cost of 0.
  EXPECT_EQ(p.Cost(1), -1);
}

TEST(PolicyTest, ExistingKeyIsUpdatedNotAdmitted) {
  Metrics m;
  DefaultPolicy p(100, 100, &m);
  ASSERT_TRUE(p.Add(1, 10).admitted);
  // For a present key, admitted == false does not mean refused: the cost still changes from 10 to
  // 30, leaving 100 - 30 = 70.
  DefaultPolicy::AddResult r = p.Add(1, 30);
  EXPECT_FALSE(r.admitted);
  EXPECT_EQ(p.Cost(1), 30);
  EXPECT_EQ(p.Cap(), 70);
  p.Update(1, 20);
  EXPECT_EQ(p.Cap(), 80);
  // The second Add counts as an update just like the Update call.
  EXPECT_EQ(m.KeysUpdated(), 2u);
  EXPECT_EQ(m.CostAdded(), 20u);  // 10, +20, -10
  p.Update(9, 5);                 // absent: nothing
  EXPECT_FALSE(p.Has(9));
  p.Del(1);
  // The repeated Del finds nothing, so the key and its last cost of 20 are released and counted
  // once.
  p.Del(1);
  EXPECT_EQ(p.Cap(), 100);
  EXPECT_EQ(m.KeysEvicted(), 1u);
  EXPECT_EQ(m.CostEvicted(), 20u);
}

TEST(PolicyTest, EqualEstimateEvictsLowerRefuses) {
  Metrics m;
  {
    DefaultPolicy p(100, 10, &m);
    ASSERT_TRUE(p.Add(1, 10).admitted);
    // Key 1 fills the budget, so key 2 needs its place. A tie goes to the newcomer; only a
    // strictly lower estimate is refused, as the next block shows.
    DefaultPolicy::AddResult r = p.Add(2, 10);  // both estimate 0
    EXPECT_TRUE(r.admitted);
    ASSERT_EQ(r.victims.size(), 1u);
    EXPECT_EQ(r.victims[0].key, 1u);
    EXPECT_EQ(r.victims[0].cost, 10);
    EXPECT_FALSE(p.Has(1));
  }
  {
    DefaultPolicy p(100, 10, &m);
    Frequencies(&p, {1});  // key 1 estimates 1
    ASSERT_TRUE(p.Add(1, 10).admitted);
    DefaultPolicy::AddResult r = p.Add(2, 10);  // 0 < 1
    EXPECT_FALSE(r.admitted);
    EXPECT_TRUE(r.victims.empty());
    EXPECT_TRUE(p.Has(1));
    // Both blocks share m, so a total of 1 also shows that the first block rejected nothing.
    EXPECT_EQ(m.SetsRejected(), 1u);
  }
}

TEST(PolicyTest, SeveralVictims) {
  DefaultPolicy p(100, 10);
  for (uint64_t k = 1; k <= 5; k++) ASSERT_TRUE(p.Add(k, 2).admitted);
  // Five keys of cost 2 fill the budget of 10. Cost 6 needs three of them gone, and 10 - 6 + 6
  // leaves no room. Which three go is left open, as all estimates are equal.
  DefaultPolicy::AddResult r = p.Add(6, 6);
  EXPECT_TRUE(r.admitted);
  EXPECT_EQ(r.victims.size(), 3u);
  for (const auto& v : r.victims) EXPECT_FALSE(p.Has(v.key));
  EXPECT_EQ(p.Cap(), 0);
}

TEST(PolicyTest, RefusalAfterVictimsReturnsThem) {
  // Key 1 (estimate 0) may go, key 2 (estimate 2) outranks the incoming key 3
  // (estimate 1): whenever key 1 is sampled it is evicted and the admission
  // still fails. Key 1 is missing from a sample of five only 1 in 32 times.
  int with_victims = 0;
  for (int round = 0; round < 20; round++) {
    DefaultPolicy p(100, 10);
    Frequencies(&p, {2, 2, 3});
    ASSERT_TRUE(p.Add(1, 5).admitted);
    ASSERT_TRUE(p.Add(2, 5).admitted);
    // Cost 10 needs the whole budget, so both residents would have to go.
    DefaultPolicy::AddResult r = p.Add(3, 10);
    EXPECT_FALSE(r.admitted);
    ASSERT_LE(r.victims.size(), 1u);
    if (!r.victims.empty()) {
      with_victims++;
      EXPECT_EQ(r.victims[0].key, 1u);
      EXPECT_FALSE(p.Has(1));
    }
    EXPECT_TRUE(p.Has(2));
    EXPECT_FALSE(p.Has(3));
  }
  // Twenty misses in a row at 1 in 32 each are practically impossible, so a zero here would mean
  // that victims of a failed admission get lost.
  EXPECT_GT(with_victims, 0);
}

TEST(PolicyTest, LoweredMaxCostAppliesAtNextAdmission) {
  DefaultPolicy p(100, 100);
  ASSERT_TRUE(p.Add(1, 60).admitted);
  p.UpdateMaxCost(50);
  EXPECT_EQ(p.MaxCost(), 50);
  EXPECT_TRUE(p.Has(1));  // nothing evicted at once
  // With 60 used of 50 the room is -10, so even a cost of 10 needs key 1 evicted first.
  DefaultPolicy::AddResult r = p.Add(2, 10);
  EXPECT_TRUE(r.admitted);
  ASSERT_EQ(r.victims.size(), 1u);
  EXPECT_EQ(r.victims[0].key, 1u);
}

TEST(PolicyTest, PushAndClear) {
  Metrics m;
  DefaultPolicy p(100, 100, &m);
  std::vector<uint64_t> empty;
  EXPECT_TRUE(p.Push(&empty));
  ASSERT_TRUE(p.Add(1, 10).admitted);
  p.Clear();
  EXPECT_FALSE(p.Has(1));
  EXPECT_EQ(p.Cap(), 100);
  p.Close();
  std::vector<uint64_t> keys{1, 2};
  EXPECT_FALSE(p.Push(&keys));  // closed
  // A refused batch is emptied as well, so the caller cannot push the same vector again.
  EXPECT_TRUE(keys.empty());
  p.Close();  // idempotent
}

TEST(PolicyConcurrentTest, PushFromManyThreadsWhileAdding) {
  Metrics m;
  DefaultPolicy p(1000, 100, &m);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        // The factor 1000 keeps the threads' keys apart, and i % 50 repeats keys across batches.
        std::vector<uint64_t> batch(8, static_cast<uint64_t>(t * 1000 + i % 50));
        p.Push(&batch);
        p.Add(static_cast<uint64_t>(t * 1000 + i), 7);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Closing drains the queue before the totals are read.
  p.Close();
  EXPECT_GE(p.Cap(), 0);
  // Each pushed hash must be counted as either kept or dropped, 16000 in all, whatever the
  // interleaving.
  EXPECT_EQ((m.GetsKept() + m.GetsDropped()), 4u * 500 * 8);
}

}  // namespace
}  // namespace vallow::cache
