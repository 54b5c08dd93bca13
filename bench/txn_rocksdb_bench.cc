// Commits per second of write transactions, side by side with RocksDB's
// OptimisticTransactionDB on the same workload: each commit writes `entries`
// fresh keys of `value` bytes; 1 or 16 committing threads; write-ahead log
// on, no sync, on both sides.
//
// Rows: BM_Vallow/<entries>/<value bytes> and BM_RocksDB/<entries>/<value
// bytes>, each with 1 and 16 threads. items_per_second counts commits,
// bytes_per_second the value bytes committed.
//
// Both engines keep 128 MiB memtables: a vallow batch may fill 15% of one,
// and a 1000-entry commit of 16 KiB values is 16.4 MB. vallow runs no compactions in this
// build, so its level-0 stall is lifted (NumLevelZeroTablesStall) to keep
// flushed tables from stopping the writes; RocksDB compacts as usual.
#include <benchmark/benchmark.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "db.h"
#include "txn.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMemTableSize = 128 << 20;

std::string MakeTempDir() {
  char tmpl[] = "/tmp/vallow-txn-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

// Key i of thread t: fixed width, so both engines sort the same bytes.
std::string Key(int t, uint64_t i) {
  char b[32];
  snprintf(b, sizeof(b), "t%02d-%016llx", t, static_cast<unsigned long long>(i));
  return b;
}

struct VallowSide {
  std::string dir;
  std::unique_ptr<vallow::DB> db;
};
VallowSide* g_vallow = nullptr;

void BM_Vallow(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const std::string value(static_cast<size_t>(state.range(1)), 'v');
  if (state.thread_index() == 0) {
    g_vallow = new VallowSide();
    g_vallow->dir = MakeTempDir();
    vallow::Options opt = vallow::DefaultOptions(g_vallow->dir)
                              .WithMemTableSize(kMemTableSize)
                              .WithNumLevelZeroTablesStall(1 << 20)
                              .WithLogger(nullptr);
    auto db = vallow::DB::Open(opt);
    if (!db.ok()) {
      state.SkipWithError(db.status().message().c_str());
      return;
    }
    g_vallow->db = std::move(db).value();
  }
  uint64_t next = 0;
  for (auto _ : state) {
    auto txn = g_vallow->db->NewTransaction(true);
    for (int i = 0; i < entries; i++) {
      if (!txn->Set(Key(state.thread_index(), next++), value).ok()) std::abort();
    }
    vallow::Status s = txn->Commit();
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * entries * static_cast<int64_t>(value.size()));
  if (state.thread_index() == 0) {
    // Other threads are done once the timed loop ends for all.
    g_vallow->db.reset();
    fs::remove_all(g_vallow->dir);
    delete g_vallow;
    g_vallow = nullptr;
  }
}

struct RocksSide {
  std::string dir;
  rocksdb::OptimisticTransactionDB* db = nullptr;
};
RocksSide* g_rocks = nullptr;

void BM_RocksDB(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const std::string value(static_cast<size_t>(state.range(1)), 'v');
  if (state.thread_index() == 0) {
    g_rocks = new RocksSide();
    g_rocks->dir = MakeTempDir();
    rocksdb::Options opt;
    opt.create_if_missing = true;
    opt.write_buffer_size = kMemTableSize;
    rocksdb::Status s = rocksdb::OptimisticTransactionDB::Open(opt, g_rocks->dir, &g_rocks->db);
    if (!s.ok()) {
      state.SkipWithError(s.ToString().c_str());
      return;
    }
  }
  rocksdb::WriteOptions wo;  // WAL on, no sync
  rocksdb::Transaction* txn = nullptr;
  uint64_t next = 0;
  for (auto _ : state) {
    txn = g_rocks->db->BeginTransaction(wo, rocksdb::OptimisticTransactionOptions(), txn);
    for (int i = 0; i < entries; i++) {
      if (!txn->Put(Key(state.thread_index(), next++), value).ok()) std::abort();
    }
    rocksdb::Status s = txn->Commit();
    if (!s.ok()) {
      state.SkipWithError(s.ToString().c_str());
      break;
    }
  }
  delete txn;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * entries * static_cast<int64_t>(value.size()));
  if (state.thread_index() == 0) {
    delete g_rocks->db;
    fs::remove_all(g_rocks->dir);
    delete g_rocks;
    g_rocks = nullptr;
  }
}

void Rows(benchmark::internal::Benchmark* b) {
  for (int entries : {1, 1000}) {
    for (int value : {100, 16 << 10}) b->Args({entries, value});
  }
  b->ArgNames({"entries", "value"})->Threads(1)->Threads(16)->UseRealTime();
}

BENCHMARK(BM_Vallow)->Apply(Rows);
BENCHMARK(BM_RocksDB)->Apply(Rows);

}  // namespace

BENCHMARK_MAIN();
