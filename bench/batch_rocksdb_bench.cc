// Bulk loading through a write batch, side by side with RocksDB's
// WriteBatch on the same data: each iteration loads 100,000 new entries
// (16-byte keys, values of 100 B or 16 KiB) from one thread and waits until
// all are written.
//
// vallow: one WriteBatch, Set per entry, Flush at the end; the batch cuts
// the stream into transactions as large as one request may be and keeps up
// to 16 commits in flight. RocksDB: a rocksdb::WriteBatch of 1000 entries
// per DB::Write (the usual way to bulk load through its write path). Both
// log every write (vallow: memtable log and value log; RocksDB: its WAL),
// sync nothing, and have 64 MiB memtables; vallow keeps values of 1 KiB and
// more in its value log. Reported: entries/s (items_per_second) and value
// bytes/s on wall time, with process CPU beside it.
//
// Every benchmark opens a fresh database in its own temporary directory
// (under $VALLOW_BENCH_DIR, else /tmp) and removes it afterwards.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "batch.h"
#include "db.h"

namespace {

constexpr int64_t kMemTableSize = 64 << 20;
constexpr int64_t kEntriesPerIteration = 100000;
constexpr int kRocksBatch = 1000;

std::string NewDir(const char* side) {
  const char* base = std::getenv("VALLOW_BENCH_DIR");
  std::string tmpl = fmt::format("{}/vallow-batch-bench-{}-XXXXXX", base ? base : "/tmp", side);
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

const std::string& Value(size_t size) {
  static const std::string v = [] {
    std::string s(16 << 10, 'x');
    std::mt19937 rng(1);
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  }();
  static const std::string small = v.substr(0, 100);
  return size <= small.size() ? small : v;
}

std::string Key(uint64_t n) { return fmt::format("{:016d}", n); }

void SetCounters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kEntriesPerIteration);
  state.SetBytesProcessed(state.iterations() * kEntriesPerIteration * state.range(0));
}

void BM_VallowWriteBatch(benchmark::State& state) {
  const std::string dir = NewDir("vallow");
  vallow::Options opt = vallow::DefaultOptions(dir)
                            .WithMemTableSize(kMemTableSize)
                            .WithValueThreshold(1 << 10)
                            .WithSyncWrites(false)
                            // No compactions run in this build: lift the
                            // level-0 stall so flushed tables do not stop
                            // the writes (RocksDB compacts as usual).
                            .WithNumLevelZeroTablesStall(1 << 20)
                            .WithLoggingLevel(vallow::LoggingLevel::WARNING);
  auto r = vallow::DB::Open(opt);
  if (!r.ok()) {
    state.SkipWithError(r.status().message().c_str());
    return;
  }
  std::unique_ptr<vallow::DB> db = std::move(r).value();
  const std::string& value = Value(static_cast<size_t>(state.range(0)));
  uint64_t n = 0;
  for (auto _ : state) {
    std::unique_ptr<vallow::WriteBatch> wb = db->NewWriteBatch();
    vallow::Status s;
    for (int64_t i = 0; i < kEntriesPerIteration && s.ok(); i++) s = wb->Set(Key(n++), value);
    if (s.ok()) s = wb->Flush();
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      break;
    }
  }
  SetCounters(state);
  (void)db->Close();
  db.reset();
  std::filesystem::remove_all(dir);
}

void BM_RocksDBWriteBatch(benchmark::State& state) {
  const std::string dir = NewDir("rocksdb");
  rocksdb::Options opt;
  opt.create_if_missing = true;
  opt.write_buffer_size = kMemTableSize;
  opt.IncreaseParallelism(4);
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(opt, dir, &raw);
  if (!s.ok()) {
    state.SkipWithError(s.ToString().c_str());
    return;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteOptions wo;
  wo.sync = false;
  const std::string& value = Value(static_cast<size_t>(state.range(0)));
  uint64_t n = 0;
  for (auto _ : state) {
    rocksdb::WriteBatch wb;
    for (int64_t i = 0; i < kEntriesPerIteration && s.ok(); i++) {
      s = wb.Put(Key(n++), value);
      if (s.ok() && wb.Count() == kRocksBatch) {
        s = db->Write(wo, &wb);
        wb.Clear();
      }
    }
    if (s.ok() && wb.Count() > 0) s = db->Write(wo, &wb);
    if (!s.ok()) {
      state.SkipWithError(s.ToString().c_str());
      break;
    }
  }
  SetCounters(state);
  db.reset();
  std::filesystem::remove_all(dir);
}

// Rows: value bytes; each peer right after vallow on the same row.
void Rows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"value"});
  b->Arg(100);
}
void LargeRows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"value"});
  b->Arg(16 << 10);
}

#define BATCH_BENCH(fn, rows) \
  BENCHMARK(fn)->Apply(rows)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)

BATCH_BENCH(BM_VallowWriteBatch, Rows);
BATCH_BENCH(BM_RocksDBWriteBatch, Rows);
BATCH_BENCH(BM_VallowWriteBatch, LargeRows);
BATCH_BENCH(BM_RocksDBWriteBatch, LargeRows);

}  // namespace

BENCHMARK_MAIN();
