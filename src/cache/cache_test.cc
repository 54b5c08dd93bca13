#include "cache/cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock_testutil.h"
#include "y/checksum.h"
#include "z/calloc.h"

extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace vallow::cache {
namespace {

// Values that count their exits and their destruction, to check that each
// value leaves the cache exactly once and nothing is kept after Close.
struct Ledger {
  std::mutex mu;
  std::map<int, int> exits;  // id -> OnExit calls
  std::atomic<int> live{0};
  std::atomic<int> evicted{0};
  std::atomic<int> rejected{0};
};
struct Tracked {
  Tracked(int i, Ledger* l) : id(i), ledger(l) { ledger->live++; }
  ~Tracked() { ledger->live--; }
  int id;
  Ledger* ledger;
};
using Val = std::shared_ptr<Tracked>;
using StrCache = Cache<std::string_view, Val>;

Config<std::string_view, Val> TrackedConfig(Ledger* ledger, int64_t max_cost) {
  Config<std::string_view, Val> c;
  c.NumCounters = 1000;
  c.MaxCost = max_cost;
  c.BufferItems = 64;
  c.Metrics = true;
  c.IgnoreInternalCost = true;
  c.OnExit = [ledger](Val& v) {
    std::lock_guard<std::mutex> l(ledger->mu);
    ledger->exits[v->id]++;
  };
  c.OnEvict = [ledger](Item<Val>&) { ledger->evicted++; };
  c.OnReject = [ledger](Item<Val>&) { ledger->rejected++; };
  return c;
}

TEST(CacheTest, ConfigErrors) {
  struct Case {
    int64_t counters, max_cost, buffer;
    const char* msg;
  } cases[] = {
      {0, 1, 1, "NumCounters can't be zero"}, {-1, 1, 1, "NumCounters can't be negative number"},
      {1, 0, 1, "MaxCost can't be zero"},     {1, -1, 1, "MaxCost can't be be negative number"},
      {1, 1, 0, "BufferItems can't be zero"}, {1, 1, -1, "BufferItems can't be be negative number"},
  };
  for (const Case& c : cases) {
    Config<uint64_t, int> cfg;
    cfg.NumCounters = c.counters;
    cfg.MaxCost = c.max_cost;
    cfg.BufferItems = c.buffer;
    auto r = Cache<uint64_t, int>::New(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.msg);
  }
}

TEST(CacheTest, KeyHashing) {
  EXPECT_EQ(DefaultKeyToHash<uint64_t>(7).key, 7u);
  EXPECT_EQ(DefaultKeyToHash<int32_t>(-1).key, ~uint64_t{0});  // sign-extended
  EXPECT_EQ(DefaultKeyToHash<uint8_t>(200).key, 200u);
  EXPECT_EQ(DefaultKeyToHash<int64_t>(5).conflict, 0u);
  KeyHash a = DefaultKeyToHash<std::string_view>("abc");
  KeyHash b = DefaultKeyToHash<std::string>(std::string("abc"));
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.conflict, y::XXHash64("abc", 0));
  EXPECT_NE(a.key, DefaultKeyToHash<std::string_view>("abd").key);
}

TEST(CacheTest, SetWaitGetAndReplace) {
  Ledger ledger;
  {
    auto c = std::move(StrCache::New(TrackedConfig(&ledger, 100))).value();
    ASSERT_TRUE(c->Set("a", std::make_shared<Tracked>(1, &ledger), 1));
    c->Wait();
    auto v = c->Get("a");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)->id, 1);
    // Replacing is visible at once, without Wait, and exits the old value.
    ASSERT_TRUE(c->Set("a", std::make_shared<Tracked>(2, &ledger), 1));
    EXPECT_EQ((*c->Get("a"))->id, 2);
    {
      std::lock_guard<std::mutex> l(ledger.mu);
      EXPECT_EQ(ledger.exits[1], 1);
    }
    EXPECT_FALSE(c->Get("b"));
    c->Wait();
    EXPECT_EQ(c->metrics()->KeysAdded(), 1u);
    EXPECT_EQ(c->metrics()->KeysUpdated(), 1u);
    EXPECT_EQ(c->metrics()->Hits(), 2u);
    EXPECT_EQ(c->metrics()->Misses(), 1u);
  }
  std::lock_guard<std::mutex> l(ledger.mu);
  EXPECT_EQ(ledger.exits[1], 1);
  EXPECT_EQ(ledger.exits[2], 1);  // released by Close
  EXPECT_EQ(ledger.live.load(), 0);
}

