// `vallow benchmark read`: random point lookups of sampled keys (or one full
// scan) on an existing database, reporting throughput every second.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "item.h"
#include "iterator.h"
#include "txn.h"
#include "vallow/bench_stats.h"
#include "vallow/duration.h"
#include "vallow/flags.h"
#include "vallow/root.h"
#include "vallow/sample_keys.h"
#include "y/error.h"
#include "z/closer.h"

namespace vallow::cmd {

namespace {

// Flags of `benchmark read`; separate from the bank test's flags of the same
// names.
struct ReadBenchOptions {
  int64_t numGoroutines;              // parallel readers; must be at least 1
  std::chrono::nanoseconds duration;  // run time of the random reads
  int64_t sampleSize;                 // keys sampled for the lookups
  bool keysOnly;                      // accepted; changes nothing
  bool readOnly;                      // option ReadOnly
  bool fullScan;                      // one full scan instead of random reads
  int64_t blockCacheSize;             // option BlockCacheSize, in MiB
  int64_t indexCacheSize;             // option IndexCacheSize, in MiB
};

// The estimated sizes of at most the first 10 versions of `key`, read in a
// read-only transaction through a key iterator without value prefetching.
Result<uint64_t> lookupForKey(DB* db, const std::string& key) {
  uint64_t sum = 0;
  std::unique_ptr<Txn> txn = db->NewTransactionAt(std::numeric_limits<uint64_t>::max(), false);
  IteratorOptions io;
  io.PrefetchValues = false;
  std::unique_ptr<Iterator> it = txn->NewKeyIterator(key, io);
  int versions = 0;
  for (it->Seek(key); it->Valid() && versions < 10; it->Next(), versions++) {
    sum += static_cast<uint64_t>(it->Item()->EstimatedSize());
  }
  if (Status s = it->Close(); !s.ok()) return s;
  return sum;
}

// Every second until `c` is signalled: the read throughput since `start`.
void reportReads(const BenchStats& stats, std::string_view prefix,
                 std::chrono::steady_clock::time_point start, z::Closer* c) {
  while (!c->HasBeenClosed()->WaitFor(std::chrono::seconds(1))) {
    std::fputs(
        (ThroughputLine(prefix, "read", start, stats.entriesRead.load(std::memory_order_relaxed),
                        stats.sizeRead.load(std::memory_order_relaxed)) +
         "\n")
            .c_str(),
        stdout);
    std::fflush(stdout);
  }
}

// One scan over every key at the newest version.
Status fullScanDB(DB* db, BenchStats* stats) {
  stats->startTime = std::chrono::steady_clock::now();
  z::Closer c(1);
  c.Spawn([stats, &c] {
    reportReads(*stats, "", stats->startTime, &c);
    c.Done();
  });
  std::unique_ptr<Txn> txn = db->NewTransactionAt(std::numeric_limits<uint64_t>::max(), false);
  std::unique_ptr<Iterator> it = txn->NewIterator(DefaultIteratorOptions());
  for (it->Rewind(); it->Valid(); it->Next()) {
    stats->entriesRead.fetch_add(1, std::memory_order_relaxed);
    stats->sizeRead.fetch_add(static_cast<uint64_t>(it->Item()->EstimatedSize()),
                              std::memory_order_relaxed);
  }
  Status s = it->Close();
  c.SignalAndWait();
  // The whole scan in one line, however short it was.
  std::fputs((ThroughputLine("", "read", stats->startTime,
                             stats->entriesRead.load(std::memory_order_relaxed),
                             stats->sizeRead.load(std::memory_order_relaxed)) +
              "\n")
                 .c_str(),
             stdout);
  return s;
}

// Random lookups of sampled keys from `ro.numGoroutines` readers until the
// duration has passed. The first lookup error stops every reader and is
// returned.
Status readTest(DB* db, const ReadBenchOptions& ro, BenchStats* stats) {
  const auto sampleStart = std::chrono::steady_clock::now();
  Result<std::vector<std::string>> sampled = getSampleKeys(db, ro.sampleSize);
  if (!sampled.ok()) return sampled.status();
  const std::vector<std::string>& keys = *sampled;
  PrintBanner();
  fmt::print("Total Sampled Keys: {}, read in time: {}\n", keys.size(),
             FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now() - sampleStart)));
  PrintBanner();
  if (keys.empty()) {
    std::fputs("DB is empty, hence returning\n", stdout);
    return Status();
  }
  std::fflush(stdout);

