// Skiplist: insertion from one writer and lock-free point reads from 1, 4 and
// 16 reader threads, over 1M entries with 16-byte user keys (24-byte internal
// keys) and 16-byte values. The peer is a std::map ordered by the same
// comparator behind a std::shared_mutex (readers take it shared), the usual
// locked alternative.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "skl/skiplist.h"
#include "y/key.h"

namespace vallow::skl {
namespace {

constexpr int kEntries = 1 << 20;
constexpr uint64_t kVersion = 1;
constexpr uint64_t kReadTs = 10;  // reads look up the newest version <= 10
const std::string kValue(16, 'v');

y::ValueStruct Value() {
  return y::ValueStruct{.Meta = 0, .UserMeta = 0, .ExpiresAt = 0, .Value = kValue, .Version = 0};
}

std::string UserKey(uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016" PRIx64,
                static_cast<uint64_t>(i * 0x9E3779B97F4A7C15ull));  // 16 bytes
  return std::string(buf, 16);
}

// Internal keys to insert, in random order, and the keys readers look up.
struct Data {
  std::vector<std::string> put_keys;
  std::vector<std::string> get_keys;
  Data() {
    for (int i = 0; i < kEntries; i++) {
      put_keys.push_back(y::KeyWithTs(UserKey(i), kVersion));
      get_keys.push_back(y::KeyWithTs(UserKey(i), kReadTs));
    }
    std::shuffle(put_keys.begin(), put_keys.end(), std::mt19937(1));
  }
};
const Data& TheData() {
  static const Data* data = new Data;
  return *data;
}

int64_t ArenaSizeFor(const std::vector<std::string>& keys) {
  int64_t size = 1 << 10;  // the head
  for (const auto& k : keys) size += Skiplist::MaxArenaUse(k, Value());
  return size;
}

Skiplist* Fill() {
  const Data& d = TheData();
  Skiplist* l = NewSkiplist(ArenaSizeFor(d.put_keys));
  for (const auto& k : d.put_keys) l->Put(k, Value());
  return l;
}

struct KeyLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return y::CompareKeys(a, b) < 0;
  }
};
using LockedMap = std::map<std::string, std::string, KeyLess>;

void SetPerOpCounter(benchmark::State& state, int64_t ops_per_iteration) {
  state.SetItemsProcessed(state.iterations() * ops_per_iteration);
  state.counters["ns/op"] = benchmark::Counter(
      static_cast<double>(ops_per_iteration) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SkiplistInsert(benchmark::State& state) {
  const Data& d = TheData();
  for (auto _ : state) {
    state.PauseTiming();
    Skiplist* l = NewSkiplist(ArenaSizeFor(d.put_keys));
    state.ResumeTiming();
    for (const auto& k : d.put_keys) l->Put(k, Value());
    state.PauseTiming();
    l->DecrRef();
    state.ResumeTiming();
  }
  SetPerOpCounter(state, kEntries);
}
BENCHMARK(BM_SkiplistInsert)->Unit(benchmark::kMillisecond);

// The write path's case: the same random keys in batches of 1000, each
// sorted before it is inserted (as a request's entries are). splice=1 keeps
// one Splice across the insertions; splice=0 searches every key from the
// head; splice=2 gives each batch to PutBatch, as the memtable's writer does.
void BM_SkiplistInsertSortedBatches(benchmark::State& state) {
  const int64_t mode = state.range(0);
  const bool use_splice = mode == 1;
  static const std::vector<std::string>* batches = [] {
    auto* keys = new std::vector<std::string>(TheData().put_keys);
    for (size_t b = 0; b < keys->size(); b += 1000) {
      std::sort(
          keys->begin() + b, keys->begin() + std::min(keys->size(), b + 1000),
          [](const std::string& x, const std::string& z) { return y::CompareKeys(x, z) < 0; });
    }
    return keys;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    Skiplist* l = NewSkiplist(ArenaSizeFor(*batches));
    state.ResumeTiming();
    Skiplist::Splice splice;
    if (mode == 2) {
      std::vector<Skiplist::KeyValue> batch;
      for (size_t b = 0; b < batches->size(); b += 1000) {
        batch.clear();
        for (size_t i = b; i < std::min(batches->size(), b + 1000); i++) {
          batch.push_back({(*batches)[i], Value()});
        }
        l->PutBatch(batch.data(), batch.size(), &splice);
      }
    }
    for (const auto& k : *batches) {
      if (mode == 2) break;
      if (use_splice) {
        l->Put(k, Value(), &splice);
      } else {
        l->Put(k, Value());
      }
    }
    state.PauseTiming();
    l->DecrRef();
    state.ResumeTiming();
  }
  SetPerOpCounter(state, kEntries);
}
BENCHMARK(BM_SkiplistInsertSortedBatches)
    ->ArgName("splice")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

void BM_LockedMapInsert(benchmark::State& state) {
  const Data& d = TheData();
  for (auto _ : state) {
    state.PauseTiming();
    auto* m = new LockedMap;
    std::shared_mutex mu;
    state.ResumeTiming();
    for (const auto& k : d.put_keys) {
      std::unique_lock lock(mu);
      (*m)[k] = kValue;
    }
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  SetPerOpCounter(state, kEntries);
}
BENCHMARK(BM_LockedMapInsert)->Unit(benchmark::kMillisecond);

void BM_SkiplistGet(benchmark::State& state) {
  static Skiplist* list = Fill();  // built once, by the first thread to get here
  const Data& d = TheData();
  std::mt19937_64 rng(state.thread_index() + 1);
  int64_t found = 0;
  for (auto _ : state) {
    y::ValueStruct v = list->Get(d.get_keys[rng() % kEntries]);
    found += v.Version == kVersion;
    benchmark::DoNotOptimize(v);
  }
  if (found != state.iterations()) state.SkipWithError("a key was not found");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SkiplistGet)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_LockedMapGet(benchmark::State& state) {
  static std::shared_mutex mu;
  static LockedMap* map = [] {
    auto* m = new LockedMap;
    for (const auto& k : TheData().put_keys) (*m)[k] = kValue;
    return m;
  }();
  const Data& d = TheData();
  std::mt19937_64 rng(state.thread_index() + 1);
  int64_t found = 0;
  for (auto _ : state) {
    std::shared_lock lock(mu);
    // Newest version <= kReadTs of the user key: the first entry at or after
    // the lookup key, as Skiplist::Get does.
    auto it = map->lower_bound(d.get_keys[rng() % kEntries]);
    found += it != map->end();
    benchmark::DoNotOptimize(it);
  }
  if (found != state.iterations()) state.SkipWithError("a key was not found");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedMapGet)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace vallow::skl

BENCHMARK_MAIN();
