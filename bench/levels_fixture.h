// The data set of the levels lookup benchmarks: 1M keys in 50 tables on 4
// levels (4 overlapping level-0 tables, then 6, 12 and 28 sorted tables with
// disjoint ranges per level, 20,000 keys each), and the levels controller
// over it: 4 KiB blocks, a bloom filter asked for 1% false positives, no
// compression, a block cache large enough for every block, as an open
// database reads them. Stored keys are the even numbers, absent keys the odd
// ones in between.
#ifndef VALLOW_BENCH_LEVELS_FIXTURE_H_
#define VALLOW_BENCH_LEVELS_FIXTURE_H_

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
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

namespace levels_bench {

inline constexpr int kKeys = 1'000'000;
inline constexpr int kLevels = 4;
inline constexpr int kTablesPerLevel[kLevels] = {4, 6, 12, 28};
inline constexpr int kTables = 50;
inline constexpr int kBlockSize = 4096;
inline constexpr uint64_t kVersion = 1;

inline std::string UserKey(uint64_t n) { return fmt::format("key{:012d}", n); }
inline std::string ValueOf(uint64_t n) {
  return fmt::format("value-{:08d}-{}", n, std::string(n % 40, 'v'));
}

// One table of the layout: its level and its key numbers in order.
struct TableSpec {
  int level = 0;
  std::vector<uint64_t> keys;
};

// The tables, level 0 first, each level in key order. Key i goes to table
// slot (i * 2654435761) mod 50: slots 0-3 are the level-0 tables (each
// spans the whole key range), the other slots pick the level, whose keys
// are then cut into consecutive runs so that its tables do not overlap.
inline std::vector<TableSpec> Layout() {
  auto levelOfSlot = [](int slot) {
    int first = 0;
    for (int l = 0; l < kLevels; ++l) {
      if (slot < first + kTablesPerLevel[l]) return l;
      first += kTablesPerLevel[l];
    }
    return kLevels - 1;
  };
  std::vector<std::vector<uint64_t>> perLevel(kLevels);
  std::vector<std::vector<uint64_t>> l0(kTablesPerLevel[0]);
  for (uint64_t i = 0; i < kKeys; ++i) {
    const int slot = static_cast<int>((i * 2654435761u) % kTables);
    const int level = levelOfSlot(slot);
    (level == 0 ? l0[slot] : perLevel[level]).push_back(2 * i);
  }
  std::vector<TableSpec> out;
  for (auto& keys : l0) out.push_back({0, std::move(keys)});
  for (int l = 1; l < kLevels; ++l) {
    const auto& keys = perLevel[l];
    const size_t n = kTablesPerLevel[l];
    for (size_t j = 0; j < n; ++j) {
      out.push_back({l, std::vector<uint64_t>(keys.begin() + keys.size() * j / n,
                                              keys.begin() + keys.size() * (j + 1) / n)});
    }
  }
  return out;
}

inline std::string TempDir(const char* name) {
  std::string tmpl = fmt::format("/tmp/vallow-{}-XXXXXX", name);
  return mkdtemp(tmpl.data());
}

struct VallowLevels {
  std::string dir;
  std::unique_ptr<vallow::table::BlockCacheType> cache;
  std::unique_ptr<vallow::table::BlockCacheAdapter> adapter;
  std::unique_ptr<vallow::LevelsController> lc;
};

// Built once per process; its directory is removed at exit.
inline VallowLevels& Vallow() {
  static VallowLevels* f = [] {
    auto* f = new VallowLevels;
    f->dir = TempDir("levels-bench");
    std::atexit([] { std::filesystem::remove_all(Vallow().dir); });

    vallow::cache::Config<std::string, std::shared_ptr<vallow::table::Block>> cc;
    cc.NumCounters = 1'000'000;
    cc.MaxCost = 1ll << 30;
    cc.BufferItems = 64;
    f->cache = std::move(vallow::table::BlockCacheType::New(cc)).value();
    f->adapter = std::make_unique<vallow::table::BlockCacheAdapter>(f->cache.get());

    vallow::table::Options topt;
    topt.BlockSize = kBlockSize;
    topt.BloomFalsePositive = 0.01;
    topt.TableSize = 64 << 20;
    topt.BlockCache = f->adapter.get();

    vallow::Manifest m = vallow::createManifest();
    uint64_t id = 1;
    for (const TableSpec& spec : Layout()) {
      vallow::table::Builder b(topt);
      for (uint64_t n : spec.keys) {
        const std::string val = ValueOf(n);
        vallow::y::ValueStruct v;
        v.Value = val;
        b.Add(vallow::y::KeyWithTs(UserKey(n), kVersion), v, 0);
      }
      auto t = vallow::table::CreateTable(vallow::table::NewFilename(id, f->dir), &b);
      if (!t.ok() || !(*t)->Close().ok()) std::abort();
      auto change = vallow::newCreateChange(id, spec.level, 0, vallow::options::CompressionNone);
      if (!vallow::applyManifestChange(&m, change).ok()) std::abort();
      ++id;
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

// Tables whose blocks point lookups have read so far (their bloom filter
// admitted the key), over all levels.
inline int64_t VallowTablesRead() {
  int64_t n = 0;
  for (int l = 0; l < kLevels; ++l) {
    n += vallow::y::MetricMapValue("vallow_get_num_lsm", fmt::format("l{}", l)).value_or(0);
  }
  return n;
}

}  // namespace levels_bench

#endif  // VALLOW_BENCH_LEVELS_FIXTURE_H_
