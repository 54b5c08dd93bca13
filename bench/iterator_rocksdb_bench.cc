// Iteration, side by side with RocksDB's user-level iterator on the same
// data: 200 000 keys of 16 bytes written in order with 100-byte values,
// then flushed to one table on each side (vallow: close and reopen, which
// flushes the memtable into a level-0 table; RocksDB: Flush). Both resolve
// versions (one version per key here) and hide nothing else.
//
// Rows: a full forward scan and a full reverse scan (items/s = keys), and a
// random Seek followed by 10 keys (items/s = seeks). Each key and value is
// touched (summed lengths) on both sides. Vallow iterates with
// PrefetchValues off: values are inline, so there is nothing to read ahead.
//
// Databases live in temporary directories (under $VALLOW_BENCH_DIR, else
// /tmp) made once per process and removed at exit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "db.h"
#include "iterator.h"
#include "txn.h"

namespace {

constexpr int kKeys = 200000;
constexpr int kSeekRun = 10;

std::string NewDir(const char* side) {
  const char* base = std::getenv("VALLOW_BENCH_DIR");
  std::string tmpl = fmt::format("{}/vallow-iter-bench-{}-XXXXXX", base ? base : "/tmp", side);
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string Key(int i) { return fmt::format("{:016d}", i); }

std::string Value(int i) {
  std::string v(100, 'a');
  for (size_t j = 0; j < v.size(); j++) v[j] = static_cast<char>('a' + (i + j) % 26);
  return v;
}

vallow::Options VallowOptions(const std::string& dir) {
  return vallow::DefaultOptions(dir)
      .WithMemTableSize(64 << 20)
      .WithSyncWrites(false)
      .WithLoggingLevel(vallow::LoggingLevel::WARNING);
}

struct VallowSide {
  std::string dir;
  std::unique_ptr<vallow::DB> db;
  VallowSide() : dir(NewDir("vallow")) {
    auto r = vallow::DB::Open(VallowOptions(dir));
    if (!r.ok()) std::abort();
    std::unique_ptr<vallow::DB> w = std::move(r).value();
    for (int i = 0; i < kKeys;) {
      std::unique_ptr<vallow::Txn> txn = w->NewTransaction(true);
      for (int j = 0; j < 1000 && i < kKeys; j++, i++) {
        if (!txn->Set(Key(i), Value(i)).ok()) std::abort();
      }
      if (!txn->Commit().ok()) std::abort();
    }
    if (!w->Close().ok()) std::abort();
    w.reset();
    r = vallow::DB::Open(VallowOptions(dir));
    if (!r.ok()) std::abort();
    db = std::move(r).value();
  }
  ~VallowSide() {
    (void)db->Close();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

struct RocksSide {
  std::string dir;
  rocksdb::DB* db = nullptr;
  RocksSide() : dir(NewDir("rocksdb")) {
    rocksdb::Options opt;
    opt.create_if_missing = true;
    opt.write_buffer_size = 64 << 20;
    if (!rocksdb::DB::Open(opt, dir, &db).ok()) std::abort();
    rocksdb::WriteOptions wo;
    for (int i = 0; i < kKeys; i++) {
      if (!db->Put(wo, Key(i), Value(i)).ok()) std::abort();
    }
    if (!db->Flush(rocksdb::FlushOptions()).ok()) std::abort();
  }
  ~RocksSide() {
    delete db;
    std::filesystem::remove_all(dir);
  }
};

VallowSide& Vallow() {
  static VallowSide s;
  return s;
}
RocksSide& Rocks() {
  static RocksSide s;
  return s;
}

vallow::IteratorOptions ScanOptions(bool reverse) {
  vallow::IteratorOptions o;
  o.PrefetchValues = false;
  o.Reverse = reverse;
  return o;
}

// Sums key and value lengths of the current item, reading the value.
size_t Touch(vallow::Item* item) {
  size_t n = item->Key().size();
  (void)item->Value([&n](std::string_view v) {
    n += v.size();
    return vallow::Status();
  });
  return n;
}

void BM_VallowScan(benchmark::State& state) {
  const bool reverse = state.range(0) != 0;
  vallow::DB* db = Vallow().db.get();
  size_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<vallow::Txn> txn = db->NewTransaction(false);
    std::unique_ptr<vallow::Iterator> it = txn->NewIterator(ScanOptions(reverse));
    int n = 0;
    for (it->Rewind(); it->Valid(); it->Next(), n++) bytes += Touch(it->Item());
    if (n != kKeys || !it->Close().ok()) state.SkipWithError("short scan");
    txn->Discard();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_RocksDBScan(benchmark::State& state) {
  const bool reverse = state.range(0) != 0;
  rocksdb::DB* db = Rocks().db;
  size_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    int n = 0;
    if (reverse) {
      for (it->SeekToLast(); it->Valid(); it->Prev(), n++)
        bytes += it->key().size() + it->value().size();
    } else {
      for (it->SeekToFirst(); it->Valid(); it->Next(), n++)
        bytes += it->key().size() + it->value().size();
    }
    if (n != kKeys || !it->status().ok()) state.SkipWithError("short scan");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_VallowSeek10(benchmark::State& state) {
  vallow::DB* db = Vallow().db.get();
  std::mt19937 rng(1);
  size_t bytes = 0;
  std::unique_ptr<vallow::Txn> txn = db->NewTransaction(false);
  vallow::IteratorOptions opt = ScanOptions(false);
  opt.PrefetchSize = kSeekRun;
  std::unique_ptr<vallow::Iterator> it = txn->NewIterator(opt);
  for (auto _ : state) {
    it->Seek(Key(static_cast<int>(rng() % (kKeys - kSeekRun))));
    for (int i = 0; i < kSeekRun && it->Valid(); i++, it->Next()) bytes += Touch(it->Item());
  }
  (void)it->Close();
  txn->Discard();
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_RocksDBSeek10(benchmark::State& state) {
  rocksdb::DB* db = Rocks().db;
  std::mt19937 rng(1);
  size_t bytes = 0;
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
  for (auto _ : state) {
    it->Seek(Key(static_cast<int>(rng() % (kKeys - kSeekRun))));
    for (int i = 0; i < kSeekRun && it->Valid(); i++, it->Next()) {
      bytes += it->key().size() + it->value().size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VallowScan)->ArgName("reverse")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RocksDBScan)->ArgName("reverse")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VallowSeek10);
BENCHMARK(BM_RocksDBSeek10);

}  // namespace

BENCHMARK_MAIN();
