// Library-level rows of vallow beside RocksDB, LevelDB and LMDB. One process
// runs one engine on one row, so the peak resident memory it prints is that
// engine's own; bench/engine_peers.sh runs the matrix and prints the table.
//
//   bench_engine_peers --engine=vallow|rocksdb|rocksdb-blob|leveldb|lmdb
//                      --row=write|read|scan --dir=D --n=N
//                      [--value=128] [--batch=1000] [--threads=16] [--seconds=10]
//                      [--writers=1] [--cache_mb=256] [--vallow_memtables=N]
//
// write: a fresh database in D gets N keys of 32 B in random order with values
//   of --value bytes, in batches of --batch (vallow: one update transaction per
//   batch, its fastest versioned batch; RocksDB/LevelDB: WriteBatch; LMDB:
//   one write transaction per batch), log on, nothing synced; Close is
//   inside the timed part. --writers threads write batches at once (each
//   takes the next batch in turn), for every engine alike. Prints entries/s and the write
//   amplification: bytes this process wrote to the disk (/proc/self/io write_bytes) over the bytes
//   of keys and values given.
// read: opens D (written by write with the same N) and runs --threads threads
//   of random point reads of present keys for --seconds; a missing key or a
//   wrong value length ends the run with an error.
// scan: opens D and reads every entry forward, checking the count is N.
//
// --vallow_memtables sets vallow's NumMemtables (memtables full or flushing
// that may wait at once; RocksDB's default max_write_buffer_number is 2).
//
// Every engine gets a 256 MiB block cache (--cache_mb: a smaller one lets a
// small database miss the cache as often as a large one does), 10-bit bloom filters (vallow: the
// false-positive rate of 10 bits per key, 0.0082), Snappy and 4 background
// jobs (vallow: 4 compactors). LMDB has no cache of its own (it reads through
// the page cache) nor compression nor filters; its map is sized to hold the
// database.
//
// With VALLOW_BENCH_WAMP=1 a write row also prints to stderr where the
// bytes went: for vallow the bytes of flushed level-0 tables and of the
// tables compactions wrote into each level, and the table bytes each level
// holds before close; for RocksDB its own "rocksdb.stats" before close.
//
// Output: one line "row=.. engine=.. n=.. wall_s=.. cpu_s=.. rate=..
// wbytes=.. wamp=.. maxrss_mb=..", rate in entries (or reads) per second.
// With VALLOW_BENCH_MEM=1 in the environment a sampler reads the process's
// memory every 50 ms and the line ends with what made up the highest
// resident sample: "peak_rss_mb=.. anon_mb=.. file_mb=.. je_alloc_mb=..
// je_resident_mb=.. je_dirty_mb=.. je_meta_mb=.." (anonymous and
// file-backed resident pages from /proc/self/smaps_rollup; jemalloc's
// allocated, resident, freed-but-kept and metadata bytes) and, for
// vallow, "cache_cost_mb=.." (the block cache's charged cost at that sample).
// VALLOW_BENCH_ARENAS=1 as well adds "arenas_mb=i:active/dirty,..": the
// pages of each jemalloc arena holding at least 1 MiB at that sample.
#include <fmt/format.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <lmdb.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "iterator.h"
#include "txn.h"
#include "y/metrics.h"

// jemalloc's control interface, referred to weakly: present when the
// program runs on jemalloc (Debian's build has no symbol prefix).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace {

// Set once from --cache_mb before any engine is made.
int64_t kCacheBytes = 256 << 20;
// Set once from --vallow_memtables: vallow's NumMemtables, 0 for its default.
int kVallowMemtables = 0;
constexpr int kBackgroundJobs = 4;
constexpr double kBloomFpFor10Bits = 0.0082;

struct Flags {
  std::string engine, row, dir;
  int64_t n = 1000000;
  size_t value = 128;
  int batch = 1000;
  int threads = 16;
  int writers = 1;
  double seconds = 10;
};

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench_engine_peers: %s\n", msg.c_str());
  std::exit(1);
}

