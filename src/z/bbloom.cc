/*
 * Maps a 64-bit hash to a few positions in a power-of-two bitset. New fixes the mask, shift and
 * location count; Add and Has then derive the same positions, so an added hash is found until the
 * bits are cleared.
 */
#include "z/bbloom.h"

#include <algorithm>
#include <cmath>

namespace vallow::z {

namespace {
constexpr double kLn2 = 0.69314718056;
}

Bloom Bloom::New(double n, double p) {
  uint64_t m, k;
  if (p < 1) {
    m = static_cast<uint64_t>(-(n * std::log(p)) / (kLn2 * kLn2));
    k = static_cast<uint64_t>(std::ceil(kLn2 * static_cast<double>(m) / n));
  } else {
    m = static_cast<uint64_t>(n);
    k = static_cast<uint64_t>(p);
  }
  // The floor keeps exp at 9 or more and so shift_ at 55 or less; shifting by 64 would be
  // undefined.
  if (m < 512) m = 512;
  uint64_t exp = 0;
  while ((uint64_t{1} << exp) < m) exp++;
  Bloom b;
  b.size_exp_ = exp;
  b.size_ = (uint64_t{1} << exp) - 1;
  b.shift_ = 64 - exp;
  b.set_locs_ = k;
  b.bitset_.assign((uint64_t{1} << exp) / 64, 0);
  return b;
}

void Bloom::Add(uint64_t h) {
  uint64_t high = h >> shift_;
  // With 512 bits, high is the top 9 bits of h and low the bottom 9.
  uint64_t low = (h << shift_) >> shift_;
  for (uint64_t i = 0; i < set_locs_; i++) {
    Set((high + i * low) & size_);
    elem_num_++;
  }
}

bool Bloom::Has(uint64_t h) const {
  uint64_t high = h >> shift_;
  uint64_t low = (h << shift_) >> shift_;
  for (uint64_t i = 0; i < set_locs_; i++) {
    if (!IsSet((high + i * low) & size_)) return false;
  }
  return true;
}

bool Bloom::AddIfNotHas(uint64_t h) {
  if (Has(h)) return false;
  Add(h);
  return true;
}

void Bloom::Clear() { std::fill(bitset_.begin(), bitset_.end(), 0); }

}  // namespace vallow::z
