// Sorted-table building and reading, side by side with RocksDB on the same
// data: 1M entries of 16-byte keys and 100-byte values, 4 KiB blocks, a 1%
// bloom filter. Each row pair works at the same layer with the same
// semantics on both sides:
//
// Build: MB/s of key+value bytes written to a synced file (our Builder
// against RocksDB's SstFileWriter). RocksDB compresses on the calling
// thread, so the Snappy pair runs ours with no block workers; the row with
// workers reports process CPU time beside wall time (CPU column).
// Point lookups, present and absent keys: our table-level point read (the
// bloom filter, then a Seek on one long-lived iterator) against RocksDB's
// own bloom-first point read, a Get on the table ingested into a database.
// Scan: a full forward walk at the user-visible level on both sides: on
// ours, the table iterator with what a database iterator adds (drop the
// version suffix, yield only the newest visible version of each user key,
// skip deleted and expired entries), against the iterator of RocksDB's
// SstFileReader, which does the same over its table. The raw table walk is
// reported beside it, without a peer.
//
// Both sides read through a memory mapping, without block cache and
// without checksum checks (our default verification mode is none).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "meta.h"
#include "table/builder.h"
#include "table/iterator.h"
#include "table/table.h"
#include "y/bloom.h"
#include "y/key.h"

namespace {

using vallow::table::Builder;
using vallow::table::Table;

constexpr int kEntries = 1'000'000;
constexpr int kValueSize = 100;
constexpr int kBlockSize = 4096;
constexpr double kBloomFp = 0.01;

std::string UserKey(uint64_t i) { return fmt::format("{:016d}", i * 2); }        // present
std::string AbsentKey(uint64_t i) { return fmt::format("{:016d}", i * 2 + 1); }  // absent

const std::string& Value() {
  static const std::string v = [] {
    std::string s(kValueSize, 'x');
    std::mt19937 rng(1);
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);  // compressible-ish text
    return s;
  }();
  return v;
}

const std::string& Dir() {
  static const std::string d = [] {
    char tmpl[] = "/tmp/vallow-table-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    std::string p = tmpl;
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return p;
  }();
  return d;
}

// `workers`: the builder's BlockWorkers (-1: one per core; 0: none).
vallow::table::Options VallowOptions(vallow::options::CompressionType c, int workers = -1) {
  vallow::table::Options o;
  o.BlockWorkers = workers;
  o.BlockSize = kBlockSize;
  o.BloomFalsePositive = kBloomFp;
  o.TableSize = 1ull << 30;
  o.Compression = c;
  return o;
}

rocksdb::Options RocksOptions(rocksdb::CompressionType c) {
  rocksdb::Options o;
  rocksdb::BlockBasedTableOptions t;
  t.block_size = kBlockSize;
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));  // ~1% false positives
  t.no_block_cache = true;  // ours reads blocks straight from the mapping too
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  o.compression = c;
  // Read like vallow does: through a mapping, blocks not checksummed
  // (vallow's default verification mode is none).
  o.allow_mmap_reads = true;
  return o;
}

rocksdb::ReadOptions RocksRead() {
  rocksdb::ReadOptions r;
  r.verify_checksums = false;
  return r;
}

int file_seq = 0;

std::string BuildVallow(vallow::options::CompressionType c, int workers = -1) {
  std::string name = vallow::table::NewFilename(++file_seq, Dir());
  Builder b(VallowOptions(c, workers));
  std::string key;
  vallow::y::ValueStruct v;
  v.Value = Value();
  for (int i = 0; i < kEntries; ++i) {
    key.clear();
    vallow::y::AppendKeyWithTs(&key, UserKey(i), 1);
    b.Add(key, v, 0);
  }
  auto t = vallow::table::CreateTable(name, &b);
  if (!t.ok()) std::abort();
  return name;
}

std::string BuildRocks(rocksdb::CompressionType c) {
  std::string name = fmt::format("{}/rocks-{}.sst", Dir(), ++file_seq);
  rocksdb::Options o = RocksOptions(c);
  rocksdb::SstFileWriter w(rocksdb::EnvOptions(), o);
  if (!w.Open(name).ok()) std::abort();
  for (int i = 0; i < kEntries; ++i) {
    if (!w.Put(UserKey(i), Value()).ok()) std::abort();
  }
  if (!w.Finish().ok()) std::abort();
  return name;
}

// `workers` applies to our side only (RocksDB's writer has none).
void BM_Build(benchmark::State& state, bool vallow, bool snappy, int workers) {
  for (auto _ : state) {
    std::string name =
        vallow ? BuildVallow(
                     snappy ? vallow::options::CompressionSnappy : vallow::options::CompressionNone,
                     workers)
               : BuildRocks(snappy ? rocksdb::kSnappyCompression : rocksdb::kNoCompression);
    state.PauseTiming();
    std::filesystem::remove(name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kEntries} * (16 + kValueSize));
}

// Tables built once, uncompressed, for the read benchmarks.
const std::string& VallowFile() {
  static const std::string f = BuildVallow(vallow::options::CompressionNone);
  return f;
}
const std::string& RocksFile() {
  static const std::string f = BuildRocks(rocksdb::kNoCompression);
  return f;
}

std::vector<uint64_t> Order() {
  std::vector<uint64_t> o(kEntries);
  for (int i = 0; i < kEntries; ++i) o[i] = i;
  std::shuffle(o.begin(), o.end(), std::mt19937_64(7));
  return o;
}

