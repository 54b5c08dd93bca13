// Point lookups through the levels controller over the data set of
// levels_fixture.h (1M keys, 50 tables, 4 levels).
//
// Present: a random stored key at the newest read timestamp; level 0 is
// searched newest table first and every deeper level by one binary search,
// so a key of the last level passes the bloom filters of the tables above
// it. Absent: a random key between two stored ones, which every level is
// asked for. Beside ns per lookup each benchmark reports tables_read: tables
// per lookup whose blocks were read (the bloom filter admitted the key). For
// absent keys that is the filters' false positives over the 7 tables probed
// (4 in level 0, one per deeper level). A filter asked for 1% gets 7 bits
// and 4 probes per key, which admits about 3.6% of absent keys, so expect
// about 0.25 rather than 0.07.
#include <benchmark/benchmark.h>

#include <random>

#include "levels_fixture.h"

namespace {

using namespace levels_bench;

void Lookup(benchmark::State& state, bool present) {
  VallowLevels& f = Vallow();
  std::mt19937_64 rng(present ? 1 : 2);
  std::string buf;
  const uint64_t readTs = UINT64_MAX - 1;
  // Warm the block cache so that every run measures the same thing.
  for (uint64_t i = 0; i < kKeys; i += 7) {
    auto r = f.lc->get(vallow::y::KeyWithTs(UserKey(2 * i), readTs), {}, 0, &buf);
    benchmark::DoNotOptimize(r);
  }
  int64_t found = 0;
  const int64_t before = VallowTablesRead();
  for (auto _ : state) {
    const uint64_t n = 2 * (rng() % kKeys) + (present ? 0 : 1);
    auto r = f.lc->get(vallow::y::KeyWithTs(UserKey(n), readTs), {}, 0, &buf);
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

void BM_GetPresent(benchmark::State& state) { Lookup(state, true); }
void BM_GetAbsent(benchmark::State& state) { Lookup(state, false); }

BENCHMARK(BM_GetPresent);
BENCHMARK(BM_GetAbsent);

}  // namespace

BENCHMARK_MAIN();
