// The cache against RocksDB's LRU cache, on the same traces in one run.
//
// HitRatio/<exponent x100>/<cache % of keys>: replays one Zipf trace of 8M
// accesses over 1M distinct keys through both caches (a miss inserts the key
// with cost 1) and reports both hit ratios over the second half of the trace
// (the first half warms the caches up) and their quotient as counters. The
// replay waits for vallow's set queue every 100 accesses, as a miss that
// reads a block from disk would: unpaced, a tight loop outruns the item task
// and sets are dropped by design.
// Throughput/<cache>/threads:N: a 90% get / 10% set mix on Zipf(1.01) keys.
#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cache/cache.h"

namespace {

constexpr uint64_t kKeys = 1000000;
constexpr size_t kTraceLen = 8000000;
constexpr size_t kWarmUp = kTraceLen / 2;
constexpr size_t kPace = 100;

// Zipf over ranks 1..n with exponent s (any s > 0), by inverse CDF. Ranks are
// scattered over the key space so that hot keys are not adjacent.
std::vector<uint64_t> ZipfTrace(double s, uint64_t n, size_t len, uint64_t seed) {
  std::vector<double> cdf(n);
  double sum = 0;
  for (uint64_t i = 0; i < n; i++) {
    sum += 1.0 / std::pow(static_cast<double>(i + 1), s);
    cdf[i] = sum;
  }
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<uint64_t> trace(len);
  for (size_t i = 0; i < len; i++) {
    uint64_t rank = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
    trace[i] = (rank + 1) * 0x9E3779B97F4A7C15ull;  // distinct for distinct ranks
  }
  return trace;
}

void NoDelete(const rocksdb::Slice&, void*) {}
int dummy_value;

std::shared_ptr<rocksdb::Cache> NewLru(size_t capacity, int shard_bits) {
  rocksdb::LRUCacheOptions o;
  o.capacity = capacity;
  o.num_shard_bits = shard_bits;
  o.metadata_charge_policy = rocksdb::kDontChargeCacheMetadata;  // capacity counts entries
  return rocksdb::NewLRUCache(o);
}

// `counters_per_entry`: 8 is what the engine gives its block cache (eight
// counters per block that fits). The aging window (one halving per
// NumCounters increments) must be long enough to rank keys near the
// admission boundary, which a 1M-key Zipf trace with a small cache reaches
// only rarely; 80 shows the policy with a longer window.
std::unique_ptr<vallow::cache::Cache<uint64_t, uint64_t>> NewVallow(int64_t capacity,
                                                                    int64_t counters_per_entry) {
  vallow::cache::Config<uint64_t, uint64_t> c;
  c.NumCounters = capacity * counters_per_entry;
  c.MaxCost = capacity;
  c.BufferItems = 64;
  c.Metrics = false;
  c.IgnoreInternalCost = true;  // cost 1 per entry, as the LRU charges
  return std::move(vallow::cache::Cache<uint64_t, uint64_t>::New(c)).value();
}

rocksdb::Slice KeySlice(const uint64_t& k) {
  return rocksdb::Slice(reinterpret_cast<const char*>(&k), sizeof(k));
}

void BM_HitRatio(benchmark::State& state) {
  double s = state.range(0) / 100.0;
  size_t capacity = kKeys * state.range(1) / 100;
  int64_t counters_per_entry = state.range(2);
  std::vector<uint64_t> trace = ZipfTrace(s, kKeys, kTraceLen, 42);
  double vallow_ratio = 0, lru_ratio = 0;
  for (auto _ : state) {
    auto vc = NewVallow(static_cast<int64_t>(capacity), counters_per_entry);
    uint64_t vhits = 0;
    for (size_t i = 0; i < trace.size(); i++) {
      uint64_t k = trace[i];
      if (vc->Get(k)) {
        vhits += i >= kWarmUp;
      } else {
        vc->Set(k, k, 1);
      }
      if (i % kPace == kPace - 1) vc->Wait();
    }
    vc->Close();
    auto lru = NewLru(capacity, 0);  // one shard: an exact LRU of `capacity` entries
    uint64_t lhits = 0;
    for (size_t i = 0; i < trace.size(); i++) {
      rocksdb::Slice key = KeySlice(trace[i]);
      if (rocksdb::Cache::Handle* h = lru->Lookup(key)) {
        lhits += i >= kWarmUp;
        lru->Release(h);
      } else {
        lru->Insert(key, &dummy_value, 1, &NoDelete);
      }
    }
    vallow_ratio = static_cast<double>(vhits) / (trace.size() - kWarmUp);
    lru_ratio = static_cast<double>(lhits) / (trace.size() - kWarmUp);
  }
  state.counters["vallow_hit"] = vallow_ratio;
  state.counters["lru_hit"] = lru_ratio;
  state.counters["vallow_over_lru"] = vallow_ratio / lru_ratio;
}
BENCHMARK(BM_HitRatio)
    ->ArgsProduct({{80, 100, 120}, {1, 10}, {8, 80}})
    ->ArgNames({"zipf_x100", "cache_pct", "counters_per_entry"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Shared by the threads of one throughput run.
constexpr size_t kMixCapacity = 100000;
const std::vector<uint64_t>& MixTrace() {
  static const std::vector<uint64_t> t = ZipfTrace(1.01, kKeys, 1 << 20, 7);
  return t;
}

std::unique_ptr<vallow::cache::Cache<uint64_t, uint64_t>> mix_vallow;
std::shared_ptr<rocksdb::Cache> mix_lru;

void BM_MixVallow(benchmark::State& state) {
  if (state.thread_index() == 0) {
    mix_vallow = NewVallow(kMixCapacity, 8);
    for (size_t i = 0; i < kMixCapacity; i++) mix_vallow->Set(MixTrace()[i], 1, 1);
    mix_vallow->Wait();
  }
  const std::vector<uint64_t>& trace = MixTrace();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    uint64_t k = trace[i++ & (trace.size() - 1)];
    if (i % 10 == 0) {
      mix_vallow->Set(k, k, 1);
    } else {
      benchmark::DoNotOptimize(mix_vallow->Get(k));
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) mix_vallow.reset();
}
BENCHMARK(BM_MixVallow)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_MixLru(benchmark::State& state) {
  if (state.thread_index() == 0) {
    mix_lru = NewLru(kMixCapacity, 6);  // 64 shards, RocksDB's usual spread
    for (size_t i = 0; i < kMixCapacity; i++) {
      mix_lru->Insert(KeySlice(MixTrace()[i]), &dummy_value, 1, &NoDelete);
    }
  }
  const std::vector<uint64_t>& trace = MixTrace();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    uint64_t k = trace[i++ & (trace.size() - 1)];
    rocksdb::Slice key = KeySlice(k);
    if (i % 10 == 0) {
      mix_lru->Insert(key, &dummy_value, 1, &NoDelete);
    } else if (rocksdb::Cache::Handle* h = mix_lru->Lookup(key)) {
      mix_lru->Release(h);
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) mix_lru.reset();
}
BENCHMARK(BM_MixLru)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
