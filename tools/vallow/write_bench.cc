// `vallow benchmark write`: fills a database with random or sorted data while
// optional background tasks run value-log garbage collection, drop-all and
// drop-prefix, reporting throughput every second.
//
// Errors of the write loop end the benchmark: the writers stop, the
// database is closed and the command fails with the error. Errors of a
// garbage collection are only reported.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "batch.h"
#include "db.h"
#include "item.h"
#include "iterator.h"
#include "options/options.h"
#include "pb/vallowpb4.pb.h"
#include "stream.h"
#include "stream_writer.h"
#include "txn.h"
#include "vallow/bench_stats.h"
#include "vallow/duration.h"
#include "vallow/flags.h"
#include "vallow/progress.h"
#include "vallow/root.h"
#include "vallow/stderr_line.h"
#include "z/buffer.h"
#include "z/calloc.h"
#include "z/closer.h"
#include "z/histogram.h"

namespace vallow::cmd {

namespace {

// Flags of `benchmark write`. Durations are already parsed; a zero period
// turns its background task off.
struct WriteBenchOptions {
  int64_t keySz;              // key length in bytes (random mode)
  int64_t valSz;              // value length in bytes
  double numKeys;             // keys to write, in millions
  bool syncWrites;            // option SyncWrites
  bool force;                 // option CompactL0OnClose
  bool sorted;                // sorted mode through the stream writer
  bool showLogs;              // keep the database logger
  int64_t valueThreshold;     // option ValueThreshold
  int64_t numVersions;        // option NumVersionsToKeep
  int64_t blockCacheSize;     // option BlockCacheSize, in MiB
  int64_t indexCacheSize;     // option IndexCacheSize, in MiB
  uint32_t vlogMaxEntries;    // option ValueLogMaxEntries
  std::string encryptionKey;  // option EncryptionKey (the string's bytes)
  bool loadBloomsOnOpen;      // accepted; changes nothing
  bool detectConflicts;       // option DetectConflicts
  bool zstdComp;              // Zstandard compression
  bool showDir;               // directory report every second
  std::chrono::nanoseconds dropAllPeriod;
  std::chrono::nanoseconds dropPrefixPeriod;
  std::chrono::nanoseconds ttlDuration;  // time to live of every entry; 0: none
  std::chrono::nanoseconds gcPeriod;
  double gcDiscardRatio;
  bool showKeysCount;  // key statistics every second
};

// The state of one run, shared by the writer and the background tasks.
struct WriteRun {
  const WriteBenchOptions* wo;
  DB* db;
  BenchStats stats;
  // The first error that stops the run; the writers poll it.
  Mutex mu;
  Status err GUARDED_BY(mu);

