// Bulk load of sorted data, three ways in one run on the same disk:
//
//   StreamWriter: our stream writer into a fresh database: framed buffers of
//     marshalled KV records over 8 streams (contiguous key ranges, records
//     of all streams interleaved in every buffer, as a stream sends them),
//     through Prepare, Write and Flush (which syncs everything). The
//     buffers are marshalled before the clock starts: in a stream, parallel
//     producers on the source side make them.
//   RocksDB: 8 threads each write their key range with an SstFileWriter
//     (files of 64 MiB, synced by Finish), then one IngestExternalFile of
//     all files (moved) into a fresh database.
//   Disk: the same number of key and value bytes written sequentially to one
//     file in 1 MiB writes, then fdatasync: the disk's sequential bandwidth
//     through the page cache, as the engines write. DiskDirect writes them
//     with O_DIRECT (as dd oflag=direct does): the device's own bandwidth.
//
// Every row reports cpu_s, the process's CPU seconds (all threads, user and
// system) in the timed part, beside Google Benchmark's CPU time of the
// calling thread alone. The StreamWriter rows also report flush_s, the
// seconds of the Flush call (the final syncs and the manifest change).
//
// Profiling only the timed parts: with VALLOW_BENCH_PERF_CTL=<ctl>,<ack>
// (two FIFOs given to `perf record -D -1 --control=fifo:<ctl>,<ack>`),
// events are enabled while a timed part runs and disabled around the
// untimed setup (marshalling the buffers, opening and removing the
// databases).
//
// Two data sets: 16-byte keys with 100-byte values, and 16-byte keys with
// 16 KiB values (kept in the tables by the default value threshold; the
// StreamWriterValueLog row sends them to the value log). Full size (VALLOW_BENCH_FULL=1) is 20M
// small entries and 2 GiB of large values; the default is 2M and 256 MiB, for a shared machine.
// Values are pseudo-random (incompressible) and both engines run without compression. The rate
// reported is key+value bytes per second of wall time. Runs in VALLOW_BENCH_DIR (default: the
// system's temporary directory), which must be on the disk to measure.
//
// The RocksDB rows are built only when RocksDB is installed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db.h"
#include "pb/vallowpb4.pb.h"
#include "stream_writer.h"
#include "z/buffer.h"

#ifdef VALLOW_BENCH_HAVE_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kStreams = 8;
constexpr size_t kKeySize = 16;
constexpr size_t kBatchBytes = 16 << 20;  // per framed buffer, as a stream hands off

bool Full() {
  const char* v = std::getenv("VALLOW_BENCH_FULL");
  return v != nullptr && std::string(v) == "1";
}

struct DataSet {
  uint64_t entries;
  size_t valueSize;
  uint64_t bytes() const { return entries * (kKeySize + valueSize); }
};

DataSet Small() { return {Full() ? 20'000'000ull : 2'000'000ull, 100}; }
DataSet Large() {
  const uint64_t total = Full() ? (2ull << 30) : (256ull << 20);
  return {total / (16 << 10), 16 << 10};
}

// Key i: its 16 decimal digits, zero-padded, written into dst.
void KeyTo(char* dst, uint64_t i) {
  for (int d = static_cast<int>(kKeySize) - 1; d >= 0; d--, i /= 10)
    dst[d] = static_cast<char>('0' + i % 10);
}
std::string Key(uint64_t i) {
  std::string k(kKeySize, '\0');
  KeyTo(k.data(), i);
  return k;
}

