// Sorted-table building and reading, side by side with RocksDB's
// SstFileWriter / SstFileReader on the same data: 1M entries of 16-byte
// keys and 100-byte values, 4 KiB blocks, a 1% bloom filter.
//
// Both sides read through a memory mapping without checksum checks.
// Build: MB/s of key+value bytes written to a synced file. Lookups: one
// long-lived iterator per side, Seek to a random present or absent key
// (vallow consults its bloom filter first, as a point read does). Scan:
// full forward iteration, entries/s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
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

vallow::table::Options VallowOptions(vallow::options::CompressionType c) {
  vallow::table::Options o;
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

std::string BuildVallow(vallow::options::CompressionType c) {
  std::string name = vallow::table::NewFilename(++file_seq, Dir());
  Builder b(VallowOptions(c));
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

void BM_Build(benchmark::State& state, bool vallow, bool snappy) {
  for (auto _ : state) {
    std::string name =
        vallow ? BuildVallow(snappy ? vallow::options::CompressionSnappy
                                    : vallow::options::CompressionNone)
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

void BM_VallowGet(benchmark::State& state, bool present, bool use_bloom) {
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
    if (use_bloom && (*t)->DoesNotHave(vallow::y::Hash(uk))) continue;
    key = vallow::y::KeyWithTs(uk, UINT64_MAX);
    it->Seek(key);
    if (it->Valid() && vallow::y::ParseKey(it->Key()) == uk) {
      benchmark::DoNotOptimize(it->Value());
      ++found;
    }
  }
  if (present && found != state.iterations()) state.SkipWithError("present key not found");
  (void)it->Close();
  // The benchmark's table is kept on disk for later runs: no DecrRef.
}

void BM_RocksGet(benchmark::State& state, bool present) {
  rocksdb::SstFileReader r(RocksOptions(rocksdb::kNoCompression));
  if (!r.Open(RocksFile()).ok()) std::abort();
  std::unique_ptr<rocksdb::Iterator> it(r.NewIterator(RocksRead()));
  auto order = Order();
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    uint64_t n = order[i++ % order.size()];
    std::string uk = present ? UserKey(n) : AbsentKey(n);
    it->Seek(uk);
    if (it->Valid() && it->key() == uk) {
      benchmark::DoNotOptimize(it->value());
      ++found;
    }
  }
  if (present && found != state.iterations()) state.SkipWithError("present key not found");
}

void BM_VallowScan(benchmark::State& state) {
  auto t = Table::Open(VallowFile(), VallowOptions(vallow::options::CompressionNone));
  if (!t.ok()) std::abort();
  int64_t n = 0;
  for (auto _ : state) {
    auto it = (*t)->NewIterator({});
    for (it->Rewind(); it->Valid(); it->Next()) {
      benchmark::DoNotOptimize(it->Value());
      ++n;
    }
    (void)it->Close();
  }
  state.SetItemsProcessed(n);
}

void BM_RocksScan(benchmark::State& state) {
  rocksdb::SstFileReader r(RocksOptions(rocksdb::kNoCompression));
  if (!r.Open(RocksFile()).ok()) std::abort();
  int64_t n = 0;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(r.NewIterator(RocksRead()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      benchmark::DoNotOptimize(it->value());
      ++n;
    }
  }
  state.SetItemsProcessed(n);
}

BENCHMARK_CAPTURE(BM_Build, vallow_none, true, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Build, rocksdb_none, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Build, vallow_snappy, true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Build, rocksdb_snappy, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VallowGet, present, true, true);
BENCHMARK_CAPTURE(BM_RocksGet, present, true);
BENCHMARK_CAPTURE(BM_VallowGet, absent, false, true);
// The same seek without the bloom filter, as RocksDB's iterator does it.
BENCHMARK_CAPTURE(BM_VallowGet, absent_seek_only, false, false);
BENCHMARK_CAPTURE(BM_RocksGet, absent, false);
BENCHMARK(BM_VallowScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RocksScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
