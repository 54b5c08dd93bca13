// Skiplist: the sorted in-memory structure of a memtable.
//
// It holds internal keys (user key + version suffix, ordered by
// y::CompareKeys, so the newest version of a user key comes first) with their
// encoded ValueStructs. Everything lives in one fixed-size Arena allocated by
// NewSkiplist; nodes refer to each other by 32-bit arena offsets, so the whole
// list is one allocation, freed at once when the last reference is released.
// Nothing is ever removed; a second Put of the same internal key replaces the
// node's value.
//
// Ownership: NewSkiplist returns a list with one reference, owned by the
// caller. Every holder (a memtable, an iterator) keeps one reference and
// releases it with DecrRef (iterators: Close or destruction). The release that
// takes the count to zero runs the OnClose action and deletes the list; the
// pointer is dangling from then on.
//
// Thread safety
// -------------
// Writes: Put may be called from any number of threads at once. Each
// insertion links its node level by level with compare-and-swap, bottom level
// first, retrying a level when another insertion changed the neighbourhood.
// (The engine has one writer at a time; the list does not depend on it.)
//
// Reads: Get, Empty, MemSize and iterators need no lock and may run at any
// time, concurrently with writers. Two threads must not share one iterator.
//
// Invariants that make lock-free reading safe:
//   (1) Nodes are never deleted or unlinked while the list lives, so any
//       offset a reader has loaded stays valid until its reference goes.
//   (2) A node's key, height and lower links are written before the node is
//       linked into any level, and the key and height never change after.
//       Links are published with release and read with acquire, so a reader
//       that reaches a node sees it whole.
//   (3) A node linked on level i is linked on every level below i; the list
//       on each level is sorted. A reader never reads a tower link at or above
//       a node's height.
//   (4) A value is written into fresh arena space before its location is
//       stored (release) in the node's 64-bit value word; readers load that
//       word (acquire) and so see either the old or the new value, whole.
//       Replaced values stay in the arena, unreferenced.
//   (5) Internal keys are unique in the list: two racing inserts of one key
//       meet at the same gap on level 0, and the loser overwrites the winner's
//       value instead of linking (its node stays unlinked, wasted space).
//
// Capacity: the arena never grows. Running out of space is a broken
// invariant that ends the process ("Arena too small, ..."): the owner sizes
// the arena with headroom and checks MemSize() before admitting writes.
// MaxArenaUse() gives the most one Put can take, for owners that must check
// exactly (for example when replaying a log into a fresh list).
#ifndef VALLOW_SKL_SKIPLIST_H_
#define VALLOW_SKL_SKIPLIST_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "skl/arena.h"
#include "y/value.h"

namespace vallow::skl {

// A node grows one more level while a uniform random 32-bit number is at
// most this (probability about 1/3 per level).
inline constexpr uint32_t kHeightIncrease = 0x55555555;

class Iterator;     // skl/iterator.h
class UniIterator;  // skl/iterator.h

class Skiplist {
 public:
  // The longest key a node can record (its size field is 16 bits). The
  // engine limits user keys to 65000 bytes, well below.
  static constexpr size_t kMaxKeySize = UINT16_MAX;

  Skiplist(const Skiplist&) = delete;
  Skiplist& operator=(const Skiplist&) = delete;

  // Sets the action run once when the reference count reaches zero, just
  // before the list is freed (the memtable deletes its log file there).
  // REQUIRES: called before the list is shared with other threads.
  void SetOnClose(std::function<void()> on_close) { on_close_ = std::move(on_close); }

  // Takes one more reference.
  void IncrRef();
  // Releases one reference. The release that reaches zero runs OnClose (once)
  // and deletes the list.
  // REQUIRES: the caller holds the reference it releases.
  void DecrRef();

  // A finger into the list for one writer: the neighbours, on every level,
  // of the key that writer inserted last. A Put of a larger key given the
  // splice starts its search at the lowest level whose recorded gap still
  // holds the key, instead of at the head; for keys inserted in ascending
  // order (a sorted batch) that skips the upper levels. A stale splice (other
  // writers inserted meanwhile) costs only time: every link is still made by
  // a compare-and-swap against the neighbour actually found.
  //
  // Ownership: the writer's own, never shared between threads; it points
  // into one list and is used with that list only, while it lives. A new
  // Splice is empty: the first Put searches from the head.
  struct Splice {
    // Levels [0, height) hold a gap each: prev[0] is the node of the key put
    // last (or the head) and every prev sorts at or before it; next[i]
    // (nullptr: the end) followed prev[i] when it was recorded. prev[height]
    // is the head with next nullptr, and prev is nullptr above. 0: empty.
    int height = 0;
    Node* prev[kMaxHeight + 1] = {};
    Node* next[kMaxHeight + 1] = {};
  };

  // Inserts `key` with `value` (whose Version is not stored), or replaces the
  // value when `key` is already in the list. Copies both into the arena.
  // REQUIRES: key is an internal key (at least 8 bytes, at most kMaxKeySize);
  //           the arena has room for MaxArenaUse(key, value) more bytes
  //           (otherwise the process ends).
  void Put(std::string_view key, const y::ValueStruct& value) {
    Splice splice;
    Put(key, value, &splice);
  }
  // The same, searching from `splice` and leaving it around `key`. Any key
  // order is correct; ascending order is where the splice saves work.
  // REQUIRES: as Put; `splice` was only ever used with this list.
  void Put(std::string_view key, const y::ValueStruct& value, Splice* splice);

