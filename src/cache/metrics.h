// Metrics: the counters a cache keeps when its Config asks for them, and the
// histogram of entry lifetimes (seconds from admission to eviction).
//
// Each counter type is spread over 256 separately allocated atomic words; a
// count for key hash h lands in word (h mod 25) * 10, so concurrent updates
// for different keys rarely share a cache line. A metric's value is the sum
// of its words.
//
// Thread safety: every method may be called from any thread. Counters are
// relaxed atomics (they only count); the lifetime histogram is guarded by a
// read-write lock.
#ifndef VALLOW_CACHE_METRICS_H_
#define VALLOW_CACHE_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "z/histogram.h"

namespace vallow::cache {

enum MetricType : int {
  kHit = 0,
  kMiss,
  kKeyAdd,
  kKeyUpdate,
  kKeyEvict,
  kCostAdd,
  kCostEvict,
  kDropSets,
  kRejectSets,
  kDropGets,
  kKeepGets,
  kDoNotUse,  // marks the end
};

// A histogram of entry lifetimes in seconds: bounds 2, 4, 8, ..., 65536
// (17 buckets).
z::HistogramData NewLifetimeHistogram();

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Adds `delta` (wrapping, so a negative delta lowers the count) to `t`.
  void Add(MetricType t, uint64_t hash, uint64_t delta) {
    (*all_[t])[(hash % 25) * 10].fetch_add(delta, std::memory_order_relaxed);
  }
  uint64_t Get(MetricType t) const;

  uint64_t Hits() const { return Get(kHit); }
  uint64_t Misses() const { return Get(kMiss); }
  uint64_t KeysAdded() const { return Get(kKeyAdd); }
  uint64_t KeysUpdated() const { return Get(kKeyUpdate); }
  uint64_t KeysEvicted() const { return Get(kKeyEvict); }
  uint64_t CostAdded() const { return Get(kCostAdd); }
  uint64_t CostEvicted() const { return Get(kCostEvict); }
  uint64_t SetsDropped() const { return Get(kDropSets); }
  uint64_t SetsRejected() const { return Get(kRejectSets); }
  uint64_t GetsDropped() const { return Get(kDropGets); }
  uint64_t GetsKept() const { return Get(kKeepGets); }
  // hits / (hits + misses); 0 when both are 0.
  double Ratio() const;

  // Records a lifetime of `seconds`.
  void TrackEviction(int64_t seconds) EXCLUDES(mu_);
  // A copy of the lifetime histogram.
  z::HistogramData LifeExpectancySeconds() const EXCLUDES(mu_);

  // All counters to 0 and a fresh, empty histogram.
  void Clear() EXCLUDES(mu_);

  // "hit: %d miss: %d ... gets-total: %d hit-ratio: %.2f".
  std::string String() const;

 private:
  using Words = std::array<std::atomic<uint64_t>, 256>;
  std::array<std::unique_ptr<Words>, kDoNotUse> all_;
  mutable SharedMutex mu_;
  z::HistogramData life_ GUARDED_BY(mu_);
};

// Nil-safe forms for code holding an optional Metrics.
inline void AddMetric(Metrics* m, MetricType t, uint64_t hash, uint64_t delta) {
  if (m != nullptr) m->Add(t, hash, delta);
}

}  // namespace vallow::cache

#endif  // VALLOW_CACHE_METRICS_H_
