// Iterator: the keys a transaction sees, in key order, forward or backward.
//
// It merges the transaction's pending writes, the memtables and every
// level's tables through one merging iterator (earlier sources win on equal
// internal keys, so pending writes shadow stored versions at the read
// timestamp) and presents, for each user key, the newest version at or
// below the read timestamp, or with AllVersions every version. Deleted and
// expired versions, keys under "!vallow!" (unless InternalAccess) and keys
// of banned namespaces are hidden. A small queue of items is read ahead of
// the caller; with PrefetchValues their value-log values are fetched by
// tasks of the iterator's own.
//
// Errors: a source that fails (a damaged table block) stops the iteration:
// Valid() turns false and status() (and Close()) report the error, never a
// silent end. After the database closes, a move stops with ErrDBClosed.
//
// Ownership: Txn::NewIterator returns the iterator to its caller, who must
// Close it (the destructor does as a last resort) before the transaction
// ends. The iterator holds a reference on every memtable and table it
// reads, and counts as an open iterator of the value log (files emptied by
// garbage collection are deleted only when no iterator is open). Items
// returned by Item() belong to the iterator (see item.h).
//
// Thread safety: one thread uses an iterator; several iterators of one
// transaction may run in different threads.
#ifndef VALLOW_ITERATOR_H_
#define VALLOW_ITERATOR_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "item.h"
#include "y/iterator.h"
#include "z/closer.h"

namespace vallow {

namespace z {
class Allocator;
}

class DB;
class Txn;

namespace table {
class Table;
}

struct IteratorOptions {
  // How many items to read ahead when PrefetchValues is on.
  int PrefetchSize = 100;
  // Fetch value-log values in the background as items are read ahead.
  bool PrefetchValues = true;
  // From the largest key down.
  bool Reverse = false;
  // Every version, deleted and expired ones included.
  bool AllVersions = false;
  // Also the keys under the reserved prefix "!vallow!".
  bool InternalAccess = false;
  // Set only by NewKeyIterator: Prefix is one whole key.
  bool prefixIsKey = false;
  // Only keys that begin with it (with prefixIsKey: equal it).
  std::string Prefix;
  // Above 0: only versions strictly above it.
  uint64_t SinceTs = 0;

  // The user key of internal key `key`, cut to the length of Prefix,
  // compared bytewise with Prefix (negative, 0, positive).
  int compareToPrefix(std::string_view key) const;
  // Whether the iterator needs table `t` (SinceTs, prefix range, and for a
  // single key the bloom filter).
  bool pickTable(table::Table& t) const;
  // Of one level's tables (sorted by key and disjoint), those the iterator
  // needs, found by bisection, in the level's order.
  std::vector<std::shared_ptr<table::Table>> pickTables(
      const std::vector<std::shared_ptr<table::Table>>& tables) const;
};

// The defaults: PrefetchSize 100, PrefetchValues on, everything else off.
inline IteratorOptions DefaultIteratorOptions() { return IteratorOptions(); }

// Runs the background value fetches of one iterator's items on a few tasks
// under its own Closer. Items queued are fetched in any order; waiting for
// an item blocks until its fetch is done. Safe from any thread.
class ValueFetcher {
 public:
  ValueFetcher() = default;
  ValueFetcher(const ValueFetcher&) = delete;
  ValueFetcher& operator=(const ValueFetcher&) = delete;
  // Stops the tasks after the queued fetches are done.
  ~ValueFetcher();

  // Queues a fetch of `item`. REQUIRES: no fetch of it is pending.
  void start(Item* item) EXCLUDES(mu_);
  // Blocks until no fetch of `item` is pending.
  void wait(const Item* item) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar work_;  // signalled when queue_ grows or stop_ is set
  CondVar done_;  // signalled when a fetch ends
  std::deque<Item*> queue_ GUARDED_BY(mu_);
  int tasks_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  z::Closer closer_{0};
};

class Iterator {
 public:
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;
  ~Iterator();  // Close()

  // Seek of an empty key.
  void Rewind() { Seek(std::string_view()); }
  // Positions on the first visible key at or after `key` (reverse: at or
  // before it). An empty key means Prefix (reverse: the prefix's greatest
  // internal key), or the start when there is no prefix.
  void Seek(std::string_view key);
  // Advances to the next visible key (or version). REQUIRES: Valid().
  void Next();
  // There is a current item and its key has Prefix as prefix (with
  // prefixIsKey: equals Prefix).
  bool Valid() const;
  // Valid() and the current key begins with `prefix`.
  bool ValidForPrefix(std::string_view prefix) const;
  // The current item; records its key as read in the transaction. Valid
  // until the next Next, Seek or Close. REQUIRES: Valid().
  vallow::Item* Item();

  // Ok while valid and when the keys are exhausted; the error that stopped
  // the iteration otherwise.
  Status status() const;
  // Releases everything; returns the iteration's error, else the first
  // error of releasing. Later calls do nothing and return ok.
  Status Close();

  // Bytes passed over by Next: key + value + stored value + 2 per item.
  int64_t scanned() const { return scanned_; }
  // Set by the stream framework.
  int ThreadId = 0;
  // Set by the stream framework: memory for copies of keys that live until
  // the stream moves to the next key (reset per key). Not owned; null when
  // unset.
  z::Allocator* Alloc = nullptr;

 private:
  friend class Txn;

  Iterator(Txn* txn, IteratorOptions opt);

  bool parseItem();
  bool hasPrefix() const;
  void prefetch();
  vallow::Item* newItem();
  void fill(vallow::Item* item);
  void place(vallow::Item* item);
  // Waits for the item's fetch and keeps it for reuse.
  void recycle(vallow::Item* item);
  // Recycles the current and every read-ahead item.
  void dropItems();
  // After the database closed: stops with ErrDBClosed.
  bool stopIfClosed();

  Txn* const txn_;
  DB* const db_;
  uint64_t readTs_ = 0;
  const IteratorOptions opt_;
  std::unique_ptr<y::Iterator> iitr_;                 // null without sources
  vallow::Item* item_ = nullptr;                      // the current item, or none
  std::deque<vallow::Item*> data_;                    // items read ahead, in order
  std::vector<vallow::Item*> waste_;                  // used items kept for reuse
  std::vector<std::unique_ptr<vallow::Item>> items_;  // owns every item
  std::string lastKey_;       // forward: internal key of the last user key decided
  Status err_;                // a stop that iitr_ does not report (ErrDBClosed)
  bool vlogCounted_ = false;  // counted among the value log's open iterators
  int64_t scanned_ = 0;
  bool closed_ = false;
  // Declared last: destroyed first, after its fetches are done.
  std::unique_ptr<ValueFetcher> fetcher_;
};

}  // namespace vallow

#endif  // VALLOW_ITERATOR_H_
