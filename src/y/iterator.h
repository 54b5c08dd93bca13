// The iterator contract shared by the skiplist, table, concatenating and
// merging iterators, and used by flushing, compaction and the database
// iterator.
//
// Direction (forward or reversed) is fixed when an iterator is made.
// Key() and Value() are views into memory the iterator owns or references;
// they stay valid until the next move (Rewind, Seek, Next) or Close.
//
// Errors: an iterator that cannot go on (a block that fails to read or to
// verify, a child that failed) stops: it is not Valid() and status() says
// why. So "not valid" means "exhausted" only while status() is ok, and a
// reader that stops at !Valid() must check status() before taking what it
// saw as complete. Rewind() and Seek() start afresh and clear the error
// (and may meet it again). An iterator that merges others stops as soon as
// any child fails: the keys that child would have yielded are unknown, so
// nothing after them can be yielded in order.
#ifndef VALLOW_Y_ITERATOR_H_
#define VALLOW_Y_ITERATOR_H_

#include <string_view>

#include "base/status.h"
#include "y/value.h"

namespace vallow::y {

class Iterator {
 public:
  virtual ~Iterator() = default;

  // Positions on the first entry in the iterator's direction.
  virtual void Rewind() = 0;
  // Forward: first entry whose internal key is at or after `key`.
  // Reversed: first entry at or before `key`.
  virtual void Seek(std::string_view key) = 0;
  // REQUIRES: Valid(). Advances one entry in the iterator's direction.
  virtual void Next() = 0;
  virtual bool Valid() const = 0;
  // REQUIRES: Valid(). The current internal key.
  virtual std::string_view Key() const = 0;
  // REQUIRES: Valid(). The current value; its Value bytes may alias the
  // iterator's memory.
  virtual ValueStruct Value() const = 0;
  // Ok while valid and when exhausted; the error that stopped the iterator
  // otherwise.
  virtual Status status() const = 0;
  // Releases what the iterator holds (references on memtables or tables).
  virtual Status Close() = 0;
};

}  // namespace vallow::y

#endif  // VALLOW_Y_ITERATOR_H_