TEST(CacheTest, BadInputIsRefusedWithoutLeaks) {
  Ledger ledger;
  {
    auto c = std::move(StrCache::New(TrackedConfig(&ledger, 10))).value();
    EXPECT_FALSE(c->SetWithTTL("neg-ttl", std::make_shared<Tracked>(1, &ledger), 1,
                               std::chrono::seconds(-1)));
    EXPECT_FALSE(c->Set("neg-cost", std::make_shared<Tracked>(2, &ledger), -5));
    // Above the whole budget: queued, then refused by the policy.
    EXPECT_TRUE(c->Set("huge", std::make_shared<Tracked>(3, &ledger), 11));
    c->Wait();
    EXPECT_FALSE(c->Get("huge"));
    EXPECT_FALSE(c->Get("neg-ttl"));
    EXPECT_FALSE(c->Get("neg-cost"));
    EXPECT_EQ(ledger.rejected.load(), 1);
    EXPECT_EQ(ledger.live.load(), 0);  // nothing kept of the three
    // Zero cost with no Cost function: free, admitted.
    EXPECT_TRUE(c->Set("zero", std::make_shared<Tracked>(4, &ledger), 0));
    c->Wait();
    EXPECT_TRUE(c->Get("zero"));
    c->Close();
    EXPECT_FALSE(c->Get("zero"));
    EXPECT_FALSE(c->Set("after", std::make_shared<Tracked>(5, &ledger), 1));
    c->Del("zero");
    c->Wait();
    c->Clear();
    c->Close();  // a second Close does nothing
    EXPECT_EQ(ledger.live.load(), 0);
  }
  std::lock_guard<std::mutex> l(ledger.mu);
  EXPECT_EQ(ledger.exits, (std::map<int, int>{{3, 1}, {4, 1}}));
}

TEST(CacheTest, CostFunctionAndInternalCost) {
  Config<uint64_t, std::string> cfg;
  cfg.NumCounters = 100;
  cfg.MaxCost = 1000;
  cfg.BufferItems = 64;
  cfg.Metrics = true;
  cfg.Cost = [](const std::string& v) { return static_cast<int64_t>(v.size()); };
  auto c = std::move(Cache<uint64_t, std::string>::New(cfg)).value();
  c->Set(1, std::string(10, 'x'), 0);  // 10 + 56
  c->Set(2, "yy", 5);                  // 5 + 56
  c->Wait();
  EXPECT_EQ(c->metrics()->CostAdded(), 66u + 61u);
  EXPECT_EQ(c->Get(2), "yy");
  // Updates: a new cost reaches the policy, an unchanged one is only counted.
  c->Set(2, "zz", 9);
  c->Wait();
  EXPECT_EQ(c->metrics()->CostAdded(), 66u + 65u);
  c->Set(2, "ww", 9);
  c->Wait();
  EXPECT_EQ(c->metrics()->CostAdded(), 66u + 65u);
  EXPECT_EQ(c->metrics()->KeysUpdated(), 2u);
  EXPECT_EQ(c->Get(2), "ww");
}

