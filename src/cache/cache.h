// Cache<K, V>: a bounded, concurrent cache with TinyLFU admission, used by
// the engine for decoded table blocks (K = bytes) and table indexes
// (K = uint64_t).
//
// Reads are served from a 256-shard store without any global lock and
// record the key's hash in a striped ring buffer that feeds the policy in
// batches. Writes go through a bounded queue to one item task, the only
// place where admission and eviction are decided, so a Set that returned
// true may still be refused later; Wait() makes every earlier Set visible.
// Keys are kept only as a 64-bit hash plus a 64-bit conflict hash.
//
// Values and ownership. V is a copyable, default-constructible handle that
// owns what it refers to, e.g. std::shared_ptr<Block> or an intrusive
// reference handle whose copy takes a reference. The cache keeps one copy
// per stored entry (and per queued new entry); Get returns a copy taken under
// the shard's lock, so the caller's copy stays valid whatever the cache does
// next. Each value the cache took from a successful Set leaves it exactly
// once, for any reason (evicted, refused, replaced, deleted, expired,
// cleared, closed): OnEvict or OnReject first where they apply, then OnExit,
// then the cache drops its copy. A Set that returns false took nothing and
// calls no callback. Callbacks run on the item task (or on the thread of
// Set/Del/Clear/Close) with no cache lock held.
//
// Thread safety: Get, Set, SetWithTTL, Del, GetTTL, Wait, SweepExpired,
// MaxCost and UpdateMaxCost may be called from any thread at any time. Clear
// and Close serialise with each other; after Close every operation does
// nothing (reads miss, sets are refused).
#ifndef VALLOW_CACHE_CACHE_H_
#define VALLOW_CACHE_CACHE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "cache/metrics.h"
#include "cache/policy.h"
#include "cache/ring.h"
#include "cache/store.h"
#include "cache/ttl.h"
#include "z/calloc.h"
#include "z/closer.h"

namespace vallow::cache {

inline constexpr size_t kSetBufSize = 32768;
// Bytes added to every entry's cost for the cache's own bookkeeping. Unless
// IgnoreInternalCost, what the bookkeeping really holds beyond that (the
// store's and the policy's tables at their current size, the frequency
// sketch) counts against MaxCost too, so that the cache's memory stays within
// MaxCost.
inline constexpr int64_t kItemSize = 56;
// Most admission times remembered for lifetime statistics.
inline constexpr size_t kMaxStartTimes = 100000;

struct KeyHash {
  uint64_t key;
  uint64_t conflict;
};

// The process's fast seeded hash of bytes (seeded at random per process).
uint64_t MemHash(std::string_view b);
// (MemHash, xxHash64 with seed 0) of the bytes.
KeyHash HashBytes(std::string_view b);

// Default key hashing: integers hash to themselves (signed 32-bit values
// sign-extended) with conflict 0; bytes and strings with HashBytes. Other key
// types do not compile.
template <typename K>
KeyHash DefaultKeyToHash(const K& k) {
  if constexpr (std::is_integral_v<K>) {
    if constexpr (std::is_signed_v<K>) {
      return {static_cast<uint64_t>(static_cast<int64_t>(k)), 0};
    } else {
      return {static_cast<uint64_t>(k), 0};
    }
  } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return HashBytes(std::string_view(k));
  } else {
    static_assert(!sizeof(K*), "Key type not supported");
  }
}

template <typename K, typename V>
struct Config {
  // Frequency counters of the policy (about 10x the expected entries). > 0.
  int64_t NumCounters = 0;
  // Total cost the cache may hold. > 0.
  int64_t MaxCost = 0;
  // Key hashes per ring-buffer stripe before a batch goes to the policy. > 0.
  int64_t BufferItems = 0;
  // Keep counters (Cache::metrics()).
  bool Metrics = false;
  // Called for every entry the policy evicts or the expiry sweep removes.
  std::function<void(Item<V>&)> OnEvict;
  // Called for every new entry the policy refuses.
  std::function<void(Item<V>&)> OnReject;
  // Called for every value that leaves the cache for any reason.
  std::function<void(V&)> OnExit;
  // When set, an existing entry is replaced only if it returns true for
  // (new value, old value).
  std::function<bool(const V&, const V&)> ShouldUpdate;
  // Default: DefaultKeyToHash<K>.
  std::function<KeyHash(const K&)> KeyToHash;
  // Cost of entries set with cost 0 (evaluated by Set).
  std::function<int64_t(const V&)> Cost;
  // Do not add kItemSize to costs, nor count the cache's own tables against
  // MaxCost.
  bool IgnoreInternalCost = false;
  // The expiry sweep runs every half of this many seconds; 0 means 5.
  int64_t TtlTickerDurationInSec = 0;
  // Most cost of new entries waiting in the set queue for their admission;
  // a Set beyond it is dropped as when the queue is full (one entry may
  // always wait alone). Waiting values are alive: unless IgnoreInternalCost
  // their cost counts against MaxCost at every admission, so that the
  // entries admitted and those waiting stay within MaxCost together. 0: the
  // queue's length alone bounds it, and waiting values are not counted.
  int64_t MaxQueuedCost = 0;
  // Wall clock for time-to-live; the system clock when unset.
  Clock clock;
};

