// The admission and eviction policy of a cache.
//
// TinyLFU estimates how often a key hash was read: a doorkeeper Bloom filter
// absorbs the first sighting, a CmSketch counts the rest, and both age (the
// doorkeeper is emptied, the sketch halved) every NumCounters increments.
// SampledLFU holds the cost of every admitted key; victims are picked by
// sampling five keys and taking the one with the lowest estimate.
// DefaultPolicy combines them: a new key is admitted only if its estimate is
// at least that of every victim it displaces. Read frequencies arrive in
// batches (Push) and are applied by the policy's own task.
//
// Ownership: the cache owns its policy; the policy borrows the cache's
// Metrics (may be null), which must outlive it.
//
// Thread safety: DefaultPolicy's methods may be called from any thread. Add,
// Has, Del, Update, Cost, Cap, Clear and the task's increments serialise on
// the policy lock; Push never waits; MaxCost/UpdateMaxCost are atomic.
// TinyLFU and SampledLFU are not thread-safe on their own.
#ifndef VALLOW_CACHE_POLICY_H_
#define VALLOW_CACHE_POLICY_H_

#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "cache/flat_map.h"
#include "cache/metrics.h"
#include "cache/sketch.h"
#include "z/bbloom.h"
#include "z/closer.h"

namespace vallow::cache {

// Frequency estimate: doorkeeper plus count-min sketch.
class TinyLFU {
 public:
  explicit TinyLFU(int64_t num_counters);

  // First sighting of h goes to the doorkeeper only; later ones to the
  // sketch. Every NumCounters increments the doorkeeper is emptied and the
  // sketch halved.
  void Increment(uint64_t h);
  void Increment(const std::vector<uint64_t>& hs) {
    for (uint64_t h : hs) Increment(h);
  }
  // The sketch's estimate, plus 1 when the doorkeeper holds h.
  int64_t Estimate(uint64_t h) const;
  // Ages both parts as the periodic reset does.
  void Reset();
  void Clear();
  // Bytes of the sketch and the doorkeeper; fixed at construction.
  int64_t Bytes() const;

 private:
  CmSketch freq_;
  z::Bloom door_;
  int64_t incrs_ = 0;
  const int64_t reset_at_;
};

// The costs of admitted keys, with O(1) removal and uniform sampling.
class SampledLFU {
 public:
  struct KeyCost {
    uint64_t key;
    int64_t cost;
  };

  SampledLFU(int64_t max_cost, Metrics* metrics) : max_cost_(max_cost), metrics_(metrics) {}

  // maxCost - (used + held + cost).
  int64_t RoomLeft(int64_t cost) const { return MaxCost() - (used_ + Held() + cost); }
  // Appends keys drawn at random (repeats possible) until `sample` holds n.
  void FillSample(std::vector<KeyCost>* sample, size_t n, std::mt19937_64* rng) const;
  // Removes `key` (counted as an eviction); nothing if absent.
  void Del(uint64_t key);
  // Records `key` with `cost` (counted as cost added).
  void Add(uint64_t key, int64_t cost);
  // Changes the cost of a present key; false if absent.
  bool UpdateIfHas(uint64_t key, int64_t cost);
  bool Has(uint64_t key) const { return index_.Find(key) != nullptr; }
  // The key's cost or -1.
  int64_t Cost(uint64_t key) const;
  void Clear();

  int64_t MaxCost() const { return max_cost_.load(std::memory_order_relaxed); }
  void UpdateMaxCost(int64_t n) { max_cost_.store(n, std::memory_order_relaxed); }
  int64_t used() const { return used_; }
  size_t size() const { return keys_.size(); }

  // Charges the memory its owner holds for itself against the max cost,
  // beside the entries' costs: `fixed` bytes, the bytes of this object's own
  // tables and those SetOutside reports, less `prepaid` bytes per entry that
  // every entry's cost already carries for them. Off (nothing held) until
  // called.
  void ChargeBookkeeping(int64_t fixed, int64_t prepaid) {
    charge_ = true;
    fixed_ = fixed;
    prepaid_ = prepaid;
  }
  // The owner's tables that live outside this object, in bytes.
  void SetOutside(int64_t bytes) { outside_ = bytes; }
  // Bookkeeping bytes charged now beside used(); 0 unless charged.
  int64_t Held() const;
  // How much Held grows when a new key is added; 0 unless charged.
  int64_t GrowthOnAdd() const;

