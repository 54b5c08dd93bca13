// Multi-threaded tests; run under ThreadSanitizer too. Every test runs a
// fixed number of operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "skl/iterator.h"
#include "skl/skiplist.h"
#include "y/key.h"

namespace vallow::skl {
namespace {

using y::KeyWithTs;

y::ValueStruct Val(std::string_view v) {
  return y::ValueStruct{.Meta = 0, .UserMeta = 0, .ExpiresAt = 0, .Value = v, .Version = 0};
}

// Value of generation g of an overwritten key: one letter repeated, its
// length determined by the letter, so a torn or mixed read is detectable.
std::string GenValue(int g) { return std::string(1 + g % 26, static_cast<char>('a' + g % 26)); }
bool IsGenValue(std::string_view v) {
  if (v.empty() || v[0] < 'a' || v[0] > 'z') return false;
  return v.size() == static_cast<size_t>(1 + v[0] - 'a') &&
         std::all_of(v.begin(), v.end(), [&](char c) { return c == v[0]; });
}

// Checks that a full scan is strictly ascending; returns the entry count.
int CheckedScan(Skiplist* l) {
  auto it = l->NewIterator();
  int n = 0;
  std::string last;
  for (it->SeekToFirst(); it->Valid(); it->Next(), n++) {
    std::string key(it->Key());
    if (n > 0) {
      EXPECT_LT(y::CompareKeys(last, key), 0);
    }
    last = std::move(key);
  }
  return n;
}

TEST(ConcurrentSkiplistTest, ManyWritersDisjointAndSharedKeys) {
  constexpr int kWriters = 8, kOwn = 2000, kShared = 200;
  Skiplist* l = NewSkiplist(16 << 20);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; t++) {
    writers.emplace_back([l, t] {
      std::mt19937 rng(t);
      std::vector<int> order(kOwn + kShared);
      for (int i = 0; i < kOwn + kShared; i++) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      std::string mine = "w" + std::to_string(t);
      for (int i : order) {
        if (i < kOwn) {
          std::string key = KeyWithTs(mine + "-" + std::to_string(i), 1 + i % 3);
          l->Put(key, Val(key));
        } else {
          // Every writer puts the same internal keys: one node each, some
          // writer's value.
          l->Put(KeyWithTs("shared" + std::to_string(i), 7), Val(mine));
        }
      }
    });
  }
  for (auto& w : writers) w.join();

