#include "skl/skiplist.h"

#include <algorithm>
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
  Node* after = NextOf(before, level);
  for (;;) {
    if (after == nullptr) {
      *prev = before;
      *next = nullptr;
      return;
    }
    // Random insertions miss the cache on nearly every node they visit, and
    // each step depends on the one before. While `after`'s key is compared,
    // start loading both nodes the search may visit next: the one after it
    // on this level (a step right) and on the level below (a step down,
    // should key sort before the node after). A wasted prefetch costs little.
    Prefetch(after->Tower(level));
    if (level > 0) Prefetch(after->Tower(level - 1));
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
    after = NextOf(before, level);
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

void Skiplist::Put(std::string_view key, const y::ValueStruct& value, Splice* splice) {
  // Invariant: the write path and memtable replay refuse keys of other sizes first.
  y::AssertTruef(key.size() >= y::kTsSize && key.size() <= kMaxKeySize,
                 "Skiplist key of {} bytes is not an internal key of at most {} bytes", key.size(),
                 kMaxKeySize);
  Node** prev = splice->prev;
  Node** next = splice->next;

  // The level to search down from: the lowest one whose recorded gap still
  // holds key. prev[0] is the key put last (or the head) and every other
  // prev sorts at or before it, so all sort before key once prev[0] does.
  // Gaps kept above that level are checked again when x is linked there.
  int level = -1;
  if (splice->height > 0 && (prev[0] == head_ || y::CompareKeys(key, KeyOf(prev[0])) > 0)) {
    for (int i = 0; i < splice->height; i++) {
      if (next[i] == nullptr || y::CompareKeys(key, KeyOf(next[i])) <= 0) {
        level = i;
        break;
      }
    }
  }
  if (level < 0) {
    // No usable gap: search from the head. Levels at and above the height
    // read here are filled in when the new node reaches them.
    const int list_height = Height();
    for (int i = list_height + 1; i <= kMaxHeight; i++) prev[i] = next[i] = nullptr;
    prev[list_height] = head_;
    next[list_height] = nullptr;
    splice->height = list_height;
    level = list_height - 1;
    prev[level] = head_;
  }
  for (int i = level; i >= 0; i--) {
    // prev[level] still sorts before key (nothing is ever removed); below it
    // each level starts from the gap found one level up.
    FindSpliceForLevel(key, prev[i], i, &prev[i], &next[i]);
    if (prev[i] == next[i]) {
      SetValue(prev[i], value);
      splice->height = 0;  // levels i and below hold the node, not a gap
      return;
    }
    if (i > 0) prev[i - 1] = prev[i];
  }

  Link(key, value, splice, level);
}

void Skiplist::Link(std::string_view key, const y::ValueStruct& value, Splice* splice,
                    int searched) {
  const int level = searched;
  Node** prev = splice->prev;
  Node** next = splice->next;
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
  int list_height = Height();
  while (height > list_height &&
         !height_.compare_exchange_weak(list_height, height, std::memory_order_relaxed)) {
  }

  // Link bottom-up, so invariant (3) holds at every instant.
  for (int i = 0; i < height; i++) {
    for (;;) {
      if (prev[i] == nullptr) {
        // A level above the splice's height: prev[height] is always the
        // head, and the height is at least 1, so levels 0 and 1 have a gap;
        // a key absent below cannot be present here.
        y::AssertTrue(i > 1);
        FindSpliceForLevel(key, head_, i, &prev[i], &next[i]);
        // Invariant: the key is absent at this level, so the splice brackets it.
        y::AssertTrue(prev[i] != next[i]);
      } else if (i > level && next[i] != nullptr && y::CompareKeys(key, KeyOf(next[i])) >= 0) {
        // A gap kept from an earlier Put whose right side no longer sorts
        // after key: with other writers the kept gaps need not nest. prev[i]
        // still sorts before key; walk on from it.
        FindSpliceForLevel(key, prev[i], i, &prev[i], &next[i]);
        // Invariant: x is linked below, so no other node with key is here.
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
      // Another insertion changed the gap (or the splice was stale); find it
      // again from prev[i], which still sorts before key since nothing is
      // ever removed.
      FindSpliceForLevel(key, prev[i], i, &prev[i], &next[i]);
      if (prev[i] == next[i]) {
        // A racing Put linked the same key first. Only level 0 can see
        // this: on higher levels x is already linked below, which no other
        // node with this key can be (invariant 5).
        y::AssertTruef(i == 0, "Equality can happen only on base level: {}", i);
        SetValue(prev[i], value);
        splice->height = 0;
        return;
      }
    }
  }
  // x is the new gap's left side on its levels; next[i] is its successor
  // there, as the successful exchange found it.
  for (int i = 0; i < height; i++) prev[i] = x;
  if (height > splice->height) {
    splice->height = height;
    prev[height] = head_;
    next[height] = nullptr;
  }
}

void Skiplist::FindSplices(const KeyValue* keys, size_t n, Splice* splices, Node** found) const {
  // One search's position: before sorts before its key; after is the node
  // to compare next on `level`, already being loaded.
  struct Walk {
    Node* before;
    Node* after;
    int level;
  };
  Walk walks[kBatchGroup];
  const int list_height = Height();
  for (size_t j = 0; j < n; j++) {
    Splice& s = splices[j];
    for (int i = list_height + 1; i <= kMaxHeight; i++) s.prev[i] = s.next[i] = nullptr;
    s.prev[list_height] = head_;
    s.next[list_height] = nullptr;
    s.height = list_height;
    found[j] = nullptr;
    walks[j] = {head_, NextOf(head_, list_height - 1), list_height - 1};
  }
  size_t active = n;
  bool done[kBatchGroup] = {};
  while (active > 0) {
    for (size_t j = 0; j < n; j++) {
      if (done[j]) continue;
      Walk& w = walks[j];
      // One step of search j: compare with the node loaded since its last
      // step, then start loading the node it compares with next.
      int cmp = w.after == nullptr ? -1 : y::CompareKeys(keys[j].key, KeyOf(w.after));
      if (cmp == 0) {
        found[j] = w.after;
        splices[j].height = 0;
        done[j] = true;
        active--;
        continue;
      }
      if (cmp < 0) {
        // The gap on this level; go down, or finish on level 0.
        splices[j].prev[w.level] = w.before;
        splices[j].next[w.level] = w.after;
        if (w.level == 0) {
          done[j] = true;
          active--;
          continue;
        }
        w.level--;
      } else {
        w.before = w.after;
      }
      Prefetch(w.before->Tower(w.level));
      w.after = NextOf(w.before, w.level);
    }
  }
}

void Skiplist::PutBatch(const KeyValue* entries, size_t n, Splice* splice) {
  Splice splices[kBatchGroup];
  Node* found[kBatchGroup];
  for (size_t base = 0; base < n; base += kBatchGroup) {
    const size_t g = std::min(kBatchGroup, n - base);
    const KeyValue* group = entries + base;
    if (g == 1) {
      Put(group[0].key, group[0].value, splice);
      continue;
    }
    for (size_t j = 0; j < g; j++) {
      // Invariant: the write path and memtable replay refuse keys of other sizes first.
      y::AssertTruef(group[j].key.size() >= y::kTsSize && group[j].key.size() <= kMaxKeySize,
                     "Skiplist key of {} bytes is not an internal key of at most {} bytes",
                     group[j].key.size(), kMaxKeySize);
    }
    FindSplices(group, g, splices, found);
    for (size_t j = 0; j < g; j++) {
      if (found[j] != nullptr) {
        SetValue(found[j], group[j].value);
        continue;
      }
      // Each gap was found before the group's earlier keys were linked; one
      // that now holds such a key fails its exchange and is found again.
      Link(group[j].key, group[j].value, &splices[j], splices[j].height - 1);
    }
    // The last key's gaps, for a Put that follows. An empty splice (the key
    // was already there) makes it search from the head.
    *splice = splices[g - 1];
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
