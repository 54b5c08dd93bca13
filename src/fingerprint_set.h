// FingerprintSet: a set of 64-bit key fingerprints, as the oracle keeps for
// the keys a transaction wrote.
//
// An open-addressing table (linear probing, power-of-two capacity, at most
// half full) of the fingerprints themselves: no node per element, so a
// transaction of many thousand writes fills it with a handful of
// allocations, and a lookup reads one or two adjacent slots. Fingerprints
// are already well-mixed hashes; the slot is still taken from a
// multiplicative mix so that clustered values spread out. The empty slot is
// marked by 0; a fingerprint of 0 is kept in a flag of its own. A moved-from
// set is empty.
//
// Thread safety: none; a value type owned by one transaction or one record
// of the oracle.
#ifndef VALLOW_FINGERPRINT_SET_H_
#define VALLOW_FINGERPRINT_SET_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vallow {

class FingerprintSet {
 public:
  FingerprintSet() = default;
  FingerprintSet(FingerprintSet&& o) noexcept
      : slots_(std::move(o.slots_)), size_(o.size_), hasZero_(o.hasZero_) {
    o.clear();
  }
  FingerprintSet& operator=(FingerprintSet&& o) noexcept {
    slots_ = std::move(o.slots_);
    size_ = o.size_;
    hasZero_ = o.hasZero_;
    o.clear();
    return *this;
  }
  FingerprintSet(const FingerprintSet&) = default;
  FingerprintSet& operator=(const FingerprintSet&) = default;

  // Makes room for `n` fingerprints without growing.
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }

  void insert(uint64_t fp) {
    if (fp == 0) {
      size_ += hasZero_ ? 0 : 1;
      hasZero_ = true;
      return;
    }
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    if (place(fp)) size_++;
  }

  // 1 when `fp` is in the set, else 0.
  size_t count(uint64_t fp) const {
    if (fp == 0) return hasZero_ ? 1 : 0;
    if (slots_.empty()) return 0;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot(fp, mask);; i = (i + 1) & mask) {
      if (slots_[i] == fp) return 1;
      if (slots_[i] == 0) return 0;
    }
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Empties the set and frees its table.
  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
    hasZero_ = false;
  }

 private:
  static size_t slot(uint64_t fp, size_t mask) {
    return static_cast<size_t>((fp * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }

  // Puts a non-zero `fp` into the table; false when it was there already.
  // REQUIRES: a free slot.
  bool place(uint64_t fp) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot(fp, mask);; i = (i + 1) & mask) {
      if (slots_[i] == fp) return false;
      if (slots_[i] == 0) {
        slots_[i] = fp;
        return true;
      }
    }
  }

  void rehash(size_t cap) {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(cap, 0);
    for (uint64_t fp : old) {
      if (fp != 0) place(fp);
    }
  }

  std::vector<uint64_t> slots_;  // 0 = empty; size a power of two, or none
  size_t size_ = 0;              // fingerprints held, the zero one included
  bool hasZero_ = false;
};

}  // namespace vallow

#endif  // VALLOW_FINGERPRINT_SET_H_