void BM_VallowGet(benchmark::State& state, bool present) {
  auto t = Table::Open(VallowFile(), VallowOptions(vallow::options::CompressionNone));
  if (!t.ok()) std::abort();
  auto it = (*t)->NewIterator({});
  auto order = Order();
  size_t i = 0;
  int64_t found = 0;
  std::string key;
  for (auto _ : state) {
    uint64_t n = order[i++ % order.size()];
    std::string uk = present ? UserKey(n) : AbsentKey(n);
    if ((*t)->DoesNotHave(vallow::y::Hash(uk))) continue;
    key = vallow::y::KeyWithTs(uk, UINT64_MAX);
    it->Seek(key);
    if (it->Valid() && vallow::y::ParseKey(it->Key()) == uk) {
      benchmark::DoNotOptimize(it->Value());
      ++found;
    }
  }
  if (present && found != state.iterations()) state.SkipWithError("present key not found");
  if (!present && found != 0) state.SkipWithError("absent key found");
  (void)it->Close();
  // The benchmark's table is kept on disk for later runs: no DecrRef.
}

// A database holding only RocksFile(), ingested (copied) into its
// bottom level; opened once, kept for the process.
rocksdb::DB* RocksDB() {
  static rocksdb::DB* db = [] {
    rocksdb::Options o = RocksOptions(rocksdb::kNoCompression);
    o.create_if_missing = true;
    o.max_open_files = -1;  // table readers (index, filter) stay open
    rocksdb::DB* d = nullptr;
    if (!rocksdb::DB::Open(o, Dir() + "/rocksdb", &d).ok()) std::abort();
    rocksdb::IngestExternalFileOptions ingest;
    ingest.move_files = false;
    if (!d->IngestExternalFile({RocksFile()}, ingest).ok()) std::abort();
    return d;
  }();
  return db;
}

void BM_RocksGet(benchmark::State& state, bool present) {
  rocksdb::DB* db = RocksDB();
  rocksdb::ReadOptions ro = RocksRead();
  auto order = Order();
  size_t i = 0;
  int64_t found = 0;
  rocksdb::PinnableSlice value;
  for (auto _ : state) {
    uint64_t n = order[i++ % order.size()];
    std::string uk = present ? UserKey(n) : AbsentKey(n);
    value.Reset();
    rocksdb::Status s = db->Get(ro, db->DefaultColumnFamily(), uk, &value);
    if (s.ok()) {
      benchmark::DoNotOptimize(value.data());
      ++found;
    } else if (!s.IsNotFound()) {
      state.SkipWithError("Get failed");
      break;
    }
  }
  if (present && found != state.iterations()) state.SkipWithError("present key not found");
  if (!present && found != 0) state.SkipWithError("absent key found");
}

// `user_level`: resolve versions as a database iterator does (see the top).
void BM_VallowScan(benchmark::State& state, bool user_level) {
  auto t = Table::Open(VallowFile(), VallowOptions(vallow::options::CompressionNone));
  if (!t.ok()) std::abort();
  const uint64_t read_ts = UINT64_MAX - 1;
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  int64_t n = 0;
  std::string last;  // user key last yielded or skipped as older
  for (auto _ : state) {
    auto it = (*t)->NewIterator({});
    last.clear();
    bool have_last = false;
    for (it->Rewind(); it->Valid(); it->Next()) {
      if (!user_level) {
        benchmark::DoNotOptimize(it->Value());
        ++n;
        continue;
      }
      std::string_view k = it->Key();
      if (vallow::y::ParseTs(k) > read_ts) continue;
      std::string_view uk = vallow::y::ParseKey(k);
      if (have_last && uk == last) continue;  // an older version
      last.assign(uk);
      have_last = true;
      vallow::y::ValueStruct v = it->Value();
      if (vallow::isDeletedOrExpired(v.Meta, v.ExpiresAt, now)) continue;
      benchmark::DoNotOptimize(uk.data());
      benchmark::DoNotOptimize(v.Value.data());
      ++n;
    }
    if (!it->status().ok()) {
      state.SkipWithError("scan failed");
      break;
    }
    (void)it->Close();
  }
  if (n != state.iterations() * int64_t{kEntries}) state.SkipWithError("scan lost entries");
  state.SetItemsProcessed(n);
}

void BM_RocksScan(benchmark::State& state) {
  rocksdb::SstFileReader r(RocksOptions(rocksdb::kNoCompression));
  if (!r.Open(RocksFile()).ok()) std::abort();
  int64_t n = 0;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(r.NewIterator(RocksRead()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      benchmark::DoNotOptimize(it->key().data());
      benchmark::DoNotOptimize(it->value().data());
      ++n;
    }
  }
  if (n != state.iterations() * int64_t{kEntries}) state.SkipWithError("scan lost entries");
  state.SetItemsProcessed(n);
}

// Every build row measures process CPU beside wall time.
#define BUILD_ROW(name, ...)                     \
  BENCHMARK_CAPTURE(BM_Build, name, __VA_ARGS__) \
      ->Unit(benchmark::kMillisecond)            \
      ->MeasureProcessCPUTime()                  \
      ->UseRealTime()

BUILD_ROW(vallow_none, true, false, -1);
BUILD_ROW(rocksdb_none, false, false, -1);
BUILD_ROW(vallow_snappy_1thread, true, true, 0);
BUILD_ROW(rocksdb_snappy_1thread, false, true, -1);
// Ours with its block workers: compare CPU, not only wall time.
BUILD_ROW(vallow_snappy_workers, true, true, -1);
BENCHMARK_CAPTURE(BM_VallowGet, present, true);
BENCHMARK_CAPTURE(BM_RocksGet, present, true);
BENCHMARK_CAPTURE(BM_VallowGet, absent, false);
BENCHMARK_CAPTURE(BM_RocksGet, absent, false);
BENCHMARK_CAPTURE(BM_VallowScan, user_level, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RocksScan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VallowScan, raw_table_no_peer, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
