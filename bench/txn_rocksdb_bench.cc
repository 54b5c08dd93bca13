// Transaction commits, side by side with RocksDB's OptimisticTransactionDB on
// the same workload: each iteration is one committed transaction of 1 or
// 1000 blind writes (16-byte keys, distinct across threads, values of 100 B
// or 16 KiB), from 1 or 16 committing threads at once.
//
// Both sides log every commit (vallow: memtable log and value log; RocksDB:
// its WAL) and sync nothing; both have 64 MiB memtables. Vallow keeps values
// of 1 KiB and more in its value log (ValueThreshold 1 KiB), so the 16 KiB
// rows measure its key-value separation against RocksDB writing the value
// into its WAL and memtable. Reported: commits/s (items_per_second),
// entries/s and value bytes/s, on wall time, with process CPU beside it.
//
// Every benchmark opens a fresh database in its own temporary directory
// (under $VALLOW_BENCH_DIR, else /tmp) and removes it afterwards.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "db.h"
#include "txn.h"

namespace {

constexpr int64_t kMemTableSize = 64 << 20;

std::string NewDir(const char* side) {
  const char* base = std::getenv("VALLOW_BENCH_DIR");
  std::string tmpl = fmt::format("{}/vallow-txn-bench-{}-XXXXXX", base ? base : "/tmp", side);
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

// 16 bytes: the thread and its running count, so no two commits write the
// same key and no transaction can conflict.
std::string Key(int thread, uint64_t n) { return fmt::format("{:04d}{:012d}", thread, n); }

void SetCounters(benchmark::State& state, int64_t batch) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * batch * state.range(1));
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                   benchmark::Counter::kIsRate);
}

// ---- vallow ----

struct VallowSide {
  std::string dir;
  std::unique_ptr<vallow::DB> db;
};
VallowSide* vallowSide = nullptr;

void BM_Vallow(benchmark::State& state) {
  const int64_t batch = state.range(0);
  const size_t valueSize = static_cast<size_t>(state.range(1));
  if (state.thread_index() == 0) {
    vallowSide = new VallowSide;
    vallowSide->dir = NewDir("vallow");
    vallow::Options opt = vallow::DefaultOptions(vallowSide->dir)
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
    vallowSide->db = std::move(r).value();
  }
  const std::string& value = Value(valueSize);
  uint64_t n = 0;
  for (auto _ : state) {
    std::unique_ptr<vallow::Txn> txn = vallowSide->db->NewTransaction(true);
    for (int64_t i = 0; i < batch; i++) {
      vallow::Status s = txn->Set(Key(state.thread_index(), n++), value);
      if (!s.ok()) {
        state.SkipWithError(s.message().c_str());
        break;
      }
    }
    vallow::Status s = txn->Commit();
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      break;
    }
  }
  SetCounters(state, batch);
  if (state.thread_index() == 0) {
    if (vallowSide->db) (void)vallowSide->db->Close();
    vallowSide->db.reset();
    std::filesystem::remove_all(vallowSide->dir);
    delete vallowSide;
    vallowSide = nullptr;
  }
}

// ---- RocksDB ----

struct RocksSide {
  std::string dir;
  rocksdb::OptimisticTransactionDB* db = nullptr;
};
RocksSide* rocksSide = nullptr;

void BM_RocksDB(benchmark::State& state) {
  const int64_t batch = state.range(0);
  const size_t valueSize = static_cast<size_t>(state.range(1));
  if (state.thread_index() == 0) {
    rocksSide = new RocksSide;
    rocksSide->dir = NewDir("rocksdb");
    rocksdb::Options opt;
    opt.create_if_missing = true;
    opt.write_buffer_size = kMemTableSize;
    opt.IncreaseParallelism(4);
    // Keep flushed memtables for the commit-time write checks of
    // transactions that started before a flush.
    opt.max_write_buffer_size_to_maintain = 4 * kMemTableSize;
    rocksdb::Status s = rocksdb::OptimisticTransactionDB::Open(opt, rocksSide->dir, &rocksSide->db);
    if (!s.ok()) {
      state.SkipWithError(s.ToString().c_str());
      return;
    }
  }
  rocksdb::WriteOptions wo;
  wo.sync = false;
  wo.disableWAL = false;
  const std::string& value = Value(valueSize);
  rocksdb::Transaction* txn = nullptr;
  uint64_t n = 0;
  int64_t retries = 0;
  for (auto _ : state) {
    const uint64_t first = n;
    for (;;) {
      n = first;
      txn = rocksSide->db->BeginTransaction(wo, rocksdb::OptimisticTransactionOptions(), txn);
      rocksdb::Status s;
      for (int64_t i = 0; i < batch && s.ok(); i++)
        s = txn->Put(Key(state.thread_index(), n++), value);
      if (s.ok()) s = txn->Commit();
      // Its write check could not be made against the memtables kept:
      // try again, as an application would.
      if (s.IsBusy() || s.IsTryAgain()) {
        retries++;
        continue;
      }
      if (!s.ok()) state.SkipWithError(s.ToString().c_str());
      break;
    }
  }
  state.counters["retries"] = static_cast<double>(retries);
  delete txn;
  SetCounters(state, batch);
  if (state.thread_index() == 0) {
    delete rocksSide->db;
    std::filesystem::remove_all(rocksSide->dir);
    delete rocksSide;
    rocksSide = nullptr;
  }
}

// Rows: {entries per transaction, value bytes} x {1, 16} threads, each peer
// right after vallow on the same row.
void Rows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"batch", "value"});
  for (int64_t batch : {1, 1000}) {
    for (int64_t value : {100, 16 << 10}) b->Args({batch, value});
  }
}

#define TXN_BENCH(fn, threads) \
  BENCHMARK(fn)->Apply(Rows)->Threads(threads)->UseRealTime()->MeasureProcessCPUTime()

TXN_BENCH(BM_Vallow, 1);
TXN_BENCH(BM_RocksDB, 1);
TXN_BENCH(BM_Vallow, 16);
TXN_BENCH(BM_RocksDB, 16);

}  // namespace

BENCHMARK_MAIN();
