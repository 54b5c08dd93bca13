// Bloom: a fixed-size Bloom filter over 64-bit hashes, used as the cache
// policy's doorkeeper. Callers hash their keys; the filter derives its bit
// locations from the one 64-bit hash by double hashing.
//
// Thread safety: none. The owner serialises every call (the cache policy
// holds its lock).
#ifndef VALLOW_Z_BBLOOM_H_
#define VALLOW_Z_BBLOOM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vallow::z {

class Bloom {
 public:
  // A filter for about `n` elements. With p < 1, p is the false-positive
  // rate: bits m = -(n ln p) / ln(2)^2 and locations k = ceil(ln(2) m / n);
  // with p >= 1, m = n and k = p. The bit count is the smallest power of two
  // that is at least max(m, 512).
  static Bloom New(double n, double p);

  // Sets every location of h.
  void Add(uint64_t h);
  // Whether every location of h is set.
  bool Has(uint64_t h) const;
  // False if Has(h); else adds h and returns true.
  bool AddIfNotHas(uint64_t h);
  // Zeroes all bits (ElemNum is kept).
  void Clear();
  // One bit by index. REQUIRES: i < bit count.
  void Set(uint64_t i) { bitset_[i >> 6] |= uint64_t{1} << (i & 63); }
  bool IsSet(uint64_t i) const { return (bitset_[i >> 6] >> (i & 63)) & 1; }
  // Replaces the bitset by n / 64 zero words.
  void Size(uint64_t n) { bitset_.assign(n / 64, 0); }
  // 8 bytes per word plus 40.
  uint64_t TotalSize() const { return bitset_.size() * 8 + 40; }

  uint64_t elem_num() const { return elem_num_; }
  uint64_t set_locs() const { return set_locs_; }
  uint64_t num_bits() const { return size_ + 1; }
  size_t num_words() const { return bitset_.size(); }

 private:
  std::vector<uint64_t> bitset_;
  uint64_t elem_num_ = 0;  // bits set so far, counted per location
  uint64_t size_exp_ = 0;  // log2 of the bit count
  uint64_t size_ = 0;      // bit count - 1: the location mask
  uint64_t set_locs_ = 0;  // locations per element
  uint64_t shift_ = 0;     // 64 - size_exp_
};

}  // namespace vallow::z

#endif  // VALLOW_Z_BBLOOM_H_
