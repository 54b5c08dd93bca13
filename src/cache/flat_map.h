// FlatMap<V>: an open-addressing hash map from a 64-bit key to V, the
// table behind each shard of a cache's store.
//
// Why not std::unordered_map: a lookup there divides by a prime bucket
// count, loads the bucket, then the node (and on a miss walks the chain,
// dividing again per node), each a dependent cache miss when reads are
// spread over a cache far larger than the CPU's. Here the key and its value
// sit together in one slot of a flat array found by a multiply and a shift,
// and linear probing reads the neighbouring slots, usually the same line.
//
// Keys may be any 64-bit value (0 included; an occupancy flag marks used
// slots). Positions come from the key multiplied by a constant, so keys
// that share their low bits (a shard holds keys equal modulo the shard
// count) still spread. The table doubles when it passes 3/4 full and never
// shrinks; erasing shifts the following slots back, so there are no
// tombstones and a lookup stops at the first free slot.
//
// Ownership: the map owns its values; a pointer returned by Find or
// Insert stays valid until the next Insert or Erase.
// Thread safety: none; the store guards each map with its shard's lock.
#ifndef VALLOW_CACHE_FLAT_MAP_H_
#define VALLOW_CACHE_FLAT_MAP_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vallow::cache {

template <typename V>
class FlatMap {
 public:
  FlatMap() = default;
  FlatMap(FlatMap&&) noexcept = default;
  FlatMap& operator=(FlatMap&&) noexcept = default;
  FlatMap(const FlatMap&) = delete;
  FlatMap& operator=(const FlatMap&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of the slot array: what the map holds for its entries and its
  // free slots alike, between 4/3 and 8/3 of the bytes of a slot per entry.
  size_t TableBytes() const { return slots_.capacity() * sizeof(Slot); }
  // How much TableBytes grows with the next Insert of an absent key.
  size_t GrowthOnInsert() const {
    if ((size_ + 1) * 4 <= slots_.size() * 3) return 0;
    return slots_.empty() ? 8 * sizeof(Slot) : TableBytes();
  }

  // The value of `key`, or null.
  V* Find(uint64_t key) {
    if (size_ == 0) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const V* Find(uint64_t key) const { return const_cast<FlatMap*>(this)->Find(key); }

  // Adds `key` with `value`. REQUIRES: key is absent.
  V* Insert(uint64_t key, V value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) Grow();  // as GrowthOnInsert expects
    size_t i = Home(key);
    while (slots_[i].used) i = (i + 1) & mask_;
    Slot& s = slots_[i];
    s.used = true;
    s.key = key;
    s.value = std::move(value);
    ++size_;
    return &s.value;
  }

  // Removes `key`, moving its value to *out (when given). False if absent.
  bool Erase(uint64_t key, V* out = nullptr) {
    if (size_ == 0) return false;
    size_t i = Home(key);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return false;
      if (slots_[i].key == key) break;
    }
    if (out != nullptr) *out = std::move(slots_[i].value);
    // Backward shift: a later slot of the run moves into the hole unless its
    // home lies cyclically in (hole, slot], where it already is reachable.
    for (size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      const size_t home = Home(slots_[j].key);
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i].key = slots_[j].key;
      slots_[i].value = std::move(slots_[j].value);
      i = j;
    }
    slots_[i].used = false;
    slots_[i].value = V{};  // release what the value owned now
    --size_;
    return true;
  }

  // Calls f(key, value&) for every entry, in no particular order.
  template <typename F>
  void ForEach(F&& f) {
    for (Slot& s : slots_) {
      if (s.used) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    bool used = false;
    V value{};
  };

  size_t Home(uint64_t key) const {
    // Fibonacci hashing: the high bits of the product mix every key bit.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void Grow() {
    const size_t cap = slots_.empty() ? 8 : slots_.size() * 2;
    std::vector<Slot> old(cap);
    old.swap(slots_);
    mask_ = cap - 1;
    shift_ = 64;
    for (size_t c = cap; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (Slot& s : old) {
      if (s.used) Insert(s.key, std::move(s.value));
    }
  }

  std::vector<Slot> slots_;  // size 0 or a power of two
  size_t mask_ = 0;
  int shift_ = 64;  // 64 - log2(slots_.size())
  size_t size_ = 0;
};

}  // namespace vallow::cache

#endif  // VALLOW_CACHE_FLAT_MAP_H_