  Mutex mu;
  Status firstErr;
  const auto start = std::chrono::steady_clock::now();
  z::Closer c(static_cast<int>(ro.numGoroutines) + 1);
  for (int64_t g = 0; g < ro.numGoroutines; g++) {
    c.Spawn([&, g] {
      std::mt19937_64 rng(static_cast<uint64_t>(std::time(nullptr)) * 1000003u +
                          static_cast<uint64_t>(g));
      std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
      while (!c.HasBeenClosed()->Done()) {
        Result<uint64_t> size = lookupForKey(db, keys[pick(rng)]);
        if (!size.ok()) {
          MutexLock l(&mu);
          if (firstErr.ok()) firstErr = size.status();
          c.Signal();
          break;
        }
        stats->sizeRead.fetch_add(*size, std::memory_order_relaxed);
        stats->entriesRead.fetch_add(1, std::memory_order_relaxed);
      }
      c.Done();
    });
  }
  c.Spawn([&] {
    reportReads(*stats, "[READ] ", start, &c);
    c.Done();
  });
  (void)c.HasBeenClosed()->WaitFor(ro.duration);
  c.SignalAndWait();
  // The whole run in one line.
  std::fputs(
      (ThroughputLine("[READ] ", "read", start, stats->entriesRead.load(std::memory_order_relaxed),
                      stats->sizeRead.load(std::memory_order_relaxed)) +
       "\n")
          .c_str(),
      stdout);
  MutexLock l(&mu);
  return firstErr;
}

Status readBench(const ReadBenchOptions& ro) {
  if (ro.numGoroutines < 1) return Status::InvalidArgument("--goroutines must be at least 1");
  if (ro.numGoroutines > 100000)
    return Status::InvalidArgument("--goroutines must be at most 100000");
  if (ro.sampleSize < 0) return Status::InvalidArgument("--sample-size must not be negative");
  constexpr int64_t kMaxMiB = int64_t{1} << 40;
  if (ro.blockCacheSize < 0 || ro.blockCacheSize > kMaxMiB) {
    return Status::InvalidArgument("--block-cache must be between 0 and 2^40");
  }
  if (ro.indexCacheSize < 0 || ro.indexCacheSize > kMaxMiB) {
    return Status::InvalidArgument("--index-cache must be between 0 and 2^40");
  }
  if (ro.duration.count() < 0) return Status::InvalidArgument("--duration must not be negative");
  Options opt = DBOptionsFromRootFlags()
                    .WithReadOnly(ro.readOnly)
                    .WithBlockCacheSize(ro.blockCacheSize << 20)
                    .WithIndexCacheSize(ro.indexCacheSize << 20);
  fmt::print("Opening vallow with options = {}\n", opt.ToString());
  std::fflush(stdout);
  Result<std::unique_ptr<DB>> opened = DB::OpenManaged(opt);
  if (!opened.ok()) return y::Wrap(opened.status(), "unable to open DB");
  std::unique_ptr<DB> db = std::move(opened).value();

  PrintBanner();
  std::fputs("Starting to benchmark Reads\n", stdout);
  PrintBanner();
  BenchStats stats;
  Status s = ro.fullScan ? fullScanDB(db.get(), &stats) : readTest(db.get(), ro, &stats);
  Status closeErr = db->Close();
  if (!s.ok()) return s;
  return closeErr;
}

}  // namespace

void AddReadBenchCommand(Command* benchmark) {
  auto ro = std::make_shared<ReadBenchOptions>();
  Command* cmd = benchmark->AddCommand(std::make_shared<Command>(
      "read", "Read data from Vallow randomly to benchmark read speed.",
      "\nThis command reads data from existing Vallow database randomly using multiple go "
      "routines.",
      [ro] { return readBench(*ro); }));
  IntFlag(cmd, &ro->numGoroutines, "goroutines", "g", 16,
          "Number of goroutines to run for reading.");
  // A malformed duration is reported in the command's own words.
  DurationFlag(cmd, &ro->duration, "duration", "d", std::chrono::minutes(1),
               "How long to run the benchmark.", "unable to parse duration");
  IntFlag(cmd, &ro->sampleSize, "sample-size", "", 1000000,
          "Keys sample size to be used for random lookup.");
  BoolFlag(cmd, &ro->keysOnly, "keys-only", "", false, "If false, values will also be read.");
  BoolFlag(cmd, &ro->readOnly, "read-only", "", true,
           "If true, DB will be opened in read only mode.");
  BoolFlag(cmd, &ro->fullScan, "full-scan", "", false,
           "If true, full db will be scanned using iterators.");
  IntFlag(cmd, &ro->blockCacheSize, "block-cache", "", 256, "Max size of block cache in MB");
  IntFlag(cmd, &ro->indexCacheSize, "index-cache", "", 0, "Max size of index cache in MB");
}

}  // namespace vallow::cmd
