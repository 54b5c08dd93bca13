// ShardedMap: where a cache keeps its admitted entries. 256 shards, each a
// flat hash map (FlatMap) behind its own lock, keyed by the 64-bit key hash with
// the 64-bit conflict hash kept beside each value to tell apart keys whose
// key hashes collide (a conflict of 0 matches anything). Entries with a
// time-to-live are also recorded in the shared ExpirationMap.
//
// Ownership: the store holds one copy of V per entry. Every operation that
// takes an entry out hands its value back to the caller (Del, Update, the
// callbacks of Clear and Cleanup, the return of Set), so that the cache can
// pass each value that leaves it to its exit callback exactly once.
//
// Thread safety: every method may be called from any thread. A shard's lock
// is held for one operation on that shard only, never with another shard's
// lock; the expiration map's lock is taken inside a shard's lock, never the
// other way round.
#ifndef VALLOW_CACHE_STORE_H_
#define VALLOW_CACHE_STORE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "cache/flat_map.h"
#include "cache/policy.h"
#include "cache/ttl.h"

namespace vallow::cache {

enum class ItemFlag : uint8_t { kNew = 0, kDelete = 1, kUpdate = 2 };

// An entry in transit between the front end, the policy and the callbacks.
template <typename V>
struct Item {
  ItemFlag flag = ItemFlag::kNew;
  uint64_t key = 0;       // key hash
  uint64_t conflict = 0;  // conflict hash
  V value{};
  int64_t cost = 0;
  TimePoint expiration{};  // zero: never
};

template <typename V>
class ShardedMap {
 public:
  static constexpr int kNumShards = 256;
  using ShouldUpdateFn = std::function<bool(const V& cur, const V& prev)>;
  using EvictFn = std::function<void(Item<V>&)>;

  explicit ShardedMap(Clock clock) : clock_(clock), expiry_(std::move(clock)) {}

  // The value of key if present, the conflict matches and it has not
  // expired.
  std::optional<V> Get(uint64_t key, uint64_t conflict) const {
    const Shard& s = ShardOf(key);
    MutexLock l(&s.mu);
    const Entry* e = s.data.Find(key);
    if (e == nullptr) return std::nullopt;
    if (conflict != 0 && conflict != e->conflict) return std::nullopt;
    if (!IsZero(e->expiration) && clock_() > e->expiration) return std::nullopt;
    return e->value;
  }

  // The stored expiration of key (zero if absent or never).
  TimePoint Expiration(uint64_t key) const {
    const Shard& s = ShardOf(key);
    MutexLock l(&s.mu);
    const Entry* e = s.data.Find(key);
    return e == nullptr ? TimePoint{} : e->expiration;
  }

  // Stores an admitted item. Returns the value that did not stay: the one
  // replaced, or the item's own when a different conflict or shouldUpdate
  // keeps the stored entry.
  std::optional<V> Set(Item<V>&& item) {
    Shard& s = ShardOf(item.key);
    MutexLock l(&s.mu);
    Entry* found = s.data.Find(item.key);
    std::optional<V> out;
    if (found != nullptr) {
      Entry& e = *found;
      if ((item.conflict != 0 && item.conflict != e.conflict) ||
          (should_update_ && !should_update_(item.value, e.value))) {
        return std::move(item.value);
      }
      expiry_.Update(item.key, item.conflict, e.expiration, item.expiration);
      out = std::move(e.value);
      e = Entry{item.conflict, std::move(item.value), item.expiration, item.cost};
      return out;
    }
    expiry_.Add(item.key, item.conflict, item.expiration);
    const size_t before = s.data.TableBytes();
    s.data.Insert(item.key,
                  Entry{item.conflict, std::move(item.value), item.expiration, item.cost});
    if (s.data.TableBytes() != before) {
      table_bytes_.fetch_add(static_cast<int64_t>(s.data.TableBytes() - before),
                             std::memory_order_relaxed);
    }
    return out;
  }

  // Replaces the value of a present key. On success returns the old value
  // (and, when `old_cost` is given, the cost stored with it) and moves
  // item.value into the store; otherwise leaves the item alone.
  std::optional<V> Update(Item<V>* item, int64_t* old_cost = nullptr) {
    Shard& s = ShardOf(item->key);
    MutexLock l(&s.mu);
    Entry* found = s.data.Find(item->key);
    if (found == nullptr) return std::nullopt;
    Entry& e = *found;
    if (item->conflict != 0 && item->conflict != e.conflict) return std::nullopt;
    if (should_update_ && !should_update_(item->value, e.value)) return std::nullopt;
    expiry_.Update(item->key, item->conflict, e.expiration, item->expiration);
    std::optional<V> old(std::move(e.value));
    if (old_cost != nullptr) *old_cost = e.cost;
    e.cost = item->cost;
    e.value = std::move(item->value);
    e.expiration = item->expiration;
    e.conflict = item->conflict;
    return old;
  }

