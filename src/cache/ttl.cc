/*
 * Groups expiring keys by time bucket so that a sweep takes whole buckets instead of testing each
 * key. Add, Update and Del compute a key's bucket from its expiration, so callers must pass the
 * time it was recorded with. TakeDue moves out the buckets past last_cleaned_bucket_num_ and
 * advances that mark under one lock.
 */
#include "cache/ttl.h"

namespace vallow::cache {

ExpirationMap::ExpirationMap(Clock clock)
    : clock_(std::move(clock)), last_cleaned_bucket_num_(CleanupBucket(clock_())) {}

void ExpirationMap::Add(uint64_t key, uint64_t conflict, TimePoint expiration) {
  if (IsZero(expiration)) return;
  WriterLock l(&mu_);
  buckets_[StorageBucket(expiration)][key] = conflict;
}

void ExpirationMap::Update(uint64_t key, uint64_t conflict, TimePoint old_exp, TimePoint new_exp) {
  // Most entries never expire: keep the shared lock out of their updates.
  if (IsZero(old_exp) && IsZero(new_exp)) return;
  WriterLock l(&mu_);
  // Erase before insert: when both times share a bucket, the key must end up present with the new
  // conflict.
  if (!IsZero(old_exp)) {
    auto it = buckets_.find(StorageBucket(old_exp));
    if (it != buckets_.end()) {
      it->second.erase(key);
      if (it->second.empty()) buckets_.erase(it);
    }
  }
  if (!IsZero(new_exp)) buckets_[StorageBucket(new_exp)][key] = conflict;
}

void ExpirationMap::Del(uint64_t key, TimePoint expiration) {
  if (IsZero(expiration)) return;
  WriterLock l(&mu_);
  auto it = buckets_.find(StorageBucket(expiration));
  if (it == buckets_.end()) return;
  it->second.erase(key);
  if (it->second.empty()) buckets_.erase(it);
}

std::vector<ExpirationMap::Bucket> ExpirationMap::TakeDue(TimePoint* now) {
  std::vector<Bucket> due;
  WriterLock l(&mu_);
  *now = clock_();
  // An expiration at 12 s is stored in bucket 3; at 14 s current is 2, at 15 s it is 3 and that
  // bucket is due.
  int64_t current = CleanupBucket(*now);
  // Walk whichever is smaller: the due range or the map.
  if (current - last_cleaned_bucket_num_ <= static_cast<int64_t>(buckets_.size())) {
    for (int64_t b = last_cleaned_bucket_num_ + 1; b <= current; b++) {
      auto it = buckets_.find(b);
      if (it == buckets_.end()) continue;
      due.push_back(std::move(it->second));
      buckets_.erase(it);
    }
  } else {
    // After a long gap, say mark 10, current 1000 and 3 buckets, this visits 3 entries instead of
    // 990 numbers.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      if (it->first > last_cleaned_bucket_num_ && it->first <= current) {
        due.push_back(std::move(it->second));
        it = buckets_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // If the clock stepped back, neither walk takes anything and the mark stays.
  if (current > last_cleaned_bucket_num_) last_cleaned_bucket_num_ = current;
  return due;
}

void ExpirationMap::Clear() {
  WriterLock l(&mu_);
  buckets_.clear();
  last_cleaned_bucket_num_ = CleanupBucket(clock_());
}

size_t ExpirationMap::NumBuckets() const {
  ReaderLock l(&mu_);
  return buckets_.size();
}

size_t ExpirationMap::NumKeys() const {
  ReaderLock l(&mu_);
  size_t n = 0;
  for (const auto& [b, keys] : buckets_) n += keys.size();
  return n;
}

}  // namespace vallow::cache
