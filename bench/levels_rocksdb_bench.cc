// Point lookups over the data set of levels_fixture.h (1M keys, 50 tables, 4
// levels), side by side: vallow's levels controller and RocksDB's DB::Get
// over the same keys and values in the same table layout (SST files
// ingested level by level, deepest first, so that they land at the same
// levels; compaction off).
//
// Like for like: both read through a block cache that holds every block,
// without checksum checks, uncompressed 4 KiB blocks, a full-key bloom
// filter of the same size (vallow's "1%" filter has 7 bits per key; RocksDB
// gets 7 bits per key too), table indexes and filters in memory.
// tables_read: tables per lookup whose filter admitted the key (vallow: its
// per-level read counters during the timed loop; RocksDB: its perf
// context's bloom_sst_hit_count, counted in an untimed pass afterwards).
#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/perf_context.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>

#include <random>

#include "levels_fixture.h"

namespace {

using namespace levels_bench;

constexpr int kRocksBloomBits = 7;

struct RocksLevels {
  std::string dir;
  std::unique_ptr<rocksdb::DB> db;
};

rocksdb::Options RocksOptions() {
  rocksdb::Options o;
  rocksdb::BlockBasedTableOptions t;
  t.block_size = kBlockSize;
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(kRocksBloomBits));
  t.block_cache = rocksdb::NewLRUCache(1ull << 30);
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  o.compression = rocksdb::kNoCompression;
  o.create_if_missing = true;
  o.num_levels = kLevels;
  o.disable_auto_compactions = true;
  o.allow_mmap_reads = true;
  o.max_open_files = -1;
  return o;
}

RocksLevels& Rocks() {
  static RocksLevels* f = [] {
    auto* f = new RocksLevels;
    f->dir = TempDir("levels-rocksdb-bench");
    std::atexit([] { std::filesystem::remove_all(Rocks().dir); });
    rocksdb::Options o = RocksOptions();
    rocksdb::DB* db = nullptr;
    if (!rocksdb::DB::Open(o, f->dir + "/db", &db).ok()) std::abort();
    f->db.reset(db);

    std::vector<std::vector<std::string>> perLevel(kLevels);
    int seq = 0;
    for (const TableSpec& spec : Layout()) {
      std::string name = fmt::format("{}/in-{}.sst", f->dir, ++seq);
      rocksdb::SstFileWriter w(rocksdb::EnvOptions(), o);
      if (!w.Open(name).ok()) std::abort();
      for (uint64_t n : spec.keys) {
        if (!w.Put(UserKey(n), ValueOf(n)).ok()) std::abort();
      }
      if (!w.Finish().ok()) std::abort();
      perLevel[spec.level].push_back(name);
    }
    rocksdb::IngestExternalFileOptions ifo;
    ifo.move_files = true;
    // Deepest level first: each later batch overlaps the one below and so
    // lands one level up; level-0 tables overlap each other and go one by one.
    for (int l = kLevels - 1; l >= 1; --l) {
      if (!f->db->IngestExternalFile(perLevel[l], ifo).ok()) std::abort();
    }
    for (const std::string& name : perLevel[0]) {
      if (!f->db->IngestExternalFile({name}, ifo).ok()) std::abort();
    }
    rocksdb::ColumnFamilyMetaData md;
    f->db->GetColumnFamilyMetaData(&md);
    for (int l = 0; l < kLevels; ++l) {
      if (static_cast<int>(md.levels[l].files.size()) != kTablesPerLevel[l]) {
        fmt::print(stderr, "rocksdb level {} holds {} files, not {}\n", l,
                   md.levels[l].files.size(), kTablesPerLevel[l]);
      }
    }
    return f;
  }();
  return *f;
}

uint64_t KeyNumber(std::mt19937_64& rng, bool present) {
  return 2 * (rng() % kKeys) + (present ? 0 : 1);
}

void VallowLookup(benchmark::State& state, bool present) {
  VallowLevels& f = Vallow();
  std::mt19937_64 rng(present ? 1 : 2);
  std::string buf;
  const uint64_t readTs = UINT64_MAX - 1;
  for (uint64_t i = 0; i < kKeys; i += 7) {  // warm the block cache
    auto r = f.lc->get(vallow::y::KeyWithTs(UserKey(2 * i), readTs), {}, 0, &buf);
    benchmark::DoNotOptimize(r);
  }
  int64_t found = 0;
  const int64_t before = VallowTablesRead();
  for (auto _ : state) {
    auto r = f.lc->get(vallow::y::KeyWithTs(UserKey(KeyNumber(rng, present)), readTs), {}, 0, &buf);
    if (!r.ok()) {
      state.SkipWithError(r.status().ToString().c_str());
      break;
    }
    found += r->Version != 0;
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["tables_read"] = static_cast<double>(VallowTablesRead() - before) / iters;
  state.counters["found"] = static_cast<double>(found) / iters;
}

void RocksLookup(benchmark::State& state, bool present) {
  RocksLevels& f = Rocks();
  std::mt19937_64 rng(present ? 1 : 2);
  rocksdb::ReadOptions ro;
  ro.verify_checksums = false;
  std::string value;
  for (uint64_t i = 0; i < kKeys; i += 7) {  // warm the block cache
    benchmark::DoNotOptimize(f.db->Get(ro, UserKey(2 * i), &value));
  }
  int64_t found = 0;
  for (auto _ : state) {
    rocksdb::Status s = f.db->Get(ro, UserKey(KeyNumber(rng, present)), &value);
    found += s.ok();
  }
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());

  // The filter's admissions, counted apart so that the counting costs the
  // timed loop nothing.
  constexpr int kCounted = 100'000;
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
  rocksdb::get_perf_context()->Reset();
  for (int i = 0; i < kCounted; ++i) (void)f.db->Get(ro, UserKey(KeyNumber(rng, present)), &value);
  state.counters["tables_read"] =
      static_cast<double>(rocksdb::get_perf_context()->bloom_sst_hit_count) / kCounted;
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
}

void BM_VallowGetPresent(benchmark::State& state) { VallowLookup(state, true); }
void BM_VallowGetAbsent(benchmark::State& state) { VallowLookup(state, false); }
void BM_RocksDBGetPresent(benchmark::State& state) { RocksLookup(state, true); }
void BM_RocksDBGetAbsent(benchmark::State& state) { RocksLookup(state, false); }

BENCHMARK(BM_VallowGetPresent);
BENCHMARK(BM_RocksDBGetPresent);
BENCHMARK(BM_VallowGetAbsent);
BENCHMARK(BM_RocksDBGetAbsent);

}  // namespace

BENCHMARK_MAIN();