  // Removes key (if the conflict matches) and returns its conflict and value.
  std::pair<uint64_t, std::optional<V>> Del(uint64_t key, uint64_t conflict) {
    Shard& s = ShardOf(key);
    MutexLock l(&s.mu);
    const Entry* found = s.data.Find(key);
    if (found == nullptr) return {0, std::nullopt};
    if (conflict != 0 && conflict != found->conflict) return {0, std::nullopt};
    expiry_.Del(key, found->expiration);
    Entry e;
    s.data.Erase(key, &e);
    return {e.conflict, std::move(e.value)};
  }

  // The expiry sweep: removes every entry of the buckets that became due
  // from the store and the policy, passing each to on_evict. Returns the
  // number of buckets taken.
  size_t Cleanup(DefaultPolicy* policy, const EvictFn& on_evict) {
    TimePoint now;
    std::vector<ExpirationMap::Bucket> due = expiry_.TakeDue(&now);
    for (const ExpirationMap::Bucket& b : due) {
      for (const auto& [key, conflict] : b) {
        TimePoint exp = Expiration(key);
        if (exp > now) continue;  // moved to a later bucket meanwhile
        int64_t cost = policy->Cost(key);
        policy->Del(key);
        auto [stored_conflict, value] = Del(key, conflict);
        if (value && on_evict) {
          Item<V> item{ItemFlag::kNew, key, stored_conflict, std::move(*value), cost, exp};
          on_evict(item);
        }
      }
    }
    return due.size();
  }

  // Passes every entry to on_evict (when set) and empties every shard and
  // the expiration map.
  void Clear(const EvictFn& on_evict) {
    for (Shard& s : shards_) {
      FlatMap<Entry> data;
      {
        MutexLock l(&s.mu);
        data = std::move(s.data);
        s.data = FlatMap<Entry>();
      }
      table_bytes_.fetch_sub(static_cast<int64_t>(data.TableBytes()), std::memory_order_relaxed);
      // Callbacks run with no shard lock held, so they may use the cache.
      if (!on_evict) continue;
      data.ForEach([&](uint64_t key, Entry& e) {
        Item<V> item{ItemFlag::kNew, key, e.conflict, std::move(e.value), e.cost, e.expiration};
        on_evict(item);
      });
    }
    expiry_.Clear();
  }

  // Bytes of the shards' slot arrays, which hold the entries (the values
  // themselves, not what they point to) and the free slots. A table never
  // shrinks, so this falls only with Clear.
  // Relaxed: a count read on its own; it orders nothing else.
  int64_t TableBytes() const { return table_bytes_.load(std::memory_order_relaxed); }

  // Installs f in every shard. REQUIRES: no concurrent store operation.
  void SetShouldUpdateFn(ShouldUpdateFn f) { should_update_ = std::move(f); }

  // For tests.
  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      MutexLock l(&s.mu);
      n += s.data.size();
    }
    return n;
  }
  const ExpirationMap& expiry() const { return expiry_; }

 private:
  struct Entry {
    uint64_t conflict = 0;
    V value{};
    TimePoint expiration{};
    int64_t cost = 0;  // as the caller gave it, without the internal cost
  };
  // A plain mutex, not a read-write lock: every critical section is one
  // hash lookup, and glibc's read-write lock made hot shards (Zipf keys,
  // 16 threads, 10% updates) about 3x slower than a mutex.
  struct alignas(64) Shard {
    mutable Mutex mu;
    FlatMap<Entry> data GUARDED_BY(mu);
  };

  Shard& ShardOf(uint64_t key) { return shards_[key % kNumShards]; }
  const Shard& ShardOf(uint64_t key) const { return shards_[key % kNumShards]; }

  const Clock clock_;
  std::array<Shard, kNumShards> shards_;
  ExpirationMap expiry_;
  std::atomic<int64_t> table_bytes_{0};  // sum of the shards' TableBytes
  ShouldUpdateFn should_update_;         // set before use; read under shard locks
};

}  // namespace vallow::cache

#endif  // VALLOW_CACHE_STORE_H_