// A pool of random bytes; value i is a window into it, so values differ
// and do not compress.
const std::string& Pool() {
  static const std::string p = [] {
    std::string s(4 << 20, '\0');
    std::mt19937_64 rng(42);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return p;
}
std::string_view Value(uint64_t i, size_t size) {
  const size_t off = (i * 7919) % (Pool().size() - size);
  return std::string_view(Pool()).substr(off, size);
}

// Tells a controlling `perf record` (VALLOW_BENCH_PERF_CTL) to enable or
// disable its events, and waits for its acknowledgement. Does nothing
// without the variable.
void PerfControl(const char* cmd) {
  static const std::pair<int, int> fds = []() -> std::pair<int, int> {
    const char* v = std::getenv("VALLOW_BENCH_PERF_CTL");
    if (v == nullptr) return {-1, -1};
    const std::string s(v);
    const size_t comma = s.find(',');
    if (comma == std::string::npos) return {-1, -1};
    const int ctl = ::open(s.substr(0, comma).c_str(), O_WRONLY);
    const int ack = ::open(s.substr(comma + 1).c_str(), O_RDONLY);
    return {ctl, ack};
  }();
  if (fds.first < 0 || fds.second < 0) return;
  const std::string line = std::string(cmd) + "\n";
  if (::write(fds.first, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
  char ack[16];
  (void)::read(fds.second, ack, sizeof(ack));
}

// VALLOW_BENCH_WARM=<MiB>: before each timed part, maps that much memory,
// touches every page and unmaps it again, so that the free pages the timed
// part takes (page cache, buffers) are ones the host still backs. A VM that
// reports free memory to its host (virtio-balloon free page reporting)
// hands it back a few seconds after it is freed, and the next touch of such
// a page costs a fault in the host: without this, a row whose untimed setup
// takes long (marshalling the stream's buffers) pays for that in its timed
// part and a row without setup does not.
void WarmFreePages() {
  const char* v = std::getenv("VALLOW_BENCH_WARM");
  if (v == nullptr) return;
  const size_t bytes = std::strtoull(v, nullptr, 10) << 20;
  if (bytes == 0) return;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  for (size_t i = 0; i < bytes; i += 4096) static_cast<volatile char*>(p)[i] = 1;
  ::munmap(p, bytes);
}

// Process CPU seconds (every thread, user and system) between Start and
// Stop, summed over a benchmark's timed parts; the timed parts are also
// what a controlling perf records.
class CpuClock {
 public:
  void Start() {
    WarmFreePages();
    PerfControl("enable");
    start_ = Now();
  }
  void Stop() {
    total_ += Now() - start_;
    PerfControl("disable");
  }
  // Reports the total per iteration as the counter "cpu_s".
  void Report(benchmark::State& state) const {
    state.counters["cpu_s"] = benchmark::Counter(total_ / static_cast<double>(state.iterations()));
  }

 private:
  static double Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
  }
  double start_ = 0;
  double total_ = 0;
};

// A fresh directory under VALLOW_BENCH_DIR, removed on destruction.
class BenchDir {
 public:
  explicit BenchDir(const std::string& name) {
    const char* base = std::getenv("VALLOW_BENCH_DIR");
    path_ = (fs::path(base ? base : fs::temp_directory_path().string()) /
             fmt::format("vallow-swbench-{}-{}", name, ::getpid()))
                .string();
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~BenchDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The framed buffers of a whole load, about kBatchBytes each; the last one
// closes every stream.
std::vector<vallow::z::Buffer> MakeBuffers(const DataSet& ds) {
  std::vector<vallow::z::Buffer> out;
  const uint64_t perStream = ds.entries / kStreams;
  std::vector<uint64_t> next(kStreams, 0);
  vallowpb4::KV kv;
  for (bool more = true; more;) {
    more = false;
    vallow::z::Buffer buf = vallow::z::Buffer::NewBuffer(kBatchBytes + (1 << 20), "bench");
    // Round-robin over the streams, a slice of each per buffer.
    while (buf.LenNoPadding() < kBatchBytes) {
      bool any = false;
      for (int st = 0; st < kStreams; st++) {
        for (int j = 0; j < 64 && next[st] < perStream; j++, next[st]++) {
          const uint64_t i = st * perStream + next[st];
          kv.Clear();
          kv.set_key(Key(i));
          const std::string_view v = Value(i, ds.valueSize);
          kv.set_value(v.data(), v.size());
          kv.set_version(1);
          kv.set_stream_id(st + 1);
          const size_t n = kv.ByteSizeLong();
          auto dst = buf.SliceAllocate(n);
          kv.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(dst.data()));
          any = true;
        }
      }
      if (!any) break;
      more = true;
    }
    if (!more) {
      for (int st = 0; st < kStreams; st++) {
        kv.Clear();
        kv.set_stream_id(st + 1);
        kv.set_stream_done(true);
        buf.WriteSlice(kv.SerializeAsString());
      }
    }
    out.push_back(std::move(buf));
  }
  return out;
}

// valueThreshold 0: the database's default (1 MiB: every value of both
// data sets stays in the tables).
void RunStreamWriter(benchmark::State& state, const DataSet& ds, int64_t valueThreshold = 0) {
  CpuClock cpu;
  double flushSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Removed untimed, after the iteration.
    auto dir = std::make_unique<BenchDir>("vallow");
    vallow::Options o = vallow::DefaultOptions(dir->path())
                            .WithCompression(vallow::options::CompressionNone)
                            .WithLogger(nullptr);
    if (valueThreshold > 0) o = o.WithValueThreshold(valueThreshold);
    auto db = vallow::DB::Open(o);
    if (!db.ok()) {
      state.SkipWithError(db.status().ToString().c_str());
      return;
    }
    std::vector<vallow::z::Buffer> bufs = MakeBuffers(ds);
    cpu.Start();
    state.ResumeTiming();

    auto sw = (*db)->NewStreamWriter();
    vallow::Status s = sw->Prepare();
    for (size_t i = 0; i < bufs.size() && s.ok(); i++) s = sw->Write(bufs[i]);
    const auto flushStart = std::chrono::steady_clock::now();
    if (s.ok()) s = sw->Flush();
    flushSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flushStart).count();
    state.PauseTiming();
    cpu.Stop();
    sw.reset();
    for (auto& b : bufs) (void)b.Release();
    if (!s.ok()) {
      state.SkipWithError(s.ToString().c_str());
      return;
    }
    (void)(*db)->Close();
    (*db).reset();
    dir.reset();
    state.ResumeTiming();
  }
  cpu.Report(state);
  state.counters["flush_s"] =
      benchmark::Counter(flushSeconds / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ds.bytes()));
}