// Bytes the process's heap has allocated (jemalloc's statistics, refreshed
// first), or -1 without jemalloc.
int64_t HeapAllocated() {
  if (!z::UsesJemalloc() || mallctl == nullptr) return -1;
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  if (mallctl("epoch", &epoch, &len, &epoch, len) != 0) return -1;
  // This thread's cached freed objects would still count as allocated.
  (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  size_t allocated = 0;
  len = sizeof(allocated);
  if (mallctl("stats.allocated", &allocated, &len, nullptr, 0) != 0) return -1;
  return static_cast<int64_t>(allocated);
}

// With its internal cost counted, a cache filled well past its budget holds
// about MaxCost of memory in all, not more, whatever the size of its
// entries: the store's and the policy's tables, the admission times and the
// frequency sketch count against MaxCost beside the entries' own costs. Small
// entries show it most: their bookkeeping weighs more than they do.
TEST(CacheMemoryTest, HeldMemoryStaysWithinMaxCost) {
  using Blob = std::vector<char>;
  using BlobCache = Cache<uint64_t, std::shared_ptr<Blob>>;
  struct Case {
    size_t value_bytes;
    int64_t max_cost;
  } cases[] = {{16, 4 << 20}, {200, 4 << 20}, {4000, 16 << 20}};
  if (HeapAllocated() < 0) GTEST_SKIP() << "needs jemalloc's statistics";
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("value_bytes={} max_cost={}", tc.value_bytes, tc.max_cost));
    // What a value keeps allocated: make_shared's block (the control block
    // and the vector) and the vector's bytes.
    const int64_t cost = static_cast<int64_t>(z::AllocationSize(16 + sizeof(Blob)) +
                                              z::AllocationSize(tc.value_bytes));
    const int64_t fit = tc.max_cost / (cost + kItemSize);
    const int64_t before = HeapAllocated();
    int64_t held = 0;
    {
      Config<uint64_t, std::shared_ptr<Blob>> cfg;
      cfg.NumCounters = fit * 10;
      cfg.MaxCost = tc.max_cost;
      cfg.BufferItems = 64;
      cfg.Metrics = true;  // keeps admission times too
      auto c = std::move(BlobCache::New(cfg)).value();
      for (int64_t k = 0; k < 3 * fit; k++) {
        c->Set(static_cast<uint64_t>(k), std::make_shared<Blob>(tc.value_bytes, 'v'), cost);
        if (k % 1024 == 1023) c->Wait();  // keeps the queue short: waiting values are not charged
      }
      c->Wait();
      held = HeapAllocated() - before;
      EXPECT_GT(c->metrics()->KeysEvicted(), 0u);
    }
    // Slack for what is not charged: the queues, the metrics' counters.
    EXPECT_LE(held, tc.max_cost + tc.max_cost / 32 + (256 << 10));
    // The budget is used, not given away to an overestimate.
    EXPECT_GE(held, tc.max_cost - tc.max_cost / 8);
  }
}

TEST(CacheTest, QueuedCostBoundsWaitingSets) {
  // The item task is held inside the reject callback of an entry too big
  // for the cache, so that the entries set meanwhile stay queued.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> first{true};
  Config<uint64_t, int> cfg;
  cfg.NumCounters = 100;
  cfg.MaxCost = 100;
  cfg.BufferItems = 64;
  cfg.Metrics = true;
  cfg.IgnoreInternalCost = true;
  cfg.MaxQueuedCost = 10;
  cfg.OnReject = [&](Item<int>&) {
    if (!first.exchange(false)) return;
    entered.set_value();
    go.wait();
  };
  auto c = std::move(Cache<uint64_t, int>::New(cfg)).value();
  EXPECT_TRUE(c->Set(1, 1, 200));  // beyond the bound, but it waits alone
  entered.get_future().wait();
  EXPECT_TRUE(c->Set(2, 2, 6));
  EXPECT_FALSE(c->Set(3, 3, 6));  // 6 + 6 waiting would pass 10
  EXPECT_TRUE(c->Set(4, 4, 4));   // exactly 10
  EXPECT_EQ(c->metrics()->SetsDropped(), 1u);
  release.set_value();
  c->Wait();
  EXPECT_EQ(c->Get(2), 2);
  EXPECT_FALSE(c->Get(3));
  EXPECT_EQ(c->Get(4), 4);
  // Admitted entries no longer count as waiting.
  EXPECT_TRUE(c->Set(5, 5, 10));
  c->Wait();
  EXPECT_EQ(c->Get(5), 5);

  Config<uint64_t, int> bad;
  bad.NumCounters = bad.MaxCost = bad.BufferItems = 1;
  bad.MaxQueuedCost = -1;
  auto r = Cache<uint64_t, int>::New(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "MaxQueuedCost can't be negative number");
}

TEST(CacheTest, EvictionReleasesValues) {
  Ledger ledger;
  {
    auto c = std::move(StrCache::New(TrackedConfig(&ledger, 10))).value();
    for (int i = 0; i < 50; i++) {
      c->Set("k" + std::to_string(i), std::make_shared<Tracked>(i, &ledger), 1);
      c->Wait();
    }
    EXPECT_LE(ledger.live.load(), 10);
    EXPECT_GT(ledger.evicted.load() + ledger.rejected.load(), 0);
    EXPECT_GT(c->metrics()->KeysEvicted(), 0u);
  }
  EXPECT_EQ(ledger.live.load(), 0);
  std::lock_guard<std::mutex> l(ledger.mu);
  EXPECT_EQ(ledger.exits.size(), 50u);
  for (const auto& [id, n] : ledger.exits) EXPECT_EQ(n, 1) << id;
}