  void fail(const Status& s) EXCLUDES(mu) {
    MutexLock l(&mu);
    if (err.ok()) err = s;
  }
  bool failed() EXCLUDES(mu) {
    MutexLock l(&mu);
    return !err.ok();
  }
  Status firstError() EXCLUDES(mu) {
    MutexLock l(&mu);
    return err;
  }
};

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

uint64_t numKeysOf(const WriteBenchOptions& wo) {
  return static_cast<uint64_t>(wo.numKeys * 1000000.0);
}

// Writes the keys in random order through a managed write batch, each at
// version 1.
Status writeRandom(WriteRun* run) {
  const WriteBenchOptions& wo = *run->wo;
  std::mt19937_64 rng(std::random_device{}());
  const std::string value = randomBytes(rng, static_cast<size_t>(wo.valSz));
  std::uniform_int_distribution<size_t> valLen(1, static_cast<size_t>(wo.valSz));
  std::unique_ptr<WriteBatch> batch = run->db->NewManagedWriteBatch();
  const uint64_t n = numKeysOf(wo);
  for (uint64_t i = 1; i <= n; i++) {
    if (run->failed()) break;
    Entry e = NewEntry(randomBytes(rng, static_cast<size_t>(wo.keySz)),
                       std::string_view(value).substr(0, valLen(rng)));
    if (wo.ttlDuration.count() > 0) e.WithTTL(wo.ttlDuration);
    Status s = batch->SetEntryAt(e, 1);
    // A drop-all blocks writes while it runs: wait and start a new batch.
    while (s.Is(ErrBlockedWrites)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      batch = run->db->NewManagedWriteBatch();
      s = batch->SetEntryAt(e, 1);
    }
    if (!s.ok()) return s;
    run->stats.entriesWritten.fetch_add(1, std::memory_order_relaxed);
    run->stats.sizeWritten.fetch_add(static_cast<uint64_t>(wo.keySz + wo.valSz),
                                     std::memory_order_relaxed);
  }
  Status s = batch->Flush();
  // A drop-all that blocked the last commits also dropped what they held,
  // as it drops everything written before it: not a failure of the run.
  if (s.Is(ErrBlockedWrites)) return Status();
  return s;
}

// Writes the keys 0 .. N-1 (8 bytes big-endian) through the stream writer:
// four range tasks, each its own stream, fill framed buffers that one queue
// of three carries to this task, which writes them.
Status writeSorted(WriteRun* run) {
  const WriteBenchOptions& wo = *run->wo;
  std::mt19937_64 rng(std::random_device{}());
  const std::string value = randomBytes(rng, static_cast<size_t>(wo.valSz));
  std::unique_ptr<StreamWriter> sw = run->db->NewStreamWriter();
  if (Status s = sw->Prepare(); !s.ok()) return s;

  const uint64_t n = numKeysOf(wo);
  const uint64_t width = std::max<uint64_t>(1, n / 4);
  Chan<std::unique_ptr<z::Buffer>> queue(3);
  uint32_t lastStreamId = 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [start, end)
  for (uint64_t start = 0; start < n; start += width) {
    ranges.emplace_back(start, start + width >= n || ranges.size() == 3 ? n : start + width);
    if (ranges.back().second == n) break;
  }
  z::Closer producers(static_cast<int>(ranges.size()));
  for (size_t k = 0; k < ranges.size(); k++) {
    const uint32_t streamId = static_cast<uint32_t>(k + 1);
    lastStreamId = streamId;
    producers.Spawn([&, streamId, range = ranges[k]] {
      auto buf =
          std::make_unique<z::Buffer>(z::Buffer::NewBuffer(5 << 20, "Benchmark.WriteSorted"));
      uint64_t sinceHandOff = 0;
      vallowpb4::KV kv;
      kv.set_value(value);
      kv.set_version(1);
      kv.set_stream_id(streamId);
      for (uint64_t i = range.first; i < range.second && !run->failed(); i++) {
        char key[8];
        for (int b = 0; b < 8; b++) key[b] = static_cast<char>(i >> (56 - 8 * b));
        kv.set_key(key, sizeof(key));
        const uint64_t before = buf->LenNoPadding();
        KVToBuffer(kv, buf.get());
        sinceHandOff += buf->LenNoPadding() - before;
        run->stats.entriesWritten.fetch_add(1, std::memory_order_relaxed);
        run->stats.sizeWritten.fetch_add(static_cast<uint64_t>(wo.valSz) + 8,
                                         std::memory_order_relaxed);
        if (sinceHandOff > (4 << 20) - 1) {
          if (!queue.Send(std::move(buf))) break;
          buf = std::make_unique<z::Buffer>(z::Buffer::NewBuffer(1 << 20, "Benchmark.WriteSorted"));
          sinceHandOff = 0;
        }
      }
      (void)queue.Send(std::move(buf));
      producers.Done();
    });
  }
  z::Closer closer(1);
  closer.Spawn([&] {
    producers.Wait();
    queue.Close();
    closer.Done();
  });
  Logf("Max StreamId used: {}. Width: {}", lastStreamId, width);

  Status err;
  while (std::optional<std::unique_ptr<z::Buffer>> buf = queue.Recv()) {
    if (err.ok()) err = sw->Write(**buf);
    if (Status r = (*buf)->Release(); err.ok()) err = r;
    // Stop the producers; what they still queue is drained and dropped.
    if (!err.ok()) run->fail(err);
  }
  closer.Wait();
  if (!err.ok()) {
    sw->Cancel();
    return err;
  }
  Logf("DONE streaming. Flushing...");
  return sw->Flush();
}

// Counts the versions under every key: internal ones, deleted or expired
// ones, and the rest.
void showKeysStats(DB* db) {
  std::unique_ptr<Txn> txn = db->NewTransactionAt(std::numeric_limits<uint64_t>::max(), false);
  IteratorOptions io;
  io.AllVersions = true;
  io.InternalAccess = true;
  io.PrefetchValues = false;
  std::unique_ptr<Iterator> it = txn->NewIterator(io);
  uint64_t valid = 0, invalid = 0, internal = 0;
  for (it->Rewind(); it->Valid(); it->Next()) {
    Item* item = it->Item();
    if (item->Key().starts_with("!vallow!")) {
      internal++;
    } else if (item->IsDeletedOrExpired()) {
      invalid++;
    } else {
      valid++;
    }
  }
  (void)it->Close();
  fmt::print("Valid Keys: {} Invalid Keys: {} Internal Keys: {}\n", valid, invalid, internal);
}

// The files under `dir` with their sizes, and the table and value-log counts.
void showDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> lines;
  int sstCount = 0, vlogCount = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    const uint64_t size = it->file_size(sec);
    if (sec) continue;  // gone since the walk listed it
    const std::string path = it->path().string();
    lines.push_back("[Content] " + path + " " + z::IBytes(size));
    if (path.ends_with(".sst")) sstCount++;
    if (path.ends_with(".vlog")) vlogCount++;
  }
  if (ec) {
    Logf("Error while fetching directory. {}.", ec.message());
    return;
  }
  std::string out = fmt::format("[Content] Number of files:{}\n", lines.size());
  for (const std::string& l : lines) out += l + "\n";
  out += fmt::format("SST Count: {} vlog Count: {}\n", sstCount, vlogCount);
  std::fputs(out.c_str(), stdout);
}

