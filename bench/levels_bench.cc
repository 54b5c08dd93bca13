// Point lookups through the levels controller: 1M keys in 50 tables on 4
// levels (4 overlapping level-0 tables, then 6, 12 and 28 sorted tables with
// disjoint ranges per level), 4 KiB blocks, a 1% bloom filter, a block cache
// large enough for every block, as an open database would read them.
//
// Present: a random stored key at the newest read timestamp; level 0 is
// searched newest first and every deeper level by one binary search, so a
// key of the last level passes the bloom filters of the 9 tables above it.
// Absent: a random key between two stored ones, which every level is asked
// for. Beside ns per lookup each benchmark reports tables_read: tables per
// lookup whose blocks were read (the bloom filter admitted the key). For
// absent keys that is the filters' false positives over the 7 tables probed
// (4 in level 0, one per deeper level). A filter asked for 1% gets 7 bits
// and 4 probes per key, which admits about 3.6% of absent keys, so expect
// about 0.25 rather than 0.07.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "levels.h"
#include "manifest.h"
#include "table/builder.h"
#include "table/cache_adapter.h"
#include "table/table.h"
#include "y/key.h"
#include "y/metrics.h"

namespace {

using vallow::LevelsController;

constexpr int kKeys = 1'000'000;
constexpr int kLevels = 4;
// Tables per level; 50 in all, 20,000 keys each.
constexpr int kTablesPerLevel[kLevels] = {4, 6, 12, 28};
constexpr int kTables = 50;
constexpr uint64_t kVersion = 1;

// Stored keys are the even numbers, absent ones the odd.
std::string UserKey(uint64_t n) { return fmt::format("key{:012d}", n); }

// Key i's table slot: slots 0-3 are the level-0 tables, 4-9 level 1, 10-21
// level 2, 22-49 level 3. A multiplicative hash spreads the slots evenly.
int Slot(uint64_t i) { return static_cast<int>((i * 2654435761u) % kTables); }
int LevelOfSlot(int slot) {
  int first = 0;
  for (int l = 0; l < kLevels; ++l) {
    if (slot < first + kTablesPerLevel[l]) return l;
    first += kTablesPerLevel[l];
  }
  return kLevels - 1;
}

struct Fixture {
  std::string dir;
  std::unique_ptr<vallow::table::BlockCacheType> cache;
  std::unique_ptr<vallow::table::BlockCacheAdapter> adapter;
  std::unique_ptr<LevelsController> lc;
};

Fixture& Get() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    char tmpl[] = "/tmp/vallow-levels-bench-XXXXXX";
    f->dir = mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(Get().dir); });

    vallow::cache::Config<std::string, std::shared_ptr<vallow::table::Block>> cc;
    cc.NumCounters = 1'000'000;
    cc.MaxCost = 1ll << 30;
    cc.BufferItems = 64;
    f->cache = std::move(vallow::table::BlockCacheType::New(cc)).value();
    f->adapter = std::make_unique<vallow::table::BlockCacheAdapter>(f->cache.get());

    vallow::table::Options topt;
    topt.BlockSize = 4096;
    topt.BloomFalsePositive = 0.01;
    topt.TableSize = 64 << 20;
    topt.BlockCache = f->adapter.get();

    // Keys of each table in key order; levels 1-3 cut their keys into
    // consecutive runs so that their tables do not overlap.
    std::vector<std::vector<uint64_t>> perLevel(kLevels);
    std::vector<std::vector<uint64_t>> l0(kTablesPerLevel[0]);
    for (uint64_t i = 0; i < kKeys; ++i) {
      int slot = Slot(i);
      int level = LevelOfSlot(slot);
      if (level == 0) {
        l0[slot].push_back(2 * i);
      } else {
        perLevel[level].push_back(2 * i);
      }
    }
    vallow::Manifest m = vallow::createManifest();
    uint64_t id = 1;
    auto build = [&](const std::vector<uint64_t>& keys, size_t from, size_t to, int level) {
      vallow::table::Builder b(topt);
      for (size_t k = from; k < to; ++k) {
        std::string val = fmt::format("value-{:08d}-{}", keys[k], std::string(keys[k] % 40, 'v'));
        vallow::y::ValueStruct v;
        v.Value = val;
        b.Add(vallow::y::KeyWithTs(UserKey(keys[k]), kVersion), v, 0);
      }
      auto t = vallow::table::CreateTable(vallow::table::NewFilename(id, f->dir), &b);
      if (!t.ok() || !(*t)->Close().ok()) std::abort();
      if (!vallow::applyManifestChange(
               &m, vallow::newCreateChange(id, level, 0, vallow::options::CompressionNone))
               .ok()) {
        std::abort();
      }
      ++id;
    };
    for (const auto& keys : l0) build(keys, 0, keys.size(), 0);
    for (int l = 1; l < kLevels; ++l) {
      const auto& keys = perLevel[l];
      const size_t n = kTablesPerLevel[l];
      for (size_t j = 0; j < n; ++j) build(keys, keys.size() * j / n, keys.size() * (j + 1) / n, l);
    }

    vallow::LevelsDeps deps;
    deps.opt = vallow::DefaultOptions(f->dir);
    deps.opt.Logger = nullptr;
    deps.opt.MaxLevels = kLevels;
    deps.opt.MetricsEnabled = true;  // counts the tables whose blocks are read
    deps.tableOpts = topt;
    auto lc = vallow::newLevelsController(std::move(deps), m);
    if (!lc.ok()) {
      fmt::print(stderr, "open: {}\n", lc.status().ToString());
      std::abort();
    }
    f->lc = std::move(*lc);
    return f;
  }();
  return *f;
}

int64_t TablesRead() {
  int64_t n = 0;
  for (int l = 0; l < kLevels; ++l) {
    n += vallow::y::MetricMapValue("vallow_get_num_lsm", fmt::format("l{}", l)).value_or(0);
  }
  return n;
}

void Lookup(benchmark::State& state, bool present) {
  Fixture& f = Get();
  std::mt19937_64 rng(present ? 1 : 2);
  // Warm the block cache so that every run measures the same thing.
  std::string buf;
  const uint64_t readTs = UINT64_MAX - 1;
  for (uint64_t i = 0; i < kKeys; i += 7) {
    auto r = f.lc->get(vallow::y::KeyWithTs(UserKey(2 * i), readTs), {}, 0, &buf);
    benchmark::DoNotOptimize(r);
  }
  int64_t found = 0;
  const int64_t before = TablesRead();
  for (auto _ : state) {
    uint64_t n = 2 * (rng() % kKeys) + (present ? 0 : 1);
    auto r = f.lc->get(vallow::y::KeyWithTs(UserKey(n), readTs), {}, 0, &buf);
    if (!r.ok()) {
      state.SkipWithError(r.status().ToString().c_str());
      break;
    }
    found += r->Version != 0;
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["tables_read"] = static_cast<double>(TablesRead() - before) / iters;
  state.counters["found"] = static_cast<double>(found) / iters;
}

void BM_GetPresent(benchmark::State& state) { Lookup(state, true); }
void BM_GetAbsent(benchmark::State& state) { Lookup(state, false); }

BENCHMARK(BM_GetPresent);
BENCHMARK(BM_GetAbsent);

}  // namespace

BENCHMARK_MAIN();