TEST(CacheTest, TimeToLiveWithInjectedClock) {
  FakeClock fc(100);
  Ledger ledger;
  auto cfg = TrackedConfig(&ledger, 100);
  cfg.clock = fc.clock();
  auto c = std::move(StrCache::New(cfg)).value();
  ASSERT_TRUE(
      c->SetWithTTL("t", std::make_shared<Tracked>(1, &ledger), 1, std::chrono::seconds(1)));
  ASSERT_TRUE(c->Set("forever", std::make_shared<Tracked>(2, &ledger), 1));
  c->Wait();
  EXPECT_TRUE(c->Get("t"));
  EXPECT_EQ(c->GetTTL("forever"), std::chrono::nanoseconds(0));
  EXPECT_EQ(c->GetTTL("t"), std::chrono::seconds(1));
  EXPECT_FALSE(c->GetTTL("absent"));
  fc.SetSeconds(101.5);
  EXPECT_FALSE(c->Get("t"));  // expired: misses at once
  EXPECT_FALSE(c->GetTTL("t"));
  c->SweepExpired();  // its window (100..105) has not ended
  EXPECT_EQ(ledger.evicted.load(), 0);
  fc.SetSeconds(105);
  c->SweepExpired();
  EXPECT_EQ(ledger.evicted.load(), 1);
  EXPECT_EQ(ledger.live.load(), 1);  // only "forever" remains
  EXPECT_TRUE(c->Get("forever"));
}

TEST(CacheTest, DelAndClear) {
  Ledger ledger;
  auto c = std::move(StrCache::New(TrackedConfig(&ledger, 100))).value();
  for (int i = 0; i < 10; i++)
    c->Set("k" + std::to_string(i), std::make_shared<Tracked>(i, &ledger), 1);
  c->Wait();
  c->Del("k3");
  EXPECT_FALSE(c->Get("k3"));  // removed at once
  c->Del("absent");            // still queues a deletion; no value to exit
  c->Wait();
  EXPECT_EQ(ledger.live.load(), 9);
  c->Clear();
  EXPECT_EQ(ledger.live.load(), 0);
  EXPECT_EQ(c->metrics()->KeysAdded(), 0u);  // metrics cleared
  EXPECT_FALSE(c->Get("k1"));
  // Usable again after Clear.
  c->Set("again", std::make_shared<Tracked>(100, &ledger), 1);
  c->Wait();
  EXPECT_TRUE(c->Get("again"));
  std::lock_guard<std::mutex> l(ledger.mu);
  for (int i = 0; i < 10; i++) EXPECT_EQ(ledger.exits[i], 1) << i;
}

TEST(CacheTest, ShouldUpdate) {
  Config<uint64_t, int> cfg;
  cfg.NumCounters = 100;
  cfg.MaxCost = 1000;
  cfg.BufferItems = 64;
  cfg.ShouldUpdate = [](const int& cur, const int& prev) { return cur > prev; };
  std::vector<int> exits;
  cfg.OnExit = [&](int& v) { exits.push_back(v); };
  auto c = std::move(Cache<uint64_t, int>::New(cfg)).value();
  c->Set(1, 5, 1);
  c->Wait();
  c->Set(1, 3, 1);  // refused update: goes through the queue and is rejected
  c->Wait();
  EXPECT_EQ(c->Get(1), 5);
  c->Set(1, 9, 1);
  EXPECT_EQ(c->Get(1), 9);
  c->Wait();
  EXPECT_EQ(exits, (std::vector<int>{3, 5}));
}

TEST(CacheTest, UpdateMaxCost) {
  Config<uint64_t, int> cfg;
  cfg.NumCounters = 100;
  cfg.MaxCost = 10;
  cfg.BufferItems = 64;
  cfg.IgnoreInternalCost = true;
  auto c = std::move(Cache<uint64_t, int>::New(cfg)).value();
  for (uint64_t k = 0; k < 10; k++) c->Set(k, 1, 1);
  c->Wait();
  c->UpdateMaxCost(5);
  EXPECT_EQ(c->MaxCost(), 5);
  int present = 0;
  for (uint64_t k = 0; k < 10; k++) present += c->Get(k).has_value();
  EXPECT_EQ(present, 10);  // nothing evicted at once
  c->Set(100, 1, 1);
  c->Wait();
  present = 0;
  for (uint64_t k = 0; k < 10; k++) present += c->Get(k).has_value();
  EXPECT_LE(present, 5);
}

