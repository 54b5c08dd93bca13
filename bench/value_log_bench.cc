// Value-log append of 16 KiB values beside a plain sequential write(2) of
// the same bytes into files of the same directory. Both rotate at 64 MiB.
// A finished value-log file is synced when it is cut to its length, so the
// like-for-like peer fdatasyncs each finished file (sync:1); sync:0 is the
// bare write. Times are wall-clock. Also: reads of a value through its
// pointer with and without VerifyValueChecksum.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "request.h"
#include "value_log.h"
#include "y/key.h"

namespace {

constexpr int64_t kFileSize = 64 << 20;

std::string BenchDir() {
  const char* base = std::getenv("VALLOW_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/vallow-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string Value(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 2654435761u >> 11);
  return s;
}

vallow::Options Opt(const std::string& dir) {
  vallow::Options o = vallow::DefaultOptions(dir);
  o.Logger = nullptr;
  o.ValueThreshold = 1024;
  o.ValueLogFileSize = kFileSize;
  o.MetricsEnabled = false;
  return o;
}

void BM_ValueLogAppend(benchmark::State& state) {
  const std::string dir = BenchDir();
  const std::string value = Value(state.range(0));
  {
    vallow::ValueLog vl;
    if (!vl.init(Opt(dir), nullptr, nullptr).ok() || !vl.open().ok()) std::abort();
    vallow::Request* r = vallow::Request::Get();
    r->entries().push_back(vallow::NewEntry(vallow::y::KeyWithTs("bench-key", 1), value));
    std::vector<vallow::Request*> reqs{r};
    int64_t bytes = 0;
    for (auto _ : state) {
      r->entries()[0].valThreshold = 0;
      if (!vl.write(reqs).ok()) std::abort();
      bytes += r->ptrs()[0].Len;
    }
    state.SetBytesProcessed(bytes);
    r->Finish(vallow::Status());
    (void)r->Wait();
    (void)vl.Close();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ValueLogAppend)->Arg(16 << 10)->UseRealTime();

// The peer: the same record-sized chunks appended with write(2).
void BM_PlainSequentialWrite(benchmark::State& state) {
  const std::string dir = BenchDir();
  // The value log's record of this value: header, key with version, value, CRC.
  const std::string chunk = Value(state.range(0) + 5 + 17 + 4);
  int fid = 1;
  auto open_next = [&] {
    std::string path = dir + "/" + std::to_string(fid++) + ".plain";
    return ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
  };
  int fd = open_next();
  int64_t in_file = 0, bytes = 0;
  for (auto _ : state) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    in_file += chunk.size();
    bytes += chunk.size();
    if (in_file > kFileSize) {
      if (state.range(1) != 0 && ::fdatasync(fd) != 0) std::abort();
      ::close(fd);
      fd = open_next();
      in_file = 0;
    }
  }
  state.SetBytesProcessed(bytes);
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainSequentialWrite)
    ->ArgNames({"value", "sync"})
    ->Args({16 << 10, 1})
    ->Args({16 << 10, 0})
    ->UseRealTime();

// Reads of random values among 4096 written ones; arg 1: value size,
// arg 2: VerifyValueChecksum.
void BM_ValueLogRead(benchmark::State& state) {
  const std::string dir = BenchDir();
  const std::string value = Value(state.range(0));
  {
    vallow::Options opt = Opt(dir);
    opt.VerifyValueChecksum = state.range(1) != 0;
    vallow::ValueLog vl;
    if (!vl.init(opt, nullptr, nullptr).ok() || !vl.open().ok()) std::abort();
    std::vector<vallow::ValuePointer> ptrs;
    for (int i = 0; i < 4096; ++i) {
      vallow::Request* r = vallow::Request::Get();
      r->entries().push_back(
          vallow::NewEntry(vallow::y::KeyWithTs(fmt::format("k{}", i), 1), value));
      if (!vl.write({r}).ok()) std::abort();
      ptrs.push_back(r->ptrs()[0]);
      r->Finish(vallow::Status());
      (void)r->Wait();
    }
    std::mt19937 rng(1);
    vallow::ValueLog::ReadResult res;
    for (auto _ : state) {
      const vallow::ValuePointer& vp = ptrs[rng() % ptrs.size()];
      if (!vl.Read(vp, &res).ok()) std::abort();
      benchmark::DoNotOptimize(res.value().data());
      res.Release();
    }
    (void)vl.Close();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ValueLogRead)
    ->ArgNames({"value", "verify"})
    ->Args({16 << 10, 0})
    ->Args({16 << 10, 1})
    ->Args({1 << 10, 0})
    ->Args({1 << 10, 1});

}  // namespace

BENCHMARK_MAIN();
