// ExpirationMap: the coarse time buckets that let the expiry sweep find
// entries whose time-to-live has passed without scanning the whole store.
//
// The bucket of a time t is floor(unix_seconds(t) / 5) + 1: it holds the keys
// that expire within one 5-second window and becomes due once that window
// has ended. Each bucket maps key hash to conflict hash. One map is shared by
// all shards of a store.
//
// Thread safety: every method may be called from any thread; the map has
// its own read-write lock. Shards call Add/Update/Del while holding their
// own lock (lock order: shard, then expiration map); TakeDue is called with
// no shard lock held.
#ifndef VALLOW_CACHE_TTL_H_
#define VALLOW_CACHE_TTL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace vallow::cache {

using TimePoint = std::chrono::system_clock::time_point;
// The wall clock the cache reads for time-to-live; injectable for tests.
using Clock = std::function<TimePoint()>;
inline Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

// A zero time point means "never expires".
inline bool IsZero(TimePoint t) { return t == TimePoint{}; }

inline constexpr int64_t kBucketDurationSecs = 5;

inline int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
// floor(unix seconds / 5) + 1.
inline int64_t StorageBucket(TimePoint t) { return UnixSeconds(t) / kBucketDurationSecs + 1; }
// The last bucket that is due at t.
inline int64_t CleanupBucket(TimePoint t) { return UnixSeconds(t) / kBucketDurationSecs; }

class ExpirationMap {
 public:
  // Key hash -> conflict hash.
  using Bucket = std::unordered_map<uint64_t, uint64_t>;

  explicit ExpirationMap(Clock clock);

  // Records key in the bucket of `expiration`; nothing for a zero time.
  void Add(uint64_t key, uint64_t conflict, TimePoint expiration) EXCLUDES(mu_);
  // Moves key from the bucket of `old_exp` to that of `new_exp` (none when
  // zero).
  void Update(uint64_t key, uint64_t conflict, TimePoint old_exp, TimePoint new_exp) EXCLUDES(mu_);
  // Drops key from the bucket of `expiration`.
  void Del(uint64_t key, TimePoint expiration) EXCLUDES(mu_);

  // Removes and returns every bucket that became due since the last call,
  // and the time it used as now.
  std::vector<Bucket> TakeDue(TimePoint* now) EXCLUDES(mu_);
  // Empties every bucket; the last swept bucket becomes now's.
  void Clear() EXCLUDES(mu_);

  // For tests: number of buckets, and of keys across them.
  size_t NumBuckets() const EXCLUDES(mu_);
  size_t NumKeys() const EXCLUDES(mu_);

 private:
  const Clock clock_;
  mutable SharedMutex mu_;
  std::unordered_map<int64_t, Bucket> buckets_ GUARDED_BY(mu_);
  int64_t last_cleaned_bucket_num_ GUARDED_BY(mu_);
};

}  // namespace vallow::cache

#endif  // VALLOW_CACHE_TTL_H_
