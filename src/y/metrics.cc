#include "y/metrics.h"

#include <array>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/mutex.h"
namespace vallow::y {

namespace {

enum Counter {
  kReadNumVlog,
  kReadBytesVlog,
  kWriteNumVlog,
  kWriteBytesVlog,
  kReadBytesLSM,
  kWriteBytesL0,
  kGetNumMemtable,
  kGetNumUser,
  kPutNumUser,
  kWriteBytesUser,
  kGetWithResultNumUser,
  kIteratorNumUser,
  kCompactionCurrentNumLSM,
  kWriteBytesFlush,
  kNumCounters,
};

constexpr const char* kCounterNames[kNumCounters] = {
    "vallow_read_num_vlog",
    "vallow_read_bytes_vlog",
    "vallow_write_num_vlog",
    "vallow_write_bytes_vlog",
    "vallow_read_bytes_lsm",
    "vallow_write_bytes_l0",
    "vallow_get_num_memtable",
    "vallow_get_num_user",
    "vallow_put_num_user",
    "vallow_write_bytes_user",
    "vallow_get_with_result_num_user",
    "vallow_iterator_num_user",
    "vallow_compaction_current_num_lsm",
    "vallow_write_bytes_flush",
};

enum MapId {
  kWriteBytesCompaction,
  kGetNumLSM,
  kHitNumLSMBloomFilter,
  kSizeBytesLSM,
  kSizeBytesVlog,
  kWritePendingNumMemtable,
  kNumMaps,
};

constexpr const char* kMapNames[kNumMaps] = {
    "vallow_write_bytes_compaction", "vallow_get_num_lsm",     "vallow_hit_num_lsm_bloom_filter",
    "vallow_size_bytes_lsm",         "vallow_size_bytes_vlog", "vallow_write_pending_num_memtable",
};

// Counters that many threads add to (one per read, say) are striped: each
// thread adds to its own stripe's cache line and a read sums the stripes,
// so that concurrent readers of the database do not contend on one line.
constexpr size_t kStripes = 16;

// The calling thread's stripe: threads take consecutive numbers on first
// use.
size_t ThreadStripe() {
  static std::atomic<size_t> next{0};
  // relaxed: the number only spreads threads over stripes.
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

struct alignas(64) PaddedCounter {
  std::atomic<int64_t> v{0};
};

// One striped value. Add goes to the caller's stripe; Set (for gauges,
// never mixed with Add on the same key) puts the value in stripe 0 and
// clears the others.
struct StripedCounter {
  PaddedCounter s[kStripes];

  void Add(int64_t val) { s[ThreadStripe()].v.fetch_add(val, std::memory_order_relaxed); }
  void Set(int64_t val) {
    s[0].v.store(val, std::memory_order_relaxed);
    for (size_t i = 1; i < kStripes; i++) s[i].v.store(0, std::memory_order_relaxed);
  }
  int64_t Load() const {
    int64_t sum = 0;
    for (const PaddedCounter& c : s) sum += c.v.load(std::memory_order_relaxed);
    return sum;
  }
};

// A map from key to counter. Keys are added, never removed; std::map nodes
// do not move, so a counter's address stays valid once found, and each
// thread remembers the counters it found without the map's lock.
class CounterMap {
 public:
  void Add(std::string_view key, int64_t val) { Find(key)->Add(val); }
  void Set(std::string_view key, int64_t val) { Find(key)->Set(val); }

  std::optional<int64_t> Get(std::string_view key) const EXCLUDES(mu_) {
    ReaderLock lock(&mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second.Load();
  }

  nlohmann::json ToJson() const EXCLUDES(mu_) {
    nlohmann::json out = nlohmann::json::object();
    ReaderLock lock(&mu_);
    for (const auto& [key, val] : m_) out[key] = val.Load();
    return out;
  }

 private:
  // Counters a thread found, by map and key. Bounded: keys past the bound
  // (directory keys of many databases) take the map's lock each time.
  struct Remembered {
    const CounterMap* map;
    std::string key;
    StripedCounter* counter;
  };
  static constexpr size_t kMaxRemembered = 64;

  StripedCounter* Find(std::string_view key) EXCLUDES(mu_) {
    thread_local std::vector<Remembered> seen;
    for (const Remembered& r : seen) {
      if (r.map == this && r.key == key) return r.counter;
    }
    StripedCounter* c = FindLocked(key);
    if (seen.size() < kMaxRemembered) seen.push_back(Remembered{this, std::string(key), c});
    return c;
  }

  StripedCounter* FindLocked(std::string_view key) EXCLUDES(mu_) {
    {
      ReaderLock lock(&mu_);
      auto it = m_.find(key);
      if (it != m_.end()) return &it->second;
    }
    WriterLock lock(&mu_);
    // try_emplace keeps an entry another thread added in between.
    return &m_.try_emplace(std::string(key)).first->second;
  }

  mutable SharedMutex mu_;
  // The map's shape is guarded; the counters in it are atomics that callers
  // update without the lock once found.
  std::map<std::string, StripedCounter, std::less<>> m_ GUARDED_BY(mu_);
};

enum GaugeId {
  kSizeBytesLevel,
  kNumTablesLevel,
  kSizeBytesVlogFile,
  kDiscardBytesVlogFile,
  kHitNumCache,
  kMissNumCache,
  kNumGauges,
};

constexpr const char* kGaugeNames[kNumGauges] = {
    "vallow_size_bytes_level",        "vallow_num_tables_level", "vallow_size_bytes_vlog_file",
    "vallow_discard_bytes_vlog_file", "vallow_hit_num_cache",    "vallow_miss_num_cache",
};

// The state gauges of every owner. One lock for all of them: an owner
// replaces its six maps at once and a reader sums them at once.
class GaugeSets {
 public:
  void Set(std::string_view owner, DBGauges g) EXCLUDES(mu_) {
    PerOwner values;
    GaugeValues* from[kNumGauges] = {&g.levelBytes,           &g.levelTables, &g.vlogFileBytes,
                                     &g.vlogFileDiscardBytes, &g.cacheHits,   &g.cacheMisses};
    for (int i = 0; i < kNumGauges; i++) {
      for (auto& [key, val] : *from[i]) values[i][std::move(key)] += val;
    }
    MutexLock lock(&mu_);
    byOwner_.insert_or_assign(std::string(owner), std::move(values));
  }

  void Drop(std::string_view owner) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (auto it = byOwner_.find(owner); it != byOwner_.end()) byOwner_.erase(it);
  }

  // Gauge `id` summed over the owners.
  std::map<std::string, int64_t, std::less<>> Sum(int id) const EXCLUDES(mu_) {
    std::map<std::string, int64_t, std::less<>> out;
    MutexLock lock(&mu_);
    for (const auto& [owner, values] : byOwner_) {
      for (const auto& [key, val] : values[id]) out[key] += val;
    }
    return out;
  }

  void AddTo(nlohmann::json* out) const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (int i = 0; i < kNumGauges; i++) {
      nlohmann::json m = nlohmann::json::object();
      for (const auto& [owner, values] : byOwner_) {
        for (const auto& [key, val] : values[i]) {
          m[key] = m.value(key, int64_t{0}) + val;
        }
      }
      (*out)[kGaugeNames[i]] = std::move(m);
    }
  }

 private:
  using PerOwner = std::array<std::map<std::string, int64_t, std::less<>>, kNumGauges>;
  mutable Mutex mu_;
  std::map<std::string, PerOwner, std::less<>> byOwner_ GUARDED_BY(mu_);
};

// The plain counters, one set per stripe.
struct alignas(64) CounterStripe {
  std::atomic<int64_t> v[kNumCounters] = {};
};

struct Registry {
  CounterStripe counters[kStripes];
  int64_t Counter(int c) const {
    int64_t sum = 0;
    for (const CounterStripe& s : counters) sum += s.v[c].load(std::memory_order_relaxed);
    return sum;
  }
  CounterMap maps[kNumMaps];
  GaugeSets gauges;
};

// Never destroyed: the debug page may read metrics while the process exits.
Registry& Metrics() {
  static Registry* registry = new Registry;
  return *registry;
}

void CounterAdd(bool enabled, Counter c, int64_t val) {
  if (!enabled) return;
  Metrics().counters[ThreadStripe()].v[c].fetch_add(val, std::memory_order_relaxed);
}

void MapAdd(bool enabled, MapId m, std::string_view key, int64_t val) {
  if (!enabled) return;
  Metrics().maps[m].Add(key, val);
}

void MapSet(bool enabled, MapId m, std::string_view key, int64_t val) {
  if (!enabled) return;
  Metrics().maps[m].Set(key, val);
}

}  // namespace

void NumReadsVlogAdd(bool enabled, int64_t val) { CounterAdd(enabled, kReadNumVlog, val); }
void NumBytesReadsVlogAdd(bool enabled, int64_t val) { CounterAdd(enabled, kReadBytesVlog, val); }
void NumWritesVlogAdd(bool enabled, int64_t val) { CounterAdd(enabled, kWriteNumVlog, val); }
void NumBytesWrittenVlogAdd(bool enabled, int64_t val) {
  CounterAdd(enabled, kWriteBytesVlog, val);
}
void NumBytesReadsLSMAdd(bool enabled, int64_t val) { CounterAdd(enabled, kReadBytesLSM, val); }
void NumBytesWrittenToL0Add(bool enabled, int64_t val) { CounterAdd(enabled, kWriteBytesL0, val); }
void NumMemtableGetsAdd(bool enabled, int64_t val) { CounterAdd(enabled, kGetNumMemtable, val); }
void NumGetsAdd(bool enabled, int64_t val) { CounterAdd(enabled, kGetNumUser, val); }
void NumPutsAdd(bool enabled, int64_t val) { CounterAdd(enabled, kPutNumUser, val); }
void NumBytesWrittenUserAdd(bool enabled, int64_t val) {
  CounterAdd(enabled, kWriteBytesUser, val);
}
void NumGetsWithResultsAdd(bool enabled, int64_t val) {
  CounterAdd(enabled, kGetWithResultNumUser, val);
}
void NumIteratorsCreatedAdd(bool enabled, int64_t val) {
  CounterAdd(enabled, kIteratorNumUser, val);
}
void NumCompactionTablesAdd(bool enabled, int64_t val) {
  CounterAdd(enabled, kCompactionCurrentNumLSM, val);
}

void NumBytesFlushedAdd(bool enabled, int64_t val) { CounterAdd(enabled, kWriteBytesFlush, val); }

void NumBytesCompactionWrittenAdd(bool enabled, std::string_view level, int64_t val) {
  MapAdd(enabled, kWriteBytesCompaction, level, val);
}
void NumLSMGetsAdd(bool enabled, std::string_view level, int64_t val) {
  MapAdd(enabled, kGetNumLSM, level, val);
}
void NumLSMBloomHitsAdd(bool enabled, std::string_view key, int64_t val) {
  MapAdd(enabled, kHitNumLSMBloomFilter, key, val);
}

void LSMSizeSet(bool enabled, std::string_view dir, int64_t val) {
  MapSet(enabled, kSizeBytesLSM, dir, val);
}
void VlogSizeSet(bool enabled, std::string_view dir, int64_t val) {
  MapSet(enabled, kSizeBytesVlog, dir, val);
}
void PendingWritesSet(bool enabled, std::string_view dir, int64_t val) {
  MapSet(enabled, kWritePendingNumMemtable, dir, val);
}

std::optional<int64_t> LSMSizeGet(bool enabled, std::string_view dir) {
  if (!enabled) return std::nullopt;
  return Metrics().maps[kSizeBytesLSM].Get(dir);
}
std::optional<int64_t> VlogSizeGet(bool enabled, std::string_view dir) {
  if (!enabled) return std::nullopt;
  return Metrics().maps[kSizeBytesVlog].Get(dir);
}

void DBGaugesSet(bool enabled, std::string_view owner, DBGauges gauges) {
  if (!enabled) return;
  Metrics().gauges.Set(owner, std::move(gauges));
}

void DBGaugesDrop(std::string_view owner) { Metrics().gauges.Drop(owner); }

std::optional<int64_t> MetricCounter(std::string_view name) {
  for (int i = 0; i < kNumCounters; i++) {
    if (name == kCounterNames[i]) return Metrics().Counter(i);
  }
  return std::nullopt;
}

std::optional<int64_t> MetricMapValue(std::string_view name, std::string_view key) {
  for (int i = 0; i < kNumMaps; i++) {
    if (name == kMapNames[i]) return Metrics().maps[i].Get(key);
  }
  for (int i = 0; i < kNumGauges; i++) {
    if (name != kGaugeNames[i]) continue;
    auto sum = Metrics().gauges.Sum(i);
    auto it = sum.find(key);
    if (it == sum.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

nlohmann::json MetricsToJson() {
  nlohmann::json out = nlohmann::json::object();
  Registry& r = Metrics();
  for (int i = 0; i < kNumCounters; i++) {
    out[kCounterNames[i]] = r.Counter(i);
  }
  for (int i = 0; i < kNumMaps; i++) out[kMapNames[i]] = r.maps[i].ToJson();
  r.gauges.AddTo(&out);
  return out;
}

std::string MetricsJson() {
  // Directory keys may hold any bytes; replace what is not UTF-8 rather than
  // throw.
  return MetricsToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vallow::y