  EXPECT_EQ(CheckedScan(l), kWriters * kOwn + kShared);
  for (int t = 0; t < kWriters; t++) {
    for (int i = 0; i < kOwn; i++) {
      std::string key = KeyWithTs("w" + std::to_string(t) + "-" + std::to_string(i), 1 + i % 3);
      y::ValueStruct v = l->Get(key);
      ASSERT_EQ(v.Value, key);
      ASSERT_EQ(v.Version, static_cast<uint64_t>(1 + i % 3));
    }
  }
  for (int i = kOwn; i < kOwn + kShared; i++) {
    y::ValueStruct v = l->Get(KeyWithTs("shared" + std::to_string(i), 9));
    ASSERT_EQ(v.Version, 7u);
    ASSERT_EQ(v.Value.size(), 2u);
    EXPECT_EQ(v.Value[0], 'w');
  }
  l->DecrRef();
}

TEST(ConcurrentSkiplistTest, ReadersSeeCompleteEntriesDuringWrites) {
  constexpr int kInserters = 2, kKeysPer = 3000, kHot = 16, kRewrites = 3000;
  constexpr int kReaders = 4, kReads = 3000, kScans = 4;
  Skiplist* l = NewSkiplist(16 << 20);

  // Hot keys exist from the start and are overwritten throughout.
  std::vector<std::string> hot;
  for (int i = 0; i < kHot; i++) {
    hot.push_back(KeyWithTs("hot" + std::to_string(i), 1));
    l->Put(hot.back(), Val(GenValue(0)));
  }
  std::vector<std::vector<std::string>> keys(kInserters);
  for (int t = 0; t < kInserters; t++) {
    for (int i = 0; i < kKeysPer; i++) {
      keys[t].push_back(KeyWithTs("ins" + std::to_string(t) + "-" + std::to_string(i), 5));
    }
    std::shuffle(keys[t].begin(), keys[t].end(), std::mt19937(t));
  }
  // done[t]: how many of keys[t] are in the list. Release after each Put,
  // acquire in readers: a reader that sees the count must find the key.
  std::atomic<int> done[kInserters];
  for (auto& d : done) d.store(0, std::memory_order_relaxed);

  std::vector<std::thread> threads;
  for (int t = 0; t < kInserters; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysPer; i++) {
        l->Put(keys[t][i], Val(keys[t][i]));
        done[t].store(i + 1, std::memory_order_release);
      }
    });
  }
  threads.emplace_back([&] {
    for (int g = 1; g <= kRewrites; g++) l->Put(hot[g % kHot], Val(GenValue(g)));
  });
  std::atomic<int> failures{0};
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(100 + r);
      for (int n = 0; n < kReads; n++) {
        int t = rng() % kInserters;
        int d = done[t].load(std::memory_order_acquire);
        if (d > 0) {
          const std::string& key = keys[t][rng() % d];
          if (l->Get(key).Value != key) failures++;
        }
        if (!IsGenValue(l->Get(hot[rng() % kHot]).Value)) failures++;
        if (n % (kReads / kScans) == 0) {
          // A scan sees a sorted list with whole entries.
          bool reversed = n % 2 == 1;
          auto it = l->NewUniIterator(reversed);
          std::string last;
          for (it->Rewind(); it->Valid(); it->Next()) {
            std::string key(it->Key());
            if (!last.empty() && (y::CompareKeys(last, key) < 0) == reversed) failures++;
            std::string_view v = it->Value().Value;
            bool ok = y::ParseKey(key).substr(0, 3) == "hot" ? IsGenValue(v) : v == key;
            if (!ok) failures++;
            last = std::move(key);
          }
          EXPECT_TRUE(it->Close().ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(CheckedScan(l), kInserters * kKeysPer + kHot);
  l->DecrRef();
}

// Writers that each keep a splice and put sorted batches, with their keys
// interleaved with the others' (so every kept gap is soon stale) and some
// keys shared, while readers scan: the list stays sorted with every key once.
TEST(ConcurrentSkiplistTest, BatchedWritersWithStaleSplices) {
  constexpr int kWriters = 4, kBatches = 60, kBatch = 50, kReaders = 2;
  Skiplist* l = NewSkiplist(32 << 20);
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::vector<std::string>> put(kWriters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; t++) {
    threads.emplace_back([l, t, &put] {
      std::mt19937 rng(t);
      Skiplist::Splice splice;
      for (int b = 0; b < kBatches; b++) {
        std::vector<std::string> keys;
        for (int i = 0; i < kBatch; i++) {
          // Key n belongs to writer n % kWriters; every tenth is shared.
          const int n = static_cast<int>(rng() % 100000);
          const int owner = n % 10 == 0 ? 0 : t;
          keys.push_back(KeyWithTs(std::to_string(n * kWriters + owner), 3));
        }
        std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& z) {
          return y::CompareKeys(a, z) < 0;
        });
        std::vector<Skiplist::KeyValue> batch;
        for (const std::string& k : keys) batch.push_back({k, Val(k)});
        put[t].insert(put[t].end(), keys.begin(), keys.end());
        if (b % 2 == 0) {
          l->PutBatch(batch.data(), batch.size(), &splice);
        } else {
          for (const auto& kv : batch) l->Put(kv.key, kv.value, &splice);
        }
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&] {
      while (writing.load(std::memory_order_relaxed)) {
        auto it = l->NewUniIterator(false);
        std::string last;
        for (it->Rewind(); it->Valid(); it->Next()) {
          std::string key(it->Key());
          if (!last.empty() && y::CompareKeys(last, key) >= 0) failures++;
          if (it->Value().Value != key) failures++;
          last = std::move(key);
        }
        EXPECT_TRUE(it->Close().ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  writing.store(false, std::memory_order_relaxed);
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> distinct;
  for (const auto& keys : put) distinct.insert(keys.begin(), keys.end());
  EXPECT_EQ(CheckedScan(l), static_cast<int>(distinct.size()));
  for (const std::string& k : distinct) ASSERT_EQ(l->Get(k).Value, k);
  l->DecrRef();
}

TEST(ConcurrentSkiplistTest, LastReleaseFromAnyThreadClosesOnce) {
  constexpr int kThreads = 8, kIters = 200;
  std::atomic<int> closed{0};
  Skiplist* l = NewSkiplist(1 << 20);
  l->SetOnClose([&closed] { closed.fetch_add(1, std::memory_order_relaxed); });
  for (int i = 0; i < 100; i++) l->Put(KeyWithTs("k" + std::to_string(i), 1), Val("v"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    l->IncrRef();  // handed to the thread, released there
    threads.emplace_back([l] {
      for (int i = 0; i < kIters; i++) {
        auto it = l->NewUniIterator(false);
        it->Rewind();
        EXPECT_TRUE(it->Valid());
        EXPECT_TRUE(it->Close().ok());
      }
      l->DecrRef();
    });
  }
  l->DecrRef();  // the creator's reference goes while the threads still run
  for (auto& th : threads) th.join();
  EXPECT_EQ(closed.load(), 1);
}

}  // namespace
}  // namespace vallow::skl