// `direct`: O_DIRECT writes from an aligned buffer, so the page cache
// takes no part; the size is rounded up to whole 1 MiB writes.
void RunDisk(benchmark::State& state, const DataSet& ds, bool direct) {
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char, decltype(&std::free)> chunk(
      static_cast<char*>(std::aligned_alloc(4096, kChunk)), &std::free);
  for (size_t i = 0; i < kChunk; i++) chunk.get()[i] = Pool()[i];
  CpuClock cpu;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<BenchDir>("disk");
    const std::string name = dir->path() + "/seq";
    cpu.Start();
    state.ResumeTiming();
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | (direct ? O_DIRECT : 0), 0644);
    int64_t left = static_cast<int64_t>(ds.bytes());
    while (left > 0 && fd >= 0) {
      const size_t n = direct || left >= static_cast<int64_t>(kChunk) ? kChunk : left;
      if (::write(fd, chunk.get(), n) != static_cast<ssize_t>(n)) break;
      left -= static_cast<int64_t>(n);
    }
    if (fd < 0 || left > 0 || ::fdatasync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("sequential write failed");
      return;
    }
    ::close(fd);
    state.PauseTiming();
    cpu.Stop();
    dir.reset();
    state.ResumeTiming();
  }
  cpu.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ds.bytes()));
}