 private:
  // Relaxed: the value stands alone; nothing else is published with it.
  std::atomic<int64_t> max_cost_;
  int64_t used_ = 0;
  Metrics* metrics_;
  std::vector<KeyCost> keys_;  // dense, for sampling
  // key -> position in keys_. A flat map: the item task looks keys up here
  // for every admission and eviction, and a node-based map's prime-modulo
  // bucket and node loads cost more than the rest of the decision.
  FlatMap<size_t> index_;
  bool charge_ = false;
  int64_t fixed_ = 0;
  int64_t prepaid_ = 0;
  int64_t outside_ = 0;
};

class DefaultPolicy {
 public:
  static constexpr size_t kLfuSample = 5;

  struct Victim {
    uint64_t key;
    int64_t cost;
  };
  struct AddResult {
    std::vector<Victim> victims;
    bool admitted = false;
  };

  // Starts the policy's task.
  DefaultPolicy(int64_t num_counters, int64_t max_cost, Metrics* metrics = nullptr);
  DefaultPolicy(const DefaultPolicy&) = delete;
  DefaultPolicy& operator=(const DefaultPolicy&) = delete;
  ~DefaultPolicy() { Close(); }

  // Makes the policy's own memory (its sketch, doorkeeper and cost tables)
  // and the tables reported to Add count against the max cost, less
  // `prepaid` bytes per admitted entry that its cost already carries.
  // REQUIRES: called before any Add.
  void ChargeBookkeeping(int64_t prepaid) EXCLUDES(mu_);

  // The admission decision for a new key. Victims have already left the
  // policy and must leave the store too, whether or not `key` was admitted.
  // `outside_bytes`: the owner's bookkeeping tables now (counted only when
  // ChargeBookkeeping was called).
  AddResult Add(uint64_t key, int64_t cost, int64_t outside_bytes = 0) EXCLUDES(mu_);
  bool Has(uint64_t key) EXCLUDES(mu_);
  // Forgets `key` (counted as an eviction in the metrics).
  void Del(uint64_t key) EXCLUDES(mu_);
  // New cost of a present key.
  void Update(uint64_t key, int64_t cost) EXCLUDES(mu_);
  // The key's cost or -1.
  int64_t Cost(uint64_t key) EXCLUDES(mu_);
  // maxCost - used, less the bookkeeping charged.
  int64_t Cap() EXCLUDES(mu_);
  // Forgets every frequency and cost.
  void Clear() EXCLUDES(mu_);

  // Offers a batch of read key hashes to the task without waiting. True when
  // taken (the policy now owns it) or empty; false when the queue is full
  // (the batch is dropped) or the policy is closed. `*keys` is left empty.
  bool Push(std::vector<uint64_t>* keys);

  // The max cost is an atomic inside evict_, read and set without mu_.
  int64_t MaxCost() const NO_THREAD_SAFETY_ANALYSIS { return evict_.MaxCost(); }
  void UpdateMaxCost(int64_t n) NO_THREAD_SAFETY_ANALYSIS { evict_.UpdateMaxCost(n); }

  // Stops the task for good. Idempotent.
  void Close() EXCLUDES(close_mu_);

 private:
  void ProcessItems() EXCLUDES(mu_);

  Mutex mu_;
  TinyLFU admit_ GUARDED_BY(mu_);
  SampledLFU evict_ GUARDED_BY(mu_);  // except its atomic max cost (MaxCost)
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  Chan<std::vector<uint64_t>> items_ch_;
  std::atomic<bool> is_closed_{false};
  Mutex close_mu_;  // serialises Close
  Metrics* metrics_;
  z::Closer closer_;  // runs ProcessItems
};

}  // namespace vallow::cache

#endif  // VALLOW_CACHE_POLICY_H_
