// Commits per second through the oracle with conflict detection on: each
// transaction takes a read timestamp, records two reads and two writes of
// random keys among a million, asks for its commit timestamp under the
// write-order lock and marks the commit done (the write path's part).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "oracle.h"

namespace {

vallow::Oracle* g_oracle = nullptr;

void BM_OracleCommit(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_oracle = new vallow::Oracle(false, true);
    g_oracle->setNextTs(0);
    g_oracle->txnMark().Done(0);
    g_oracle->readMark().Done(0);
    g_oracle->incrementNextTs();
  }
  std::mt19937_64 rng(state.thread_index() + 1);
  int64_t conflicts = 0;
  for (auto _ : state) {
    vallow::OracleTxn txn;
    txn.readTs = *g_oracle->readTs();
    for (int i = 0; i < 2; ++i) {
      txn.reads.push_back(vallow::KeyFingerprint(std::to_string(rng() % 1000000)));
      txn.conflictKeys.insert(vallow::KeyFingerprint(std::to_string(rng() % 1000000)));
    }
    vallow::MutexLock order(&g_oracle->writeChLock());
    auto r = g_oracle->newCommitTs(&txn);
    order.Release();
    if (!r.ok()) std::abort();
    if (r->conflict) {
      g_oracle->doneRead(&txn);
      conflicts++;
    } else {
      g_oracle->doneCommit(r->ts);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["conflicts"] = benchmark::Counter(static_cast<double>(conflicts));
  if (state.thread_index() == 0) {
    // Other threads are done once the timed loop ends for all.
    delete g_oracle;
    g_oracle = nullptr;
  }
}
BENCHMARK(BM_OracleCommit)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