// "[WRITE] Time elapsed: ..., jemalloc: <manual memory held>".
std::string writeLine(WriteRun& run) {
  return ThroughputLine("[WRITE] ", "written", run.stats.startTime,
                        run.stats.entriesWritten.load(std::memory_order_relaxed),
                        run.stats.sizeWritten.load(std::memory_order_relaxed)) +
         ", jemalloc: " +
         z::IBytes(static_cast<uint64_t>(std::max<int64_t>(0, z::NumAllocBytes())));
}

// Every second until signalled: key statistics and the directory on
// request, the throughput line, and every tenth time the levels summary.
void reportStats(WriteRun* run, z::Closer* c) {
  const WriteBenchOptions& wo = *run->wo;
  for (uint64_t count = 1; !c->HasBeenClosed()->WaitFor(std::chrono::seconds(1)); count++) {
    if (wo.showKeysCount) showKeysStats(run->db);
    if (wo.showDir) showDir(sstDir);
    std::fputs((writeLine(*run) + "\n").c_str(), stdout);
    if (count % 10 == 0) std::fputs(run->db->LevelsToString().c_str(), stdout);
    std::fflush(stdout);
  }
}

// Every period until signalled: drops every key. A drop that finds writes
// blocked (another drop, or the stream writer) is retried until it runs.
void runDropAll(WriteRun* run, z::Closer* c) {
  const auto period = run->wo->dropAllPeriod;
  if (period.count() == 0) return;
  while (!c->HasBeenClosed()->WaitFor(period)) {
    std::fputs("[DropAll] Started\n", stdout);
    Status s = run->db->DropAll();
    while (s.Is(ErrBlockedWrites) && !c->HasBeenClosed()->Done()) {
      s = run->db->DropAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::fputs(s.ok() ? "[DropAll] Successful\n" : "[DropAll] Failed\n", stdout);
    std::fflush(stdout);
  }
}

// Every period until signalled: drops the keys under a random prefix of
// key-size / 10 + 1 bytes. A failed drop stops the run with its error.
void runDropPrefix(WriteRun* run, z::Closer* c) {
  const auto period = run->wo->dropPrefixPeriod;
  if (period.count() == 0) return;
  std::mt19937_64 rng(std::random_device{}());
  const size_t len = static_cast<size_t>(static_cast<double>(run->wo->keySz) * 0.1) + 1;
  while (!c->HasBeenClosed()->WaitFor(period)) {
    std::fputs("[DropPrefix] Started\n", stdout);
    Status s = run->db->DropPrefix(randomBytes(rng, len));
    if (!s.ok()) {
      run->fail(s);
      return;
    }
    std::fputs("[DropPrefix] Successful\n", stdout);
    std::fflush(stdout);
  }
}

// One value-log collection every period until signalled.
void runGC(WriteRun* run, z::Closer* c) {
  const auto period = run->wo->gcPeriod;
  if (period.count() == 0) return;
  while (!c->HasBeenClosed()->WaitFor(period)) {
    Status s = run->db->RunValueLogGC(run->wo->gcDiscardRatio);
    if (!s.ok()) Logf("[GC] Failed due to following err {}", s.message());
  }
}

// Refuses flag values the run cannot use.
Status checkFlags(const WriteBenchOptions& wo) {
  if (wo.keySz < 1) return Status::InvalidArgument("--key-size must be at least 1");
  if (wo.valSz < 1) return Status::InvalidArgument("--val-size must be at least 1");
  if (!(wo.numKeys >= 0) || wo.numKeys > 1e12) {
    return Status::InvalidArgument("--keys-mil must be between 0 and 1000000");
  }
  constexpr int64_t kMaxMiB = int64_t{1} << 40;
  if (wo.blockCacheSize < 0 || wo.blockCacheSize > kMaxMiB) {
    return Status::InvalidArgument("--block-cache-mb must be between 0 and 2^40");
  }
  if (wo.indexCacheSize < 0 || wo.indexCacheSize > kMaxMiB) {
    return Status::InvalidArgument("--index-cache-mb must be between 0 and 2^40");
  }
  const std::pair<const char*, std::chrono::nanoseconds> periods[] = {
      {"--dropall", wo.dropAllPeriod},
      {"--drop-prefix", wo.dropPrefixPeriod},
      {"--entry-ttl", wo.ttlDuration},
      {"--gc-every", wo.gcPeriod}};
  for (const auto& [name, d] : periods) {
    if (d.count() < 0) return Status::InvalidArgument(std::string(name) + " must not be negative");
  }
  if (wo.numVersions < 0 || wo.numVersions > std::numeric_limits<int>::max()) {
    return Status::InvalidArgument("--num-version out of range");
  }
  return Status();
}

Status writeBench(const WriteBenchOptions& wo) {
  if (Status s = checkFlags(wo); !s.ok()) return s;
  Options opt = DBOptionsFromRootFlags()
                    .WithSyncWrites(wo.syncWrites)
                    .WithCompactL0OnClose(wo.force)
                    .WithValueThreshold(wo.valueThreshold)
                    .WithNumVersionsToKeep(static_cast<int>(wo.numVersions))
                    .WithBlockCacheSize(wo.blockCacheSize << 20)
                    .WithIndexCacheSize(wo.indexCacheSize << 20)
                    .WithValueLogMaxEntries(wo.vlogMaxEntries)
                    .WithEncryptionKey(wo.encryptionKey)
                    .WithDetectConflicts(wo.detectConflicts)
                    .WithLogger(ToolLogger(LoggingLevel::INFO));
  if (wo.zstdComp) opt = opt.WithCompression(options::CompressionZstd);
  if (!wo.showLogs) opt = opt.WithLogger(nullptr);
  fmt::print("Opening vallow with options = {}\n", opt.ToString());
  std::fflush(stdout);
  Result<std::unique_ptr<DB>> opened = DB::OpenManaged(opt);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<DB> db = std::move(opened).value();

  PrintBanner();
  std::fputs("Starting to benchmark Writes\n", stdout);
  PrintBanner();
  std::fflush(stdout);

  WriteRun run;
  run.wo = &wo;
  run.db = db.get();
  run.stats.startTime = std::chrono::steady_clock::now();
  Status writeErr;
  {
    z::Closer c(4);
    c.Spawn([&run, &c] {
      reportStats(&run, &c);
      c.Done();
    });
    c.Spawn([&run, &c] {
      runDropAll(&run, &c);
      c.Done();
    });
    c.Spawn([&run, &c] {
      runDropPrefix(&run, &c);
      c.Done();
    });
    c.Spawn([&run, &c] {
      runGC(&run, &c);
      c.Done();
    });
    const uint64_t target = numKeysOf(wo);
    std::unique_ptr<Progress> progress =
        StartProgress("benchmark write", Progress::Unit::kEntries, quiet, [&run, target] {
          return Progress::Counts{run.stats.entriesWritten.load(std::memory_order_relaxed), target,
                                  false};
        });
    writeErr = wo.sorted ? writeSorted(&run) : writeRandom(&run);
    progress->Finish(writeErr.ok() && run.firstError().ok());
    c.SignalAndWait();
  }
  // The whole run in one line: the per-second lines miss the last fraction
  // of a second and a run shorter than a second.
  std::fputs((writeLine(run) + "\n").c_str(), stdout);
  if (writeErr.ok()) writeErr = run.firstError();
  std::fputs(db->LevelsToString().c_str(), stdout);
  std::fflush(stdout);

  const auto closeStart = std::chrono::steady_clock::now();
  Status closeErr = db->Close();
  Logf("DB.Close. Error: {}. Time taken to close: {}", closeErr.ok() ? "<nil>" : closeErr.message(),
       FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now() - closeStart)));
  if (!writeErr.ok()) return writeErr;
  return closeErr;
}

}  // namespace