uint64_t Mix(uint64_t x) {  // splitmix64: a bijection, so keys stay distinct
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Key i: 32 bytes, the first 16 a hash of i so that keys arrive in random
// order, the last 16 i itself so that they are distinct.
std::string Key(uint64_t i) { return fmt::format("{:016x}{:016x}", Mix(i), i); }

// Random bytes made once (MakePool, before any timing), at least 8 MiB and
// twice the value size, from which every value is cut. Making fresh random
// bytes per value cost the client as much CPU as a whole write path of
// 16 KiB values; the pool is as incompressible, and a value still differs
// from its neighbours in a block (each starts at its own place in the pool).
std::string valuePool;

void MakePool(size_t valueSize) {
  valuePool.assign(std::max<size_t>(8 << 20, 2 * valueSize), '\0');
  uint64_t x = 0x5555;
  for (size_t j = 0; j < valuePool.size(); j += 8) {
    x = Mix(x);
    std::memcpy(valuePool.data() + j, &x, std::min<size_t>(8, valuePool.size() - j));
  }
}

// Value i: its first half (rounded up) from the pool at a place picked by i,
// its second half a repeat of the first, so Snappy has something to do, as
// with real data. Same bytes for every engine.
std::string Value(uint64_t i, size_t size) {
  const size_t first = size - size / 2;
  const size_t at = Mix(i ^ 0x5555) % (valuePool.size() - first + 1);
  std::string v;
  v.reserve(size);
  v.append(valuePool, at, first);
  v.append(v, 0, size / 2);
  return v;
}

int64_t WriteBytes() {
  std::ifstream in("/proc/self/io");
  std::string k;
  int64_t v;
  while (in >> k >> v)
    if (k == "write_bytes:") return v;
  return -1;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double MaxRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

// One memory sample, in bytes.
struct MemSample {
  int64_t rss = 0, anon = 0, file = 0, jeAllocated = 0, jeResident = 0, jeDirty = 0, jeMetadata = 0,
          cacheCost = -1;
  // With VALLOW_BENCH_ARENAS=1: "index:active/dirty" in MB of each arena
  // holding at least 1 MiB of pages.
  std::string arenas;
};

// Set from VALLOW_BENCH_ARENAS before the sampler starts.
bool kArenaBreakdown = false;

// Anonymous and file-backed resident bytes of this process.
void ReadSmapsRollup(MemSample* m) {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  int64_t rss = 0, anon = 0;
  while (std::getline(in, line)) {
    long long kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %lld kB", &kb) == 1) rss = kb << 10;
    if (std::sscanf(line.c_str(), "Anonymous: %lld kB", &kb) == 1) anon = kb << 10;
  }
  m->rss = rss;
  m->anon = anon;
  m->file = rss - anon;
}

void ReadJemalloc(MemSample* m) {
  if (mallctl == nullptr) return;
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  mallctl("epoch", &epoch, &len, &epoch, len);  // refreshes the statistics
  size_t v = 0;
  len = sizeof(v);
  if (mallctl("stats.allocated", &v, &len, nullptr, 0) == 0)
    m->jeAllocated = static_cast<int64_t>(v);
  len = sizeof(v);
  if (mallctl("stats.resident", &v, &len, nullptr, 0) == 0) m->jeResident = static_cast<int64_t>(v);
  len = sizeof(v);
  if (mallctl("stats.metadata", &v, &len, nullptr, 0) == 0) m->jeMetadata = static_cast<int64_t>(v);
  // Dirty pages of all arenas (4096 is MALLCTL_ARENAS_ALL): freed, not yet
  // given back to the system.
  len = sizeof(v);
  if (mallctl("stats.arenas.4096.pdirty", &v, &len, nullptr, 0) == 0)
    m->jeDirty = static_cast<int64_t>(v) * ::sysconf(_SC_PAGESIZE);
  if (!kArenaBreakdown) return;
  unsigned narenas = 0;
  len = sizeof(narenas);
  if (mallctl("arenas.narenas", &narenas, &len, nullptr, 0) != 0) return;
  const double page_mb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
  for (unsigned i = 0; i < narenas; i++) {
    size_t active = 0, dirty = 0;
    len = sizeof(active);
    if (mallctl(fmt::format("stats.arenas.{}.pactive", i).c_str(), &active, &len, nullptr, 0) != 0)
      continue;  // an arena never initialised
    len = sizeof(dirty);
    (void)mallctl(fmt::format("stats.arenas.{}.pdirty", i).c_str(), &dirty, &len, nullptr, 0);
    if ((active + dirty) * page_mb < 1) continue;
    m->arenas += fmt::format("{}{}:{:.0f}/{:.0f}", m->arenas.empty() ? "" : ",", i,
                             active * page_mb, dirty * page_mb);
  }
}

// Samples the process's memory until stopped and keeps the sample of the
// highest resident size.
class MemSampler {
 public:
  // `cacheCost` (may be empty) reads an engine's block cache cost.
  explicit MemSampler(std::function<int64_t()> cacheCost) : cacheCost_(std::move(cacheCost)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~MemSampler() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
    Sample();
  }
  // The peak's fields, to end the output line.
  std::string Fields() const {
    auto mb = [](int64_t b) { return static_cast<double>(b) / (1 << 20); };
    std::string s = fmt::format(" peak_rss_mb={:.1f} anon_mb={:.1f} file_mb={:.1f}", mb(peak_.rss),
                                mb(peak_.anon), mb(peak_.file));
    if (peak_.jeResident > 0) {
      s += fmt::format(
          " je_alloc_mb={:.1f} je_resident_mb={:.1f} je_dirty_mb={:.1f} je_meta_mb={:.1f}",
          mb(peak_.jeAllocated), mb(peak_.jeResident), mb(peak_.jeDirty), mb(peak_.jeMetadata));
    }
    if (peak_.cacheCost >= 0) s += fmt::format(" cache_cost_mb={:.1f}", mb(peak_.cacheCost));
    if (!peak_.arenas.empty()) s += " arenas_mb=" + peak_.arenas;
    return s;
  }

 private:
  void Sample() {
    MemSample m;
    ReadSmapsRollup(&m);
    if (m.rss <= peak_.rss) return;
    ReadJemalloc(&m);
    if (cacheCost_) m.cacheCost = cacheCost_();
    peak_ = m;
  }
  std::function<int64_t()> cacheCost_;
  MemSample peak_;  // written by the sampler thread, read after Stop
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Value bytes a scan read, kept so that the reads are not optimised away.
std::atomic<int64_t> scanBytes{0};

// One engine behind the three rows.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void Open(const std::string& dir, bool create) = 0;
  // Writes entries [from, from+count).
  virtual void WriteBatch(uint64_t from, int count, size_t valueSize) = 0;
  // Length of key i's value, -1 when absent. Called from many threads.
  virtual int64_t Read(uint64_t i) = 0;
  virtual int64_t Scan() = 0;
  virtual void Close() = 0;
  // The block cache's charged cost in bytes; -1 when the engine cannot say.
  virtual int64_t CacheCost() { return -1; }
  // The block cache's counters (hits, misses, admissions), if the engine
  // keeps them; printed to stderr after a read row with VALLOW_BENCH_CACHE=1.
  virtual std::string CacheStats() { return ""; }
  // Where the written bytes went (VALLOW_BENCH_WAMP=1), as ratios to
  // `given` bytes of keys and values. BeforeClose runs after the last batch,
  // AfterClose once Close has returned.
  virtual void WampBeforeClose(double /*given*/) {}
  virtual void WampAfterClose(double /*given*/) {}
};

// ---- vallow ----

class VallowEngine : public Engine {
 public:
  void Open(const std::string& dir, bool) override {
    vallow::Options opt = vallow::DefaultOptions(dir)
                              .WithLogger(nullptr)
                              .WithBlockCacheSize(kCacheBytes)
                              .WithBloomFalsePositive(kBloomFpFor10Bits)
                              .WithCompression(vallow::options::CompressionSnappy)
                              .WithNumCompactors(kBackgroundJobs)
                              .WithValueThreshold(1 << 10)
                              .WithSyncWrites(false);
    if (kVallowMemtables > 0) opt = opt.WithNumMemtables(kVallowMemtables);
    auto db = vallow::DB::Open(opt);
    if (!db.ok()) Die("vallow open: " + db.status().ToString());
    std::lock_guard<std::mutex> l(mu_);
    db_ = std::move(db).value();
  }
  // A batch is one update transaction of `count` blind writes: its commit
  // timestamp versions the entries (DB::batchSet leaves them unversioned).
  void WriteBatch(uint64_t from, int count, size_t valueSize) override {
    auto txn = db_->NewTransaction(true);
    for (int j = 0; j < count; j++)
      if (auto s = txn->Set(Key(from + j), Value(from + j, valueSize)); !s.ok())
        Die("vallow set: " + s.ToString());
    if (auto s = txn->Commit(); !s.ok()) Die("vallow commit: " + s.ToString());
  }
  int64_t Read(uint64_t i) override {
    auto txn = db_->NewTransaction(false);
    auto item = txn->Get(Key(i));
    if (!item.ok()) {
      if (item.status().code() != vallow::Code::kNotFound)
        Die("vallow read: " + item.status().ToString());
      return -1;
    }
    int64_t len = -1;
    auto s = item.value().Value([&](std::string_view v) {
      len = static_cast<int64_t>(v.size());
      return vallow::Status();
    });
    if (!s.ok()) Die("vallow value: " + s.ToString());
    return len;
  }
  int64_t Scan() override {
    auto txn = db_->NewTransaction(false);
    vallow::IteratorOptions io;
    io.PrefetchValues = false;
    auto it = txn->NewIterator(io);
    int64_t n = 0, bytes = 0;
    for (it->Rewind(); it->Valid(); it->Next()) {
      auto s = it->Item()->Value([&](std::string_view v) {
        bytes += static_cast<int64_t>(v.size());
        return vallow::Status();
      });
      if (!s.ok()) Die("vallow scan value: " + s.ToString());
      n++;
    }
    if (!it->status().ok()) Die("vallow scan: " + it->status().ToString());
    (void)it->Close();
    scanBytes += bytes;
    return n;
  }
  void Close() override {
    if (auto s = db_->Close(); !s.ok()) Die("vallow close: " + s.ToString());
    std::lock_guard<std::mutex> l(mu_);
    db_.reset();
  }
  int64_t CacheCost() override {
    std::lock_guard<std::mutex> l(mu_);
    const vallow::cache::Metrics* m = db_ ? db_->BlockCacheMetrics() : nullptr;
    if (m == nullptr) return -1;
    return static_cast<int64_t>(m->CostAdded() - m->CostEvicted());
  }
  std::string CacheStats() override {
    std::lock_guard<std::mutex> l(mu_);
    const vallow::cache::Metrics* m = db_ ? db_->BlockCacheMetrics() : nullptr;
    return m == nullptr ? "" : m->String();
  }
  void WampBeforeClose(double given) override {
    std::vector<int64_t> bytes;
    std::vector<int> tables;
    for (const auto& t : db_->Tables()) {
      if (t.Level >= static_cast<int>(bytes.size())) {
        bytes.resize(t.Level + 1, 0);
        tables.resize(t.Level + 1, 0);
      }
      bytes[t.Level] += t.OnDiskSize;
      tables[t.Level]++;
    }
    for (size_t l = 0; l < bytes.size(); l++) {
      if (tables[l] == 0) continue;
      std::fprintf(stderr, "wamp vallow level=%zu tables=%d bytes=%lld (%.3fx)\n", l, tables[l],
                   static_cast<long long>(bytes[l]), bytes[l] / given);
    }
  }
  void WampAfterClose(double given) override {
    const int64_t flush = vallow::y::MetricCounter("vallow_write_bytes_flush").value_or(0);
    const int64_t vlog = vallow::y::MetricCounter("vallow_write_bytes_vlog").value_or(0);
    std::fprintf(stderr, "wamp vallow flush=%lld (%.3fx) vlog=%lld (%.3fx)\n",
                 static_cast<long long>(flush), flush / given, static_cast<long long>(vlog),
                 vlog / given);
    int64_t total = 0;
    for (int l = 0; l < 10; l++) {
      auto v = vallow::y::MetricMapValue("vallow_write_bytes_compaction", fmt::format("l{}", l));
      if (!v) continue;
      total += *v;
      std::fprintf(stderr, "wamp vallow compaction into l%d=%lld (%.3fx)\n", l,
                   static_cast<long long>(*v), *v / given);
    }
    std::fprintf(stderr, "wamp vallow compaction total=%lld (%.3fx)\n",
                 static_cast<long long>(total), total / given);
  }

 private:
  std::mutex mu_;  // guards db_'s reset against CacheCost; the rows use db_ freely
  std::unique_ptr<vallow::DB> db_;
};

// ---- RocksDB ----

class RocksEngine : public Engine {
 public:
  explicit RocksEngine(bool blobs) : blobs_(blobs), cache_(rocksdb::NewLRUCache(kCacheBytes)) {}
  void Open(const std::string& dir, bool create) override {
    rocksdb::Options o;
    o.create_if_missing = create;
    o.compression = rocksdb::kSnappyCompression;
    o.max_background_jobs = kBackgroundJobs;
    rocksdb::BlockBasedTableOptions t;
    t.block_cache = cache_;
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    if (blobs_) {
      o.enable_blob_files = true;
      o.min_blob_size = 1 << 10;
    }
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(o, dir, &db);
    if (!s.ok()) Die("rocksdb open: " + s.ToString());
    db_.reset(db);
  }
  void WriteBatch(uint64_t from, int count, size_t valueSize) override {
    rocksdb::WriteBatch b;
    for (int j = 0; j < count; j++) b.Put(Key(from + j), Value(from + j, valueSize));
    rocksdb::WriteOptions wo;
    wo.sync = false;
    auto s = db_->Write(wo, &b);
    if (!s.ok()) Die("rocksdb write: " + s.ToString());
  }
  int64_t Read(uint64_t i) override {
    rocksdb::PinnableSlice v;
    auto s = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), Key(i), &v);
    return s.ok() ? static_cast<int64_t>(v.size()) : -1;
  }
  int64_t Scan() override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    int64_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      scanBytes += static_cast<int64_t>(it->value().size());
      n++;
    }
    if (!it->status().ok()) Die("rocksdb scan: " + it->status().ToString());
    return n;
  }
  void Close() override {
    auto s = db_->Close();
    if (!s.ok()) Die("rocksdb close: " + s.ToString());
    db_.reset();
  }
  int64_t CacheCost() override { return static_cast<int64_t>(cache_->GetUsage()); }
  void WampBeforeClose(double) override {
    std::string stats;
    if (db_->GetProperty("rocksdb.stats", &stats)) std::fprintf(stderr, "%s\n", stats.c_str());
  }

 private:
  bool blobs_;
  const std::shared_ptr<rocksdb::Cache> cache_;  // thread-safe; outlives db_
  std::unique_ptr<rocksdb::DB> db_;
};