template <typename K, typename V>
class Cache {
 public:
  // Checks `config` ("NumCounters can't be zero", "MaxCost can't be be
  // negative number", ...) and starts the item and policy tasks.
  static Result<std::unique_ptr<Cache>> New(Config<K, V> config) {
    if (config.NumCounters == 0) return Status::InvalidArgument("NumCounters can't be zero");
    if (config.NumCounters < 0)
      return Status::InvalidArgument("NumCounters can't be negative number");
    if (config.MaxCost == 0) return Status::InvalidArgument("MaxCost can't be zero");
    if (config.MaxCost < 0) return Status::InvalidArgument("MaxCost can't be be negative number");
    if (config.BufferItems == 0) return Status::InvalidArgument("BufferItems can't be zero");
    if (config.BufferItems < 0)
      return Status::InvalidArgument("BufferItems can't be be negative number");
    if (config.MaxQueuedCost < 0)
      return Status::InvalidArgument("MaxQueuedCost can't be negative number");
    if (config.TtlTickerDurationInSec <= 0) config.TtlTickerDurationInSec = kBucketDurationSecs;
    if (!config.clock) config.clock = SystemClock();
    if (!config.KeyToHash) config.KeyToHash = DefaultKeyToHash<K>;
    return std::unique_ptr<Cache>(new Cache(std::move(config)));
  }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  // Closes the cache. No other thread may use it any more, so a Set that
  // raced with Close and left a value in the store is released here.
  ~Cache() {
    Close();
    store_.Clear([this](Item<V>& it) { Evict(it); });
  }

  // The value of `key`, if stored and not expired. Records the read.
  std::optional<V> Get(const K& key) {
    if (is_closed_.load(std::memory_order_acquire)) return std::nullopt;
    KeyHash h = key_to_hash_(key);
    get_buf_.Push(h.key);
    std::optional<V> v = store_.Get(h.key, h.conflict);
    AddMetric(metrics_.get(), v ? kHit : kMiss, h.key, 1);
    return v;
  }

  bool Set(const K& key, V value, int64_t cost) {
    return SetWithTTL(key, std::move(value), cost, std::chrono::nanoseconds(0));
  }

  // Queues `value` under `key` with `cost` (0: Config::Cost decides),
  // expiring after `ttl` (0: never). An existing entry is replaced at once.
  // False when closed, for a negative ttl or cost, or when the queue is full
  // and the key is new (the cache then took nothing).
  bool SetWithTTL(const K& key, V value, int64_t cost, std::chrono::nanoseconds ttl) {
    if (is_closed_.load(std::memory_order_acquire)) return false;
    if (ttl.count() < 0 || cost < 0) return false;
    KeyHash h = key_to_hash_(key);
    Item<V> item;
    item.flag = ItemFlag::kNew;
    item.key = h.key;
    item.conflict = h.conflict;
    item.value = std::move(value);
    item.cost = cost;
    if (ttl.count() > 0) {
      item.expiration =
          clock_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
    }
    if (item.cost == 0 && cost_fn_) item.cost = std::max<int64_t>(0, cost_fn_(item.value));
    int64_t old_cost = -1;
    if (std::optional<V> old = store_.Update(&item, &old_cost)) {
      Exit(*old);
      item.flag = ItemFlag::kUpdate;
      if (old_cost == item.cost) {
        // The policy has this cost already, or a queued update brings it:
        // telling it again would only count the update, so count it here
        // and keep the queue free.
        AddMetric(metrics_.get(), kKeyUpdate, h.key, 1);
        return true;
      }
    }
    bool update = item.flag == ItemFlag::kUpdate;
    const int64_t queued = update ? 0 : item.cost;
    if (!update && !ReserveQueued(queued)) {
      AddMetric(metrics_.get(), kDropSets, h.key, 1);
      return false;
    }
    if (!set_buf_.TrySend(Op{OpKind::kItem, std::move(item), nullptr})) {
      if (update) return true;  // the store already holds the new value
      ReleaseQueued(queued);
      AddMetric(metrics_.get(), kDropSets, h.key, 1);
      return false;
    }
    return true;
  }

