// CRC-32C on the block sizes the engine sums (log records ~1 KiB, table
// blocks 4 KiB, 1 MiB): the engine's Crc32c (ISA-L), a plain loop over the
// SSE4.2 crc32 instruction, and the table-driven reference. This is the
// measurement behind using ISA-L.
#include <benchmark/benchmark.h>
#include <nmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "y/checksum.h"

namespace {

std::string Data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 2654435761u >> 13);
  return s;
}

__attribute__((target("sse4.2"))) uint32_t InstructionCrc32c(const std::string& s) {
  uint64_t c = 0xFFFFFFFFu;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n) c32 = _mm_crc32_u8(c32, static_cast<uint8_t>(*p++));
  return ~c32;
}

void BM_Vallow(benchmark::State& state) {
  std::string s = Data(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vallow::y::Crc32c(s));
  state.SetBytesProcessed(state.iterations() * s.size());
}

void BM_VallowPortable(benchmark::State& state) {
  std::string s = Data(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(vallow::y::Crc32cExtendPortable(0, s.data(), s.size()));
  state.SetBytesProcessed(state.iterations() * s.size());
}

void BM_Instruction(benchmark::State& state) {
  std::string s = Data(state.range(0));
  if (!__builtin_cpu_supports("sse4.2")) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  if (InstructionCrc32c(s) != vallow::y::Crc32c(s)) {
    state.SkipWithError("results disagree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(InstructionCrc32c(s));
  state.SetBytesProcessed(state.iterations() * s.size());
}

BENCHMARK(BM_Vallow)->Arg(64)->Arg(1 << 10)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_VallowPortable)->Arg(64)->Arg(1 << 10)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Instruction)->Arg(64)->Arg(1 << 10)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
