// PendingWritesIterator: a transaction's pending writes as an iterator over
// internal keys, so that the transaction's iterators see its own writes.
//
// The writes are sorted by user key (reversed: descending) and each is
// presented as a version at the read timestamp: it shadows the stored
// versions that the snapshot sees.
//
// Lifetime: borrows the pending entries; the transaction must not be written
// to, committed or discarded while the iterator lives. Key() stays valid
// until the next call of Key() or a move.
//
// Thread safety: one thread at a time.
#ifndef VALLOW_PENDING_WRITES_ITERATOR_H_
#define VALLOW_PENDING_WRITES_ITERATOR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "entry.h"
#include "y/iterator.h"

namespace vallow {

class PendingWritesIterator : public y::Iterator {
 public:
  // `entries`: the pending writes, in any order (sorted here).
  PendingWritesIterator(std::vector<const Entry*> entries, uint64_t readTs, bool reversed);

  void Rewind() override { nextIdx_ = 0; }
  // Strips the version from `key` and finds the first pending key at or
  // after it (reversed: at or before it).
  void Seek(std::string_view key) override;
  void Next() override { nextIdx_++; }
  bool Valid() const override { return nextIdx_ < entries_.size(); }
  // The entry's user key at readTs. REQUIRES: Valid().
  std::string_view Key() const override;
  // Meta, user meta, expiry and value of the entry, Version readTs; Value
  // aliases the entry. REQUIRES: Valid().
  y::ValueStruct Value() const override;
  Status Close() override { return Status(); }
  // Pending writes are in memory: nothing can fail.
  Status status() const override { return Status(); }

 private:
  std::vector<const Entry*> entries_;
  size_t nextIdx_ = 0;
  const uint64_t readTs_;
  const bool reversed_;
  mutable std::string keyBuf_;  // Key()'s bytes, rebuilt by each Key() call
};

}  // namespace vallow

#endif  // VALLOW_PENDING_WRITES_ITERATOR_H_
