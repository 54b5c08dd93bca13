/*
 * Keeps approximate counts in rows of packed 4-bit counters, where counter x lives in byte x / 2,
 * in the low half for even x and the high half for odd x. Construction fixes the mask and row
 * seeds, so Increment and Estimate reach the same counters for a hash.
 */
#include "cache/sketch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/fatal.h"

namespace vallow::cache {

namespace {
// Gives 8 for 5 and 8 for 8. A positive int64_t is below 2^63, so p cannot overflow to 0 and loop
// forever.
uint64_t NextPowerOfTwo(uint64_t x) {
  uint64_t p = 1;
  while (p < x) p <<= 1;
  return p;
}
uint64_t ClockSeed() {
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}
}  // namespace

CmSketch::CmSketch(int64_t num_counters) : CmSketch(num_counters, ClockSeed()) {}

CmSketch::CmSketch(int64_t num_counters, uint64_t seed) {
  if (num_counters <= 0) {
    // Invariant: the cache checks NumCounters > 0 before building a sketch.
    Fatal("cmSketch: bad numCounters");
  }
  uint64_t p = NextPowerOfTwo(static_cast<uint64_t>(num_counters));
  mask_ = p - 1;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < kDepth; i++) {
    seed_[i] = rng();
    // A width of 1 would give p / 2 == 0 bytes, but counter 0 still needs one.
    rows_[i].assign(p / 2 == 0 ? 1 : p / 2, 0);
  }
}

void CmSketch::Increment(uint64_t h) {
  for (int i = 0; i < kDepth; i++) {
    uint64_t x = Index(i, h);
    uint8_t& b = rows_[i][x / 2];
    int shift = (x & 1) * 4;
    // The check for 15 prevents a carry into the neighbour: 0x3F with odd x becomes 0x4F.
    if (((b >> shift) & 0x0F) < 15) b = static_cast<uint8_t>(b + (1 << shift));
  }
}

int64_t CmSketch::Estimate(uint64_t h) const {
  int64_t min = 255;
  for (int i = 0; i < kDepth; i++) {
    uint64_t x = Index(i, h);
    int64_t v = (rows_[i][x / 2] >> ((x & 1) * 4)) & 0x0F;
    if (v < min) min = v;
  }
  return min;
}

void CmSketch::Reset() {
  for (auto& row : rows_) {
    // The mask drops the bit each upper half shifts into the lower one: 0xF3 becomes 0x79, then
    // 0x71, so 15 and 3 become 7 and 1.
    for (uint8_t& b : row) b = static_cast<uint8_t>((b >> 1) & 0x77);
  }
}

void CmSketch::Clear() {
  for (auto& row : rows_) std::fill(row.begin(), row.end(), 0);
}

}  // namespace vallow::cache