#ifdef VALLOW_BENCH_HAVE_ROCKSDB
void RunRocksDB(benchmark::State& state, const DataSet& ds) {
  constexpr uint64_t kFileBytes = 64ull << 20;
  CpuClock cpu;
  for (auto _ : state) {
    state.PauseTiming();
    auto owned = std::make_unique<BenchDir>("rocksdb");
    const BenchDir& dir = *owned;
    rocksdb::Options o;
    o.create_if_missing = true;
    o.compression = rocksdb::kNoCompression;
    std::unique_ptr<rocksdb::DB> db;
    {
      rocksdb::DB* raw = nullptr;
      rocksdb::Status st = rocksdb::DB::Open(o, dir.path() + "/db", &raw);
      if (!st.ok()) {
        state.SkipWithError(st.ToString().c_str());
        return;
      }
      db.reset(raw);
    }
    cpu.Start();
    state.ResumeTiming();

    const uint64_t perStream = ds.entries / kStreams;
    std::vector<std::vector<std::string>> files(kStreams);
    std::vector<rocksdb::Status> errs(kStreams);
    std::vector<std::thread> threads;
    for (int st = 0; st < kStreams; st++) {
      threads.emplace_back([&, st] {
        rocksdb::SstFileWriter w(rocksdb::EnvOptions(), o);
        uint64_t inFile = 0;
        bool open = false;
        for (uint64_t j = 0; j < perStream; j++) {
          if (!open) {
            files[st].push_back(fmt::format("{}/s{}-{}.sst", dir.path(), st, files[st].size()));
            errs[st] = w.Open(files[st].back());
            if (!errs[st].ok()) return;
            open = true;
            inFile = 0;
          }
          const uint64_t i = st * perStream + j;
          const std::string_view v = Value(i, ds.valueSize);
          char key[kKeySize];  // made in place: no allocation per entry
          KeyTo(key, i);
          errs[st] = w.Put(rocksdb::Slice(key, kKeySize), rocksdb::Slice(v.data(), v.size()));
          if (!errs[st].ok()) return;
          inFile += kKeySize + ds.valueSize;
          if (inFile >= kFileBytes) {
            errs[st] = w.Finish();
            if (!errs[st].ok()) return;
            open = false;
          }
        }
        if (open) errs[st] = w.Finish();
      });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> all;
    for (int st = 0; st < kStreams; st++) {
      if (!errs[st].ok()) {
        state.SkipWithError(errs[st].ToString().c_str());
        return;
      }
      all.insert(all.end(), files[st].begin(), files[st].end());
    }
    rocksdb::IngestExternalFileOptions io;
    io.move_files = true;
    rocksdb::Status st = db->IngestExternalFile(all, io);
    if (!st.ok()) {
      state.SkipWithError(st.ToString().c_str());
      return;
    }
    state.PauseTiming();
    cpu.Stop();
    (void)db->Close();
    db.reset();
    owned.reset();
    state.ResumeTiming();
  }
  cpu.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ds.bytes()));
}
#endif

void Register() {
  struct Set {
    const char* name;
    DataSet ds;
  };
  for (const Set& set : {Set{"small_100B", Small()}, Set{"large_16KiB", Large()}}) {
    const DataSet ds = set.ds;
    auto conf = [](benchmark::internal::Benchmark* b) {
      b->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    conf(benchmark::RegisterBenchmark(fmt::format("BulkLoad/{}/StreamWriter", set.name).c_str(),
                                      [ds](benchmark::State& s) { RunStreamWriter(s, ds); }));
#ifdef VALLOW_BENCH_HAVE_ROCKSDB
    conf(benchmark::RegisterBenchmark(fmt::format("BulkLoad/{}/RocksDB", set.name).c_str(),
                                      [ds](benchmark::State& s) { RunRocksDB(s, ds); }));
#endif
    conf(benchmark::RegisterBenchmark(fmt::format("BulkLoad/{}/DiskSequential", set.name).c_str(),
                                      [ds](benchmark::State& s) { RunDisk(s, ds, false); }));
    conf(benchmark::RegisterBenchmark(fmt::format("BulkLoad/{}/DiskDirect", set.name).c_str(),
                                      [ds](benchmark::State& s) { RunDisk(s, ds, true); }));
  }
  // The large values through the value log instead (threshold 1 KiB): the
  // tables then hold only keys and pointers.
  const DataSet large = Large();
  benchmark::RegisterBenchmark("BulkLoad/large_16KiB/StreamWriterValueLog",
                               [large](benchmark::State& s) { RunStreamWriter(s, large, 1 << 10); })
      ->Iterations(1)
      ->Repetitions(3)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