// ---- LevelDB ----

class LevelEngine : public Engine {
 public:
  void Open(const std::string& dir, bool create) override {
    cache_.reset(leveldb::NewLRUCache(kCacheBytes));
    filter_.reset(leveldb::NewBloomFilterPolicy(10));
    leveldb::Options o;
    o.create_if_missing = create;
    o.compression = leveldb::kSnappyCompression;
    o.block_cache = cache_.get();
    o.filter_policy = filter_.get();
    leveldb::DB* db = nullptr;
    auto s = leveldb::DB::Open(o, dir, &db);
    if (!s.ok()) Die("leveldb open: " + s.ToString());
    db_.reset(db);
  }
  void WriteBatch(uint64_t from, int count, size_t valueSize) override {
    leveldb::WriteBatch b;
    for (int j = 0; j < count; j++) b.Put(Key(from + j), Value(from + j, valueSize));
    auto s = db_->Write(leveldb::WriteOptions(), &b);
    if (!s.ok()) Die("leveldb write: " + s.ToString());
  }
  int64_t Read(uint64_t i) override {
    std::string v;
    auto s = db_->Get(leveldb::ReadOptions(), Key(i), &v);
    return s.ok() ? static_cast<int64_t>(v.size()) : -1;
  }
  int64_t Scan() override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    int64_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      scanBytes += static_cast<int64_t>(it->value().size());
      n++;
    }
    if (!it->status().ok()) Die("leveldb scan: " + it->status().ToString());
    return n;
  }
  void Close() override { db_.reset(); }

 private:
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
};