void AddWriteBenchCommand(Command* benchmark) {
  auto wo = std::make_shared<WriteBenchOptions>();
  Command* cmd = benchmark->AddCommand(std::make_shared<Command>(
      "write", "Writes random data to Vallow to benchmark write speed.",
      "\n\t This command writes random data to Vallow to benchmark write speed. Useful for testing "
      "and\n\t performance analysis.\n\t ",
      [wo] { return writeBench(*wo); }));
  using std::chrono::nanoseconds;
  IntFlag(cmd, &wo->keySz, "key-size", "k", 32, "Size of key");
  IntFlag(cmd, &wo->valSz, "val-size", "", 128, "Size of value");
  Float64Flag(cmd, &wo->numKeys, "keys-mil", "m", 10.0, "Number of keys to add in millions");
  BoolFlag(cmd, &wo->syncWrites, "sync", "", false, "If true, sync writes to disk.");
  BoolFlag(cmd, &wo->force, "force-compact", "f", true, "Force compact level 0 on close.");
  BoolFlag(cmd, &wo->sorted, "sorted", "s", false, "Write keys in sorted order.");
  BoolFlag(cmd, &wo->showLogs, "verbose", "v", false, "Show Vallow logs.");
  IntFlag(cmd, &wo->valueThreshold, "value-th", "t", 1024, "Value threshold");
  IntFlag(cmd, &wo->numVersions, "num-version", "n", 1, "Number of versions to keep");
  IntFlag(cmd, &wo->blockCacheSize, "block-cache-mb", "", 256, "Size of block cache in MB");
  IntFlag(cmd, &wo->indexCacheSize, "index-cache-mb", "", 0, "Size of index cache in MB.");
  Uint32Flag(cmd, &wo->vlogMaxEntries, "vlog-maxe", "", 1000000, "Value log Max Entries");
  StringFlag(cmd, &wo->encryptionKey, "encryption-key", "e", "",
             "If it is true, vallow will encrypt all the data stored on the disk.");
  BoolFlag(cmd, &wo->loadBloomsOnOpen, "load-blooms", "", true, "Load Bloom filter on DB open.");
  BoolFlag(cmd, &wo->detectConflicts, "conficts", "", false,
           "If true, it vallow will detect the conflicts");
  BoolFlag(cmd, &wo->zstdComp, "zstd", "", false,
           "If true, vallow will use ZSTD mode. Otherwise, use default.");
  BoolFlag(cmd, &wo->showDir, "show-dir", "", false,
           "If true, the report will include the directory contents");
  DurationFlag(cmd, &wo->dropAllPeriod, "dropall", "", nanoseconds(0),
               "If set, run dropAll periodically over given duration.");
  DurationFlag(cmd, &wo->dropPrefixPeriod, "drop-prefix", "", nanoseconds(0),
               "If set, drop random prefixes periodically over given duration.");
  DurationFlag(cmd, &wo->ttlDuration, "entry-ttl", "", nanoseconds(0),
               "TTL duration in seconds for the entries, 0 means without TTL");
  DurationFlag(cmd, &wo->gcPeriod, "gc-every", "g", nanoseconds(0), "GC Period.");
  Float64Flag(cmd, &wo->gcDiscardRatio, "gc-ratio", "r", 0.5, "GC discard ratio.");
  BoolFlag(cmd, &wo->showKeysCount, "show-keys", "", false,
           "If true, the report will include the keys statistics");
}

}  // namespace vallow::cmd
