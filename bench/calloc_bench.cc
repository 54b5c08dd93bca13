// Manual memory against the general heap: Calloc/Free against calloc/free
// of the same sizes, and Allocator::Allocate against operator new for many
// small buffers that die together.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "z/allocator.h"
#include "z/calloc.h"

namespace {

void BM_Calloc(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    vallow::z::Region r = vallow::z::Calloc(n, "bench");
    benchmark::DoNotOptimize(r.data());
  }
}
BENCHMARK(BM_Calloc)->Arg(64)->Arg(4096)->Arg(1 << 20)->ThreadRange(1, 8);

void BM_HeapCalloc(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::calloc(n, 1);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_HeapCalloc)->Arg(64)->Arg(4096)->Arg(1 << 20)->ThreadRange(1, 8);

// 10000 buffers of 100 bytes, then all dropped at once.
void BM_AllocatorBatch(benchmark::State& state) {
  auto a = vallow::z::Allocator::New(1 << 20, "bench");
  for (auto _ : state) {
    for (int i = 0; i < 10000; i++) benchmark::DoNotOptimize(a->Allocate(100).data());
    a->Reset();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_AllocatorBatch);

void BM_NewBatch(benchmark::State& state) {
  std::vector<std::unique_ptr<char[]>> bufs;
  bufs.reserve(10000);
  for (auto _ : state) {
    for (int i = 0; i < 10000; i++) {
      bufs.emplace_back(new char[100]);
      benchmark::DoNotOptimize(bufs.back().get());
    }
    bufs.clear();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_NewBatch);

}  // namespace

BENCHMARK_MAIN();