// ---- LMDB ----

class LmdbEngine : public Engine {
 public:
  void Open(const std::string& dir, bool) override {
    Check(mdb_env_create(&env_), "env_create");
    Check(mdb_env_set_mapsize(env_, size_t{64} << 30), "set_mapsize");
    Check(mdb_env_set_maxreaders(env_, 256), "set_maxreaders");
    // NOSYNC: nothing synced, as the others; NOTLS: a read transaction per
    // thread without thread-local slots; NORDAHEAD: random reads.
    Check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC | MDB_NOTLS | MDB_NORDAHEAD, 0644),
          "env_open");
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi_open");
    Check(mdb_txn_commit(txn), "commit");
  }
  void WriteBatch(uint64_t from, int count, size_t valueSize) override {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    for (int j = 0; j < count; j++) {
      std::string k = Key(from + j), v = Value(from + j, valueSize);
      MDB_val mk{k.size(), k.data()}, mv{v.size(), v.data()};
      Check(mdb_put(txn, dbi_, &mk, &mv, 0), "put");
    }
    Check(mdb_txn_commit(txn), "commit");
  }
  int64_t Read(uint64_t i) override {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    std::string k = Key(i);
    MDB_val mk{k.size(), k.data()}, mv{};
    int rc = mdb_get(txn, dbi_, &mk, &mv);
    mdb_txn_abort(txn);
    return rc == 0 ? static_cast<int64_t>(mv.mv_size) : -1;
  }
  int64_t Scan() override {
    MDB_txn* txn;
    MDB_cursor* c;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    Check(mdb_cursor_open(txn, dbi_, &c), "cursor_open");
    MDB_val k, v;
    int64_t n = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      scanBytes += static_cast<int64_t>(v.mv_size);
      n++;
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return n;
  }
  void Close() override {
    mdb_env_sync(env_, 0);  // the data file written, not synced: like the others' close
    mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  static void Check(int rc, const char* what) {
    if (rc != 0) Die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
  }
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

std::unique_ptr<Engine> NewEngine(const std::string& name) {
  if (name == "vallow") return std::make_unique<VallowEngine>();
  if (name == "rocksdb") return std::make_unique<RocksEngine>(false);
  if (name == "rocksdb-blob") return std::make_unique<RocksEngine>(true);
  if (name == "leveldb") return std::make_unique<LevelEngine>();
  if (name == "lmdb") return std::make_unique<LmdbEngine>();
  Die("unknown --engine " + name);
}

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) Die("malformed flag " + a);
    std::string k = a.substr(2, eq - 2), v = a.substr(eq + 1);
    char* end = nullptr;
    auto num = [&]() {
      double d = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || d < 0) Die("malformed number in " + a);
      return d;
    };
    if (k == "engine")
      f.engine = v;
    else if (k == "row")
      f.row = v;
    else if (k == "dir")
      f.dir = v;
    else if (k == "n")
      f.n = static_cast<int64_t>(num());
    else if (k == "value")
      f.value = static_cast<size_t>(num());
    else if (k == "batch")
      f.batch = static_cast<int>(num());
    else if (k == "threads")
      f.threads = static_cast<int>(num());
    else if (k == "writers")
      f.writers = static_cast<int>(num());
    else if (k == "seconds")
      f.seconds = num();
    else if (k == "cache_mb")
      kCacheBytes = static_cast<int64_t>(num() * (1 << 20));
    else if (k == "vallow_memtables")
      kVallowMemtables = static_cast<int>(num());
    else
      Die("unknown flag " + a);
  }
  if (f.engine.empty() || f.row.empty() || f.dir.empty())
    Die("--engine, --row and --dir are required");
  if (f.n <= 0 || f.batch <= 0 || f.threads <= 0 || f.writers <= 0 || f.value == 0)
    Die("--n, --batch, --threads, --writers, --value must be > 0");
  if (kCacheBytes <= 0) Die("--cache_mb must be > 0");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f = ParseFlags(argc, argv);
  auto engine = NewEngine(f.engine);
  std::unique_ptr<MemSampler> sampler;
  if (const char* mem = std::getenv("VALLOW_BENCH_MEM"); mem != nullptr && mem[0] == '1') {
    const char* arenas = std::getenv("VALLOW_BENCH_ARENAS");
    kArenaBreakdown = arenas != nullptr && arenas[0] == '1';
    // CacheCost runs on the sampler thread, beside the rows and Close.
    sampler = std::make_unique<MemSampler>([e = engine.get()] { return e->CacheCost(); });
  }
  MakePool(f.value);
  using Clock = std::chrono::steady_clock;
  double cpu0 = CpuSeconds();
  int64_t wb0 = WriteBytes();
  Clock::time_point t0;
  double work = 0;  // entries written, reads done or entries scanned

  if (f.row == "write") {
    ::mkdir(f.dir.c_str(), 0755);
    t0 = Clock::now();
    engine->Open(f.dir, true);
    // Each writer takes the next batch until none is left: with more than
    // one, a batch is made while others commit.
    std::atomic<int64_t> next{0};
    auto writer = [&] {
      for (;;) {
        const int64_t i = next.fetch_add(f.batch, std::memory_order_relaxed);
        if (i >= f.n) return;
        engine->WriteBatch(static_cast<uint64_t>(i),
                           static_cast<int>(std::min<int64_t>(f.batch, f.n - i)), f.value);
      }
    };
    std::vector<std::thread> writers;
    for (int t = 1; t < f.writers; t++) writers.emplace_back(writer);
    writer();
    for (auto& th : writers) th.join();
    const char* wampEnv = std::getenv("VALLOW_BENCH_WAMP");
    const bool wamp = wampEnv != nullptr && wampEnv[0] == '1';
    const double given = static_cast<double>(f.n) * static_cast<double>(32 + f.value);
    if (wamp) engine->WampBeforeClose(given);
    engine->Close();
    if (wamp) engine->WampAfterClose(given);
    work = static_cast<double>(f.n);
  } else if (f.row == "read") {
    engine->Open(f.dir, false);
    cpu0 = CpuSeconds();
    t0 = Clock::now();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> reads{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < f.threads; t++) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(t + 1);
        int64_t mine = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          for (int j = 0; j < 64; j++) {
            uint64_t i = rng() % static_cast<uint64_t>(f.n);
            if (engine->Read(i) != static_cast<int64_t>(f.value))
              bad.fetch_add(1, std::memory_order_relaxed);
          }
          mine += 64;
        }
        reads.fetch_add(mine, std::memory_order_relaxed);
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(f.seconds));
    stop.store(true, std::memory_order_relaxed);
    for (auto& th : threads) th.join();
    if (bad.load() != 0) Die(fmt::format("{} reads missed or had a wrong length", bad.load()));
    work = static_cast<double>(reads.load());
    if (std::getenv("VALLOW_BENCH_CACHE") != nullptr)
      std::fprintf(stderr, "block cache: %s\n", engine->CacheStats().c_str());
  } else if (f.row == "scan") {
    engine->Open(f.dir, false);
    cpu0 = CpuSeconds();
    t0 = Clock::now();
    int64_t n = engine->Scan();
    if (n != f.n) Die(fmt::format("scan saw {} entries, wrote {}", n, f.n));
    work = static_cast<double>(n);
  } else {
    Die("unknown --row " + f.row);
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  int64_t wbytes = WriteBytes() - wb0;
  if (f.row != "write") engine->Close();
  double given = static_cast<double>(f.n) * static_cast<double>(32 + f.value);
  std::string memFields;
  if (sampler) {
    sampler->Stop();
    memFields = sampler->Fields();
  }
  std::printf(
      "row=%s engine=%s n=%lld value=%zu wall_s=%.3f cpu_s=%.3f rate=%.0f wbytes=%lld wamp=%.2f "
      "maxrss_mb=%.1f%s\n",
      f.row.c_str(), f.engine.c_str(), static_cast<long long>(f.n), f.value, wall, cpu, work / wall,
      static_cast<long long>(wbytes), f.row == "write" ? wbytes / given : 0.0, MaxRssMb(),
      memFields.c_str());
  return 0;
}
