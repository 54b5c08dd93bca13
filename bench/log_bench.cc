// Appending log records (16-byte keys, 1 KiB values) to a memtable's log
// file, plain and encrypted, beside a plain sequential write(2) of the same
// record bytes to a file in the same directory: one call per record, and
// records gathered into 64 KiB calls. Neither side syncs: both
// measure the path into the page cache. Both files are written through once
// before timing, so page faults and block allocation of a first touch are
// left out of both (each side rewinds to its start when full). The
// directory is $VALLOW_BENCH_DIR or /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "key_registry.h"
#include "log_file.h"
#include "z/mmap_file.h"

namespace {

constexpr int64_t kFileSize = 64 << 20;  // rewound when full
constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 1024;

std::string BenchDir() {
  const char* base = std::getenv("VALLOW_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/vallow_log_bench_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::vector<vallow::Entry> Entries() {
  std::vector<vallow::Entry> es;
  for (int i = 0; i < 1024; ++i) {
    std::string key(kKeySize, '\0');
    for (size_t j = 0; j < kKeySize; ++j) key[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    es.push_back(vallow::NewEntry(key, std::string(kValueSize, static_cast<char>(i))));
  }
  return es;
}

void BM_LogFileWrite(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const std::string dir = BenchDir();
  vallow::KeyRegistryOptions ko;
  ko.InMemory = true;
  if (encrypted) ko.EncryptionKey = std::string(32, 'm');
  auto reg = std::move(vallow::OpenKeyRegistry(ko)).value();
  vallow::LogFile lf(1, reg.get(), false);
  auto created = lf.open(dir + "/00001.mem", O_RDWR | O_CREAT | O_EXCL, kFileSize);
  if (!created.ok() || !*created) {
    state.SkipWithError("open");
    return;
  }
  std::memset(lf.mmap().data() + vallow::vlogHeaderSize, 0, kFileSize - vallow::vlogHeaderSize);
  const auto entries = Entries();
  std::string buf;
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (lf.writeAt() + 2 * (kKeySize + kValueSize) >= kFileSize)
      lf.set_writeAt(vallow::vlogHeaderSize);
    uint32_t before = lf.writeAt();
    if (!lf.writeEntry(&buf, entries[i++ & 1023]).ok()) state.SkipWithError("write");
    bytes += lf.writeAt() - before;
  }
  state.SetBytesProcessed(bytes);
  if (!lf.Delete().ok()) state.SkipWithError("delete");
  std::filesystem::remove_all(dir);
}

void BM_PlainWrite(benchmark::State& state) {
  const std::string dir = BenchDir();
  // The very bytes the log file writes: encoded records.
  vallow::LogFile enc(1, nullptr, false);
  auto enc_created = enc.open(dir + "/enc", O_RDWR | O_CREAT | O_EXCL, 4096);
  if (!enc_created.ok() || !*enc_created) {
    state.SkipWithError("open");
    return;
  }
  std::vector<std::string> records;
  for (const auto& e : Entries()) {
    std::string r;
    (void)enc.encodeEntry(&r, e, 20);
    records.push_back(std::move(r));
  }
  if (!enc.Delete().ok()) state.SkipWithError("delete");
  int fd = ::open((dir + "/plain").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  const std::string zeros(1 << 20, '\0');
  for (int64_t off = 0; fd >= 0 && off < kFileSize; off += zeros.size()) {
    if (::write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) {
      state.SkipWithError("prepare");
      return;
    }
  }
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    state.SkipWithError("open");
    return;
  }
  // range(0): bytes gathered in user space per write(2); 0 = one call per record.
  const size_t batch = static_cast<size_t>(state.range(0));
  std::string pending;
  pending.reserve(batch + 4096);
  auto flush = [&](std::string_view b) {
    if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) {
      state.SkipWithError("write");
    }
  };
  size_t i = 0;
  int64_t off = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& r = records[i++ & 1023];
    if (off + static_cast<int64_t>(2 * r.size() + batch) >= kFileSize) {
      if (!pending.empty()) flush(pending);
      pending.clear();
      off = 0;
      ::lseek(fd, 0, SEEK_SET);
    }
    if (batch == 0) {
      flush(r);
    } else {
      pending.append(r);
      if (pending.size() >= batch) {
        flush(pending);
        pending.clear();
      }
    }
    off += r.size();
    bytes += r.size();
  }
  state.SetBytesProcessed(bytes);
  ::close(fd);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_LogFileWrite)->Arg(0)->Arg(1)->ArgName("encrypted");
BENCHMARK(BM_PlainWrite)->Arg(0)->Arg(64 << 10)->ArgName("batch");

}  // namespace

BENCHMARK_MAIN();
