// Iterators over a Skiplist: Iterator, a two-way cursor, and UniIterator, a
// one-way iterator implementing the y::Iterator contract. Each holds one
// reference on its list for its lifetime, so the entries it shows (whose
// keys and values alias the arena) stay valid until it is closed.
//
// Thread safety: an iterator is used by one thread at a time; any number of
// iterators run beside the list's writers without locks (see skiplist.h).
#ifndef VALLOW_SKL_ITERATOR_H_
#define VALLOW_SKL_ITERATOR_H_

#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "skl/arena.h"
#include "skl/skiplist.h"
#include "y/iterator.h"
#include "y/value.h"

namespace vallow::skl {

// A two-way cursor over a Skiplist. Next follows one link; Prev has no
// backward link to follow and searches from the head (a full search per
// step). Key() and Value() alias the arena and stay
// valid while the iterator holds its reference.
//
// Thread safety: one thread at a time per iterator; any number of iterators
// may run beside writers.
class Iterator {
 public:
  // Takes one reference on `list`.
  explicit Iterator(Skiplist* list);
  // Releases the reference if Close has not.
  ~Iterator();

  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // Releases the reference. Nothing but destruction may follow. Calling it
  // twice releases once.
  Status Close();

  bool Valid() const { return node_ != nullptr; }
  // REQUIRES: Valid(). The current internal key.
  std::string_view Key() const;
  // REQUIRES: Valid(). The current value (Version 0).
  y::ValueStruct Value() const;
  // REQUIRES: Valid(). The raw value word of the current node.
  uint64_t ValueUint64() const;

  // REQUIRES: Valid(). Moves to the next entry (invalid after the last).
  void Next();
  // REQUIRES: Valid(). Moves to the previous entry (invalid before the
  // first).
  void Prev();
  // Moves to the first entry at or after `target`.
  void Seek(std::string_view target);
  // Moves to the last entry at or before `target`.
  void SeekForPrev(std::string_view target);
  // Moves to the first entry; invalid when the list is empty.
  void SeekToFirst();
  // Moves to the last entry; invalid when the list is empty.
  void SeekToLast();

 private:
  Skiplist* list_;  // nullptr once closed
  Node* node_ = nullptr;
};

// A one-way iterator over a Skiplist, implementing the y::Iterator contract.
// Ascending: Rewind = SeekToFirst, Seek = Seek, Next = Next. Reversed:
// Rewind = SeekToLast, Seek = SeekForPrev, Next = Prev (a full search per
// step).
//
// Thread safety: as Iterator.
class UniIterator : public y::Iterator {
 public:
  // Takes one reference on `list`.
  UniIterator(Skiplist* list, bool reversed) : iter_(list), reversed_(reversed) {}

  void Rewind() override;
  void Seek(std::string_view key) override;
  void Next() override;
  bool Valid() const override { return iter_.Valid(); }
  std::string_view Key() const override { return iter_.Key(); }
  y::ValueStruct Value() const override { return iter_.Value(); }
  // Always ok: the list is in memory and cannot fail a read.
  Status status() const override { return Status(); }
  // Releases the reference; always ok.
  Status Close() override { return iter_.Close(); }

 private:
  skl::Iterator iter_;
  const bool reversed_;
};

}  // namespace vallow::skl

#endif  // VALLOW_SKL_ITERATOR_H_