  // Removes `key` now and queues its removal from the policy.
  void Del(const K& key) {
    if (is_closed_.load(std::memory_order_acquire)) return;
    KeyHash h = key_to_hash_(key);
    auto [conflict, value] = store_.Del(h.key, h.conflict);
    if (value) Exit(*value);
    Item<V> item;
    item.flag = ItemFlag::kDelete;
    item.key = h.key;
    item.conflict = h.conflict;
    set_buf_.Send(Op{OpKind::kItem, std::move(item), nullptr});
  }

  // Time left for `key`: 0 for an entry that never expires; nullopt when
  // absent or expired.
  std::optional<std::chrono::nanoseconds> GetTTL(const K& key) {
    KeyHash h = key_to_hash_(key);
    if (!store_.Get(h.key, h.conflict)) return std::nullopt;
    TimePoint exp = store_.Expiration(h.key);
    if (IsZero(exp)) return std::chrono::nanoseconds(0);
    auto left = exp - clock_();
    if (left < decltype(left)::zero()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  }

  // Returns once the item task has applied every Set made before the call.
  void Wait() { RunOnItemTask(OpKind::kWait); }
  // Runs one expiry sweep on the item task now and waits for it (the sweep
  // also runs on its own timer).
  void SweepExpired() { RunOnItemTask(OpKind::kSweep); }

  // Empties the cache: queued entries, the policy, the store and the
  // metrics. Every stored value goes through OnEvict and OnExit.
  void Clear() EXCLUDES(lifecycle_mu_) {
    MutexLock l(&lifecycle_mu_);
    if (closing_) return;
    ClearLocked(/*restart=*/true);
  }

  // Clear, then stop both tasks for good. Idempotent.
  void Close() EXCLUDES(lifecycle_mu_) {
    MutexLock l(&lifecycle_mu_);
    if (closing_) return;
    closing_ = true;
    // Refuse new operations first; racing ones are swept up below.
    is_closed_.store(true, std::memory_order_release);
    ClearLocked(/*restart=*/false);
    set_buf_.Close();
    Drain();
    store_.Clear([this](Item<V>& it) { Evict(it); });
    policy_.Close();
  }

  int64_t MaxCost() const { return policy_.MaxCost(); }
  // A lowered maximum takes effect at the next admission.
  void UpdateMaxCost(int64_t n) { policy_.UpdateMaxCost(n); }

  // Null unless Config::Metrics.
  Metrics* metrics() const { return metrics_.get(); }

 private:
  enum class OpKind : uint8_t { kItem, kWait, kSweep, kStop };
  // Wakes the caller of Wait/SweepExpired. Shared, so that neither side
  // outlives it whoever finishes first.
  struct Waiter {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    void Release() EXCLUDES(mu) {
      MutexLock l(&mu);
      done = true;
      cv.SignalAll();
    }
    void Await() EXCLUDES(mu) {
      MutexLock l(&mu);
      while (!done) cv.Wait(&mu);
    }
  };
  // What travels on the set queue: an item, or a request for the item task.
  struct Op {
    OpKind kind;
    Item<V> item;
    std::shared_ptr<Waiter> done;  // kWait, kSweep: released when reached
  };

  explicit Cache(Config<K, V> c)
      : metrics_(c.Metrics ? std::make_unique<cache::Metrics>() : nullptr),
        clock_(c.clock),
        policy_(c.NumCounters, c.MaxCost, metrics_.get()),
        store_(c.clock),
        get_buf_([this](std::vector<uint64_t>* keys) { return policy_.Push(keys); }, c.BufferItems),
        set_buf_(kSetBufSize),
        on_evict_(std::move(c.OnEvict)),
        on_reject_(std::move(c.OnReject)),
        on_exit_(std::move(c.OnExit)),
        key_to_hash_(std::move(c.KeyToHash)),
        cost_fn_(std::move(c.Cost)),
        ignore_internal_cost_(c.IgnoreInternalCost),
        max_queued_cost_(c.MaxQueuedCost),
        sweep_period_(std::chrono::milliseconds(c.TtlTickerDurationInSec * 500)) {
    if (c.ShouldUpdate) store_.SetShouldUpdateFn(std::move(c.ShouldUpdate));
    if (!ignore_internal_cost_) policy_.ChargeBookkeeping(kItemSize);
    StartTask();
  }

  // Counts `cost` as waiting in the set queue; false (nothing counted) when
  // that would pass MaxQueuedCost. An entry may always wait alone, however
  // large.
  bool ReserveQueued(int64_t cost) {
    if (max_queued_cost_ == 0) return true;
    // Relaxed: the count only bounds memory; the queue orders the items.
    // A plain load first: under a burst of misses the queue stays full and
    // most sets are refused, which then costs no write to the shared count.
    const int64_t seen = queued_cost_.load(std::memory_order_relaxed);
    if (seen != 0 && seen + cost > max_queued_cost_) return false;
    int64_t before = queued_cost_.fetch_add(cost, std::memory_order_relaxed);
    if (before == 0 || before + cost <= max_queued_cost_) return true;
    queued_cost_.fetch_sub(cost, std::memory_order_relaxed);
    return false;
  }
  void ReleaseQueued(int64_t cost) {
    if (max_queued_cost_ != 0) queued_cost_.fetch_sub(cost, std::memory_order_relaxed);
  }

  void Exit(V& v) {
    if (on_exit_) on_exit_(v);
  }
  void Evict(Item<V>& it) {
    if (on_evict_) on_evict_(it);
    Exit(it.value);
  }
  void Reject(Item<V>& it) {
    if (on_reject_) on_reject_(it);
    Exit(it.value);
  }

  void RunOnItemTask(OpKind kind) {
    if (is_closed_.load(std::memory_order_acquire)) return;
    auto w = std::make_shared<Waiter>();
    if (!set_buf_.Send(Op{kind, Item<V>{}, w})) return;
    w->Await();
  }

  // Each run of the item task has its own Closer: Clear stops the task and
  // starts a new one.
  void StartTask() {
    item_closer_ = std::make_unique<z::Closer>(1);
    item_closer_->Spawn([this, stop = item_closer_->HasBeenClosed()] {
      ProcessItems(*stop);
      item_closer_->Done();
    });
  }
  void StopTask() {
    item_closer_->Signal();
    // The task checks the signal before every op; the stop op only wakes it
    // when it waits for an empty queue (a full queue needs no waking).
    set_buf_.TrySend(Op{OpKind::kStop, Item<V>{}, nullptr});
    item_closer_->Wait();
  }

  void ClearLocked(bool restart) REQUIRES(lifecycle_mu_) {
    StopTask();
    Drain();
    policy_.Clear();
    store_.Clear([this](Item<V>& it) { Evict(it); });
    if (metrics_) metrics_->Clear();
    start_ts_.clear();
    if (restart) StartTask();
  }

  // Empties the set queue while the item task is stopped.
  void Drain() {
    while (std::optional<Op> op = set_buf_.TryRecv()) {
      switch (op->kind) {
        case OpKind::kWait:
        case OpKind::kSweep:
          op->done->Release();
          break;
        case OpKind::kStop:
          break;
        case OpKind::kItem:
          if (op->item.flag == ItemFlag::kNew) {
            ReleaseQueued(op->item.cost);
            Evict(op->item);
          }
          break;
      }
    }
  }

  void ProcessItems(Context& stop) {
    auto next_tick = std::chrono::steady_clock::now() + sweep_period_;
    for (;;) {
      if (stop.Done()) return;
      auto now = std::chrono::steady_clock::now();
      if (now >= next_tick) {
        Sweep();
        next_tick = now + sweep_period_;
      }
      std::optional<Op> op = set_buf_.RecvFor(next_tick - now);
      if (!op) {
        if (set_buf_.closed()) return;
        continue;
      }
      switch (op->kind) {
        case OpKind::kWait:
          op->done->Release();
          break;
        case OpKind::kSweep:
          Sweep();
          op->done->Release();
          break;
        case OpKind::kStop:
          break;
        case OpKind::kItem:
          Apply(op->item);
          break;
      }
    }
  }

  void Sweep() {
    store_.Cleanup(&policy_, [this](Item<V>& it) { Evict(it); });
  }

  // One queued item, on the item task.
  void Apply(Item<V>& item) {
    const int64_t raw_cost = item.cost;
    if (item.flag == ItemFlag::kNew) ReleaseQueued(raw_cost);
    if (!ignore_internal_cost_ && item.flag != ItemFlag::kDelete) item.cost += kItemSize;
    switch (item.flag) {
      case ItemFlag::kNew: {
        DefaultPolicy::AddResult res = policy_.Add(item.key, item.cost, HeldOutsidePolicy());
        if (res.admitted) {
          uint64_t key = item.key;
          item.cost = raw_cost;  // the store keeps the caller's cost
          if (std::optional<V> left = store_.Set(std::move(item))) Exit(*left);
          AddMetric(metrics_.get(), kKeyAdd, key, 1);
          if (metrics_) {
            start_ts_[key] = clock_();
            while (start_ts_.size() > kMaxStartTimes) start_ts_.erase(start_ts_.begin());
          }
        } else {
          Reject(item);
        }
        for (const DefaultPolicy::Victim& v : res.victims) {
          auto [conflict, value] = store_.Del(v.key, 0);
          TrackLifetime(v.key);
          if (!value) continue;  // deleted meanwhile: its removal already exited it
          Item<V> victim;
          victim.key = v.key;
          victim.conflict = conflict;
          victim.value = std::move(*value);
          victim.cost = v.cost;
          Evict(victim);
        }
        break;
      }
      case ItemFlag::kUpdate:
        policy_.Update(item.key, item.cost);
        break;
      case ItemFlag::kDelete: {
        policy_.Del(item.key);
        auto [conflict, value] = store_.Del(item.key, item.conflict);
        if (value) Exit(*value);
        break;
      }
    }
  }

  // Bytes the cache holds outside the policy beside its entries' costs: the
  // store's slots, the admission times (libstdc++'s node map: a bucket
  // pointer per bucket and a node of a next pointer, the key and the time
  // per entry), and the values waiting in the set queue (counted with
  // MaxQueuedCost only), which are alive beside the admitted ones.
  int64_t HeldOutsidePolicy() const {
    constexpr size_t kNode = sizeof(void*) + sizeof(std::pair<const uint64_t, TimePoint>);
    const int64_t times = static_cast<int64_t>(start_ts_.bucket_count() * sizeof(void*) +
                                               start_ts_.size() * z::AllocationSize(kNode));
    // Relaxed: an estimate; the queue itself orders the items.
    return store_.TableBytes() + times + queued_cost_.load(std::memory_order_relaxed);
  }

  void TrackLifetime(uint64_t key) {
    if (!metrics_) return;
    auto it = start_ts_.find(key);
    if (it == start_ts_.end()) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_() - it->second).count();
    metrics_->TrackEviction(secs);
    start_ts_.erase(it);
  }

