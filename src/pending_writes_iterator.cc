#include "pending_writes_iterator.h"

#include <algorithm>
#include <utility>

#include "y/error.h"
#include "y/key.h"

namespace vallow {

PendingWritesIterator::PendingWritesIterator(std::vector<const Entry*> entries, uint64_t readTs,
                                             bool reversed)
    : entries_(std::move(entries)), readTs_(readTs), reversed_(reversed) {
  std::sort(entries_.begin(), entries_.end(), [reversed](const Entry* a, const Entry* b) {
    return reversed ? a->Key > b->Key : a->Key < b->Key;
  });
}

void PendingWritesIterator::Seek(std::string_view key) {
  const std::string_view user = y::ParseKey(key);
  // The first position not before the target: keys below it come before it
  // (reversed: keys above it).
  auto it = std::lower_bound(entries_.begin(), entries_.end(), user,
                             [this](const Entry* e, std::string_view k) {
                               const std::string_view ek = e->Key;
                               return reversed_ ? ek > k : ek < k;
                             });
  nextIdx_ = static_cast<size_t>(it - entries_.begin());
}

std::string_view PendingWritesIterator::Key() const {
  // Invariant: callers check Valid() first (iterator contract).
  y::AssertTrue(Valid());
  keyBuf_.clear();
  y::AppendKeyWithTs(&keyBuf_, entries_[nextIdx_]->Key, readTs_);
  return keyBuf_;
}

y::ValueStruct PendingWritesIterator::Value() const {
  // Invariant: callers check Valid() first (iterator contract).
  y::AssertTrue(Valid());
  const Entry& e = *entries_[nextIdx_];
  y::ValueStruct v;
  v.Meta = e.meta;
  v.UserMeta = e.UserMeta;
  v.ExpiresAt = e.ExpiresAt;
  v.Value = e.Value;
  v.Version = readTs_;
  return v;
}

}  // namespace vallow