TEST(CacheTest, MetricsText) {
  Metrics m;
  EXPECT_EQ(m.String(),
            "hit: 0 miss: 0 keys-added: 0 keys-updated: 0 keys-evicted: 0 cost-added: 0 "
            "cost-evicted: 0 sets-dropped: 0 sets-rejected: 0 gets-dropped: 0 gets-kept: 0 "
            "gets-total: 0 hit-ratio: 0.00");
  m.Add(kHit, 3, 3);
  m.Add(kMiss, 4, 1);
  EXPECT_DOUBLE_EQ(m.Ratio(), 0.75);
  m.TrackEviction(1);
  m.TrackEviction(3);
  m.TrackEviction(100000);
  z::HistogramData h = m.LifeExpectancySeconds();
  EXPECT_EQ(h.Count, 3);
  ASSERT_EQ(h.CountPerBucket.size(), 17u);
  EXPECT_EQ(h.CountPerBucket[0], 1);   // < 2
  EXPECT_EQ(h.CountPerBucket[1], 1);   // [2, 4)
  EXPECT_EQ(h.CountPerBucket[16], 1);  // >= 65536
  EXPECT_EQ(h.Min, 1);
  EXPECT_EQ(h.Max, 100000);
  m.Clear();
  EXPECT_EQ(m.Hits(), 0u);
  EXPECT_EQ(m.LifeExpectancySeconds().Count, 0);
  EXPECT_EQ(m.LifeExpectancySeconds().CountPerBucket.size(), 17u);
}

TEST(CacheConcurrentTest, MixedOperationsReleaseEveryValueOnce) {
  Ledger ledger;
  std::atomic<int> next_id{0};
  std::mutex accepted_mu;
  std::set<int> accepted;
  {
    auto c = std::move(StrCache::New(TrackedConfig(&ledger, 50))).value();
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int i = 0; i < 3000; i++) {
          std::string key = "k" + std::to_string(rng() % 200);
          int op = rng() % 10;
          if (op < 6) {
            if (auto v = c->Get(key)) {
              EXPECT_GE((*v)->id, 0);
            }
          } else if (op < 9) {
            int id = next_id++;
            std::chrono::nanoseconds ttl(op == 8 ? 1000000000 : 0);
            if (c->SetWithTTL(key, std::make_shared<Tracked>(id, &ledger), 1 + rng() % 3, ttl)) {
              std::lock_guard<std::mutex> l(accepted_mu);
              accepted.insert(id);
            }
          } else {
            c->Del(key);
          }
          if (t == 0 && i == 1500) c->Clear();
        }
      });
    }
    for (auto& t : ts) t.join();
    c->Wait();
    EXPECT_GE(c->metrics()->Hits() + c->metrics()->Misses(), 1u);
  }
  EXPECT_EQ(ledger.live.load(), 0);
  std::lock_guard<std::mutex> l(ledger.mu);
  EXPECT_EQ(ledger.exits.size(), accepted.size());
  for (const auto& [id, n] : ledger.exits) {
    EXPECT_EQ(n, 1) << id;
    EXPECT_TRUE(accepted.count(id)) << id;
  }
}

TEST(RingConcurrentTest, BatchesReachTheConsumer) {
  std::mutex mu;
  uint64_t received = 0;
  int batches = 0;
  {
    RingBuffer ring(
        [&](std::vector<uint64_t>* keys) {
          std::lock_guard<std::mutex> l(mu);
          received += keys->size();
          batches++;
          keys->clear();
          return batches % 2 == 0;  // refuse every other batch: dropped, not resent
        },
        16);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&] {
        for (int i = 0; i < 1600; i++) ring.Push(static_cast<uint64_t>(i));
      });
    }
    for (auto& t : ts) t.join();
  }
  // Only full batches are handed over; what is left in stripes is at most
  // 15 per stripe.
  EXPECT_EQ(received % 16, 0u);
  EXPECT_GE(received, 4u * 1600 - 15u * 64);
}

}  // namespace
}  // namespace vallow::cache