  // One entry of PutBatch: borrowed bytes, copied into the arena by the put.
  struct KeyValue {
    std::string_view key;
    y::ValueStruct value;
  };
  // Puts entries[0, n) in that order, with the same outcome as a Put of each
  // with `splice` (a key given twice keeps the later value), and leaves
  // `splice` around the last key. The searches of a few consecutive entries
  // run interleaved, a step of each in turn, so that their cache misses
  // overlap instead of following one another; sorted entries (a request's)
  // make the searches' paths close and the links hit the cache.
  // REQUIRES: as Put, for every entry; room for all of them in the arena.
  void PutBatch(const KeyValue* entries, size_t n, Splice* splice);

  // The newest version of key's user key at or below key's version: the first
  // entry at or after `key`, when it has the same user key; its Version is
  // set from the stored key and its Value aliases the arena. An empty
  // ValueStruct (Meta 0, no Value, Version 0) when there is none.
  // REQUIRES: key is an internal key.
  y::ValueStruct Get(std::string_view key) const;

  // True when the list holds no entry.
  bool Empty() const;

  // Arena bytes used, plus one. A new list reports 107 (the head node with
  // its alignment slack, and its empty encoded value).
  int64_t MemSize() const { return static_cast<int64_t>(arena_.Size()); }
  // The arena's fixed capacity in bytes.
  int64_t ArenaSize() const { return static_cast<int64_t>(arena_.Capacity()); }

  // The most arena bytes one Put of `key` and `value` can consume: a node of
  // full height with its alignment slack, the key and the encoded value.
  static int64_t MaxArenaUse(std::string_view key, const y::ValueStruct& value) {
    return kMaxNodeSize + kNodeAlign + key.size() + value.EncodedSize();
  }

  // A two-way iterator, initially invalid. Takes one reference on the list,
  // released by the iterator's Close (or its destruction).
  std::unique_ptr<Iterator> NewIterator();
  // A one-way iterator (the y::Iterator contract), ascending or, when
  // `reversed`, descending. Takes one reference, released by Close.
  std::unique_ptr<UniIterator> NewUniIterator(bool reversed);

 private:
  friend class Iterator;
  friend Skiplist* NewSkiplist(int64_t arena_size);

  explicit Skiplist(int64_t arena_size);
  ~Skiplist() = default;

  std::string_view KeyOf(const Node* node) const {
    return arena_.GetKey(node->key_offset, node->key_size);
  }
  uint64_t ValueWordOf(const Node* node) const {
    // Acquire: pairs with the release store of a new value word, so the
    // encoded value bytes it points to are visible.
    return node->value.load(std::memory_order_acquire);
  }
  y::ValueStruct ValueOf(const Node* node) const;
  Node* NextOf(Node* node, int level) const {
    // Acquire: pairs with the release CAS that linked the next node, so its
    // key, height and lower links are visible.
    return arena_.GetNode(node->Tower(level).load(std::memory_order_acquire));
  }
  // Starts loading the node `link` points to (its header and the key that
  // usually follows it); nothing for 0. Relaxed: the offset is only a
  // prefetch address; the step that follows it loads the link again with
  // acquire.
  void Prefetch(const std::atomic<uint32_t>& link) const {
    if (uint32_t offset = link.load(std::memory_order_relaxed); offset != 0) {
      const char* p = reinterpret_cast<const char*>(arena_.GetNode(offset));
      __builtin_prefetch(p);
      __builtin_prefetch(p + 64);
    }
  }
  int Height() const {
    // Relaxed: a stale height is harmless. A lower one only makes a search
    // start lower; a higher one finds 0 in the head's link (head links are
    // loaded with acquire) and the search drops a level.
    return height_.load(std::memory_order_relaxed);
  }

  // The second half of a Put whose search filled `splice` around key, with
  // key absent: makes the node and links it level by level. Recorded gaps
  // above `searched` were kept from earlier Puts and are checked again.
  void Link(std::string_view key, const y::ValueStruct& value, Splice* splice, int searched);
  // Fills splices[j] by a search from the head for keys[j].key, for j in
  // [0, n), interleaving the searches; found[j] is set to the node that
  // already holds the key (its splice is then empty), else nullptr.
  // REQUIRES: n <= kBatchGroup.
  static constexpr size_t kBatchGroup = 32;
  void FindSplices(const KeyValue* keys, size_t n, Splice* splices, Node** found) const;

  // Stores a freshly encoded `value` in the arena and publishes it in
  // `node`'s value word.
  void SetValue(Node* node, const y::ValueStruct& value);
  static int RandomHeight();

  // The search behind Get, Seek, SeekForPrev and Prev. With less == false:
  // the first node whose key is > key (>= key when allow_equal). With
  // less == true: the last node whose key is < key (<= key when
  // allow_equal). nullptr when there is none; the head is never returned.
  // Sets *exact when the returned node's key equals key.
  Node* FindNear(std::string_view key, bool less, bool allow_equal, bool* exact) const;
  // Walks right on `level` from `before`, which must sort before key. Sets
  // *prev and *next to the nodes around key (next nullptr at the end); when
  // a node with key itself is found, both are set to it.
  void FindSpliceForLevel(std::string_view key, Node* before, int level, Node** prev,
                          Node** next) const;
  // The last node of the list, nullptr when it is empty.
  Node* FindLast() const;

  // Height of the tallest node linked so far (at least 1); only grows.
  std::atomic<int32_t> height_;
  std::atomic<int32_t> ref_;
  Arena arena_;
  // Head node: empty key, empty value, kMaxHeight links. Never returned.
  Node* head_;
  std::function<void()> on_close_;
};

// A new empty list with its arena of `arena_size` bytes and one reference.
// REQUIRES: arena_size <= UINT32_MAX, and room for the head (107 bytes);
//           otherwise the process ends.
Skiplist* NewSkiplist(int64_t arena_size);

}  // namespace vallow::skl

#endif  // VALLOW_SKL_SKIPLIST_H_
