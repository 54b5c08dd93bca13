// CmSketch: a count-min sketch of 4-bit counters, the frequency estimate of
// the cache's admission filter. Four rows of P counters (P = the requested
// counter count rounded up to a power of two), two counters per byte.
// Counters saturate at 15 and age by halving.
//
// Thread safety: none; the policy serialises every call under its lock.
#ifndef VALLOW_CACHE_SKETCH_H_
#define VALLOW_CACHE_SKETCH_H_

#include <array>
#include <cstdint>
#include <vector>

namespace vallow::cache {

class CmSketch {
 public:
  static constexpr int kDepth = 4;  // cmDepth

  // REQUIRES: num_counters > 0 (else the process ends with
  // "cmSketch: bad numCounters"). `seed` feeds the row seeds; the default
  // draws it from the clock.
  explicit CmSketch(int64_t num_counters);
  CmSketch(int64_t num_counters, uint64_t seed);

  // Raises each row's counter of h by one unless it is at 15.
  void Increment(uint64_t h);
  // The smallest of h's four counters.
  int64_t Estimate(uint64_t h) const;
  // Halves every counter (aging).
  void Reset();
  // Sets every counter to 0.
  void Clear();

  // Counters per row (P).
  uint64_t width() const { return mask_ + 1; }
  // Bytes of the counter rows.
  uint64_t Bytes() const { return kDepth * rows_[0].capacity(); }

 private:
  // Index of h's counter in row i.
  uint64_t Index(int i, uint64_t h) const { return (h ^ seed_[i]) & mask_; }

  std::array<std::vector<uint8_t>, kDepth> rows_;
  std::array<uint64_t, kDepth> seed_;
  uint64_t mask_;
};

}  // namespace vallow::cache

#endif  // VALLOW_CACHE_SKETCH_H_
