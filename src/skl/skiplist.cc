#include "skl/skiplist.h"

#include <random>

#include "skl/iterator.h"
#include "y/error.h"
#include "y/key.h"

namespace vallow::skl {

Skiplist* NewSkiplist(int64_t arena_size) {
  // Invariant: the options checks bound MemTableSize well below 4 GiB.
  y::AssertTruef(arena_size >= 0 && arena_size <= int64_t{UINT32_MAX},
                 "Skiplist arena size {} out of range", arena_size);
  return new Skiplist(arena_size);
}

Skiplist::Skiplist(int64_t arena_size)
    : height_(1), ref_(1), arena_(static_cast<uint64_t>(arena_size)) {
  // Node, key and value in that order, as for every node. A fresh arena puts
  // the head at offset 8 and leaves MemSize at 1 + 103 + 0 + 3 = 107.
  uint32_t head = arena_.PutNode(kMaxHeight);
  head_ = arena_.GetNode(head);
  head_->key_offset = arena_.PutKey({});
  head_->key_size = 0;
  y::ValueStruct empty;
  uint32_t value = arena_.PutVal(empty);
  // Relaxed: the list is not shared yet; whoever shares it synchronises.
  head_->value.store(Node::EncodeValue(value, empty.EncodedSize()), std::memory_order_relaxed);
}

void Skiplist::IncrRef() {
  // Relaxed: a new reference is always made from one the caller already
  // holds, so the list cannot be freed meanwhile and nothing is published.
  ref_.fetch_add(1, std::memory_order_relaxed);
}

void Skiplist::DecrRef() {
  // Release: this holder's reads of the list happen before the free.
  // Acquire (for the last one): every other holder's accesses happen before
  // the free below.
  if (ref_.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  if (on_close_) on_close_();
  delete this;
}

y::ValueStruct Skiplist::ValueOf(const Node* node) const {
  uint32_t offset, size;
  Node::DecodeValue(ValueWordOf(node), &offset, &size);
  return arena_.GetVal(offset, size);
}

void Skiplist::SetValue(Node* node, const y::ValueStruct& value) {
  uint32_t offset = arena_.PutVal(value);
  // Release: the encoded bytes just written are visible to a reader that
  // loads this word with acquire. The old value stays in the arena.
  node->value.store(Node::EncodeValue(offset, value.EncodedSize()), std::memory_order_release);
}

int Skiplist::RandomHeight() {
  // One generator per thread: concurrent writers draw without sharing state.
  thread_local std::minstd_rand rng{std::random_device{}()};
  thread_local std::uniform_int_distribution<uint32_t> dist;
  int h = 1;
  while (h < kMaxHeight && dist(rng) <= kHeightIncrease) h++;
  return h;
}

Node* Skiplist::FindNear(std::string_view key, bool less, bool allow_equal, bool* exact) const {
  *exact = false;
  Node* x = head_;
  int level = Height() - 1;
  for (;;) {
    Node* next = NextOf(x, level);
    if (next == nullptr) {
      // x is the last node on this level: key sorts after it.
      if (level > 0) {
        level--;
        continue;
      }
      if (!less || x == head_) return nullptr;
      return x;
    }
    int cmp = y::CompareKeys(key, KeyOf(next));
    if (cmp > 0) {
      x = next;  // key is further right
      continue;
    }
    if (cmp == 0) {
      if (allow_equal) {
        *exact = true;
        return next;
      }
      if (!less) return NextOf(next, 0);
      // The node before next: search further down, still left of next.
      if (level > 0) {
        level--;
        continue;
      }
      return x == head_ ? nullptr : x;
    }
    // x < key < next.
    if (level > 0) {
      level--;
      continue;
    }
    if (!less) return next;
    return x == head_ ? nullptr : x;
  }
}

void Skiplist::FindSpliceForLevel(std::string_view key, Node* before, int level, Node** prev,
                                  Node** next) const {
  for (;;) {
    Node* after = NextOf(before, level);
    if (after == nullptr) {
      *prev = before;
      *next = nullptr;
      return;
    }
    int cmp = y::CompareKeys(key, KeyOf(after));
    if (cmp == 0) {
      *prev = *next = after;  // the key is already in the list
      return;
    }
    if (cmp < 0) {
      *prev = before;
      *next = after;
      return;
    }
    before = after;
  }
}

Node* Skiplist::FindLast() const {
  Node* x = head_;
  int level = Height() - 1;
  for (;;) {
    Node* next = NextOf(x, level);
    if (next != nullptr) {
      x = next;
      continue;
    }
    if (level == 0) return x == head_ ? nullptr : x;
    level--;
  }
}

void Skiplist::Put(std::string_view key, const y::ValueStruct& value) {
  // Invariant: the write path and memtable replay refuse keys of other sizes first.
  y::AssertTruef(key.size() >= y::kTsSize && key.size() <= kMaxKeySize,
                 "Skiplist key of {} bytes is not an internal key of at most {} bytes", key.size(),
                 kMaxKeySize);

  // The neighbours of key on each level below the height read here; levels
  // above it are filled in when the new node reaches them.
  int list_height = Height();
  Node* prev[kMaxHeight + 1] = {};
  Node* next[kMaxHeight + 1] = {};
  prev[list_height] = head_;
  for (int i = list_height - 1; i >= 0; i--) {
    FindSpliceForLevel(key, prev[i + 1], i, &prev[i], &next[i]);
    if (prev[i] == next[i]) {
      SetValue(prev[i], value);
      return;
    }
  }

  int height = RandomHeight();
  uint32_t offset = arena_.PutNode(height);
  Node* x = arena_.GetNode(offset);
  x->key_offset = arena_.PutKey(key);
  x->key_size = static_cast<uint16_t>(key.size());
  uint32_t value_offset = arena_.PutVal(value);
  // Relaxed: x is unreachable until the release CAS on level 0 below, which
  // publishes this word together with the key.
  x->value.store(Node::EncodeValue(value_offset, value.EncodedSize()), std::memory_order_relaxed);

  // Raise the list height if x is taller. Relaxed: the height only bounds
  // where searches start; see Height(). A failed exchange reloads
  // list_height, and the loop ends once the height is at least x's.
  list_height = Height();
  while (height > list_height &&
         !height_.compare_exchange_weak(list_height, height, std::memory_order_relaxed)) {
  }

  // Link bottom-up, so invariant (3) holds at every instant.
  for (int i = 0; i < height; i++) {
    for (;;) {
      if (prev[i] == nullptr) {
        // A level above the height read at the start: levels 0 and 1 were
        // always searched, and a key absent below cannot be present here.
        y::AssertTrue(i > 1);
        FindSpliceForLevel(key, head_, i, &prev[i], &next[i]);
        // Invariant: the key is absent at this level, so the splice brackets it.
        y::AssertTrue(prev[i] != next[i]);
      }
      uint32_t next_offset = arena_.GetNodeOffset(next[i]);
      // Relaxed: x is not yet linked on level i, and a reader only reads a
      // node's link i after reaching it on level i or above; the release CAS
      // below publishes this store.
      x->Tower(i).store(next_offset, std::memory_order_relaxed);
      // Release on success: publishes x (key, value, links 0..i) to readers
      // that load prev's link with acquire. The failure value is not used
      // (the splice is recomputed with acquire loads), so relaxed suffices.
      if (prev[i]->Tower(i).compare_exchange_strong(next_offset, offset, std::memory_order_release,
                                                    std::memory_order_relaxed)) {
        break;
      }
      // Another insertion changed the gap; find it again from prev[i], which
      // still sorts before key since nothing is ever removed.
      FindSpliceForLevel(key, prev[i], i, &prev[i], &next[i]);
      if (prev[i] == next[i]) {
        // A racing Put linked the same key first. Only level 0 can see
        // this: on higher levels x is already linked below, which no other
        // node with this key can be (invariant 5).
        y::AssertTruef(i == 0, "Equality can happen only on base level: {}", i);
        SetValue(prev[i], value);
        return;
      }
    }
  }
}

y::ValueStruct Skiplist::Get(std::string_view key) const {
  bool exact;
  Node* n = FindNear(key, /*less=*/false, /*allow_equal=*/true, &exact);
  if (n == nullptr) return {};
  std::string_view found = KeyOf(n);
  if (!y::SameKey(key, found)) return {};
  y::ValueStruct v = ValueOf(n);
  v.Version = y::ParseTs(found);
  return v;
}

bool Skiplist::Empty() const { return NextOf(head_, 0) == nullptr; }

std::unique_ptr<Iterator> Skiplist::NewIterator() { return std::make_unique<Iterator>(this); }

std::unique_ptr<UniIterator> Skiplist::NewUniIterator(bool reversed) {
  return std::make_unique<UniIterator>(this, reversed);
}

}  // namespace vallow::skl