  std::unique_ptr<cache::Metrics> metrics_;
  const Clock clock_;
  DefaultPolicy policy_;
  ShardedMap<V> store_;
  RingBuffer get_buf_;
  Chan<Op> set_buf_;
  const std::function<void(Item<V>&)> on_evict_;
  const std::function<void(Item<V>&)> on_reject_;
  const std::function<void(V&)> on_exit_;
  const std::function<KeyHash(const K&)> key_to_hash_;
  const std::function<int64_t(const V&)> cost_fn_;
  const bool ignore_internal_cost_;
  const int64_t max_queued_cost_;  // 0: unbounded
  // Cost of the kNew items in set_buf_ (with MaxQueuedCost only).
  std::atomic<int64_t> queued_cost_{0};
  const std::chrono::milliseconds sweep_period_;

  // Only the item task touches start_ts_, or Clear/Close while it is stopped.
  std::unordered_map<uint64_t, TimePoint> start_ts_;
  std::unique_ptr<z::Closer> item_closer_;  // replaced only while the task is stopped
  std::atomic<bool> is_closed_{false};
  Mutex lifecycle_mu_;
  bool closing_ GUARDED_BY(lifecycle_mu_) = false;
};

}  // namespace vallow::cache

#endif  // VALLOW_CACHE_CACHE_H_
