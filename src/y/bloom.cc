/*
 * Hashes keys, sizes a filter, and sets or tests its bits. AppendFilter and MayContain must walk
 * the same positions: both start at the hash, add the same rotated delta with 32-bit wrap-around,
 * and take the bit count from the array's length in bytes. The probe count travels in the last
 * byte, so a reader needs no other setting.
 */
#include "y/bloom.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vallow::y {

uint32_t Hash(std::string_view b) {
  constexpr uint32_t kSeed = 0xBC9F1D34;
  constexpr uint32_t kM = 0xC6A4A793;
  uint32_t h = kSeed ^ (static_cast<uint32_t>(b.size()) * kM);
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  size_t n = b.size();
  for (; n >= 4; n -= 4, p += 4) {
    // Assembled byte by byte, so the hash is the same on hosts of either byte order.
    uint32_t w = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    h += w;
    h *= kM;
    h ^= h >> 16;
  }
  switch (n) {
    case 3:
      h += uint32_t{p[2]} << 16;
      [[fallthrough]];
    case 2:
      h += uint32_t{p[1]} << 8;
      [[fallthrough]];
    case 1:
      h += uint32_t{p[0]};
      h *= kM;
      h ^= h >> 24;
  }
  return h;
}

int BloomBitsPerKey(int num_entries, double fp) {
  constexpr double kLn2 = 0.69314718056;
  // num_entries cancels out, leaving log2(1 / fp) rounded up: 0.01 gives 6.64, hence 7.
  double size = -1 * static_cast<double>(num_entries) * std::log(fp) / (kLn2 * kLn2);
  return static_cast<int>(std::ceil(kLn2 * size / static_cast<double>(num_entries)));
}

void AppendFilter(std::string* buf, const std::vector<uint32_t>& key_hashes, int bits_per_key) {
  if (bits_per_key < 0) bits_per_key = 0;
  // 0.69 ~ ln 2: the probe count that minimises false positives.
  uint32_t k = static_cast<uint32_t>(bits_per_key * 0.69);
  if (k < 1) k = 1;
  // Stays at 30 because MayContain treats larger counts as reserved.
  if (k > 30) k = 30;
  uint64_t nbits = static_cast<uint64_t>(key_hashes.size()) * static_cast<uint64_t>(bits_per_key);
  if (nbits < 64) nbits = 64;
  uint64_t nbytes = (nbits + 7) / 8;
  // Rounded up to whole bytes, as MayContain will see it: 143 keys at 7 bits need 1001 bits, which
  // become 126 bytes and 1008 bits.
  nbits = nbytes * 8;

  size_t start = buf->size();
  buf->resize(start + nbytes + 1, '\0');
  // Taken after the resize, which may move the buffer.
  auto* filter = reinterpret_cast<unsigned char*>(buf->data() + start);
  for (uint32_t h : key_hashes) {
    uint32_t delta = (h >> 17) | (h << 15);
    for (uint32_t j = 0; j < k; ++j) {
      uint64_t pos = h % nbits;
      filter[pos / 8] |= static_cast<unsigned char>(1u << (pos % 8));
      h += delta;
    }
  }
  filter[nbytes] = static_cast<unsigned char>(k);
}

std::string NewFilter(const std::vector<uint32_t>& key_hashes, int bits_per_key) {
  std::string out;
  AppendFilter(&out, key_hashes, bits_per_key);
  return out;
}

bool MayContain(std::string_view filter, uint32_t h) {
  if (filter.size() < 2) return false;
  const auto* f = reinterpret_cast<const unsigned char*>(filter.data());
  uint32_t k = f[filter.size() - 1];
  if (k > 30) return true;
  uint64_t nbits = 8 * static_cast<uint64_t>(filter.size() - 1);
  uint32_t delta = (h >> 17) | (h << 15);
  if (nbits <= UINT32_MAX) {
    // The same positions with a 32-bit division, several times cheaper
    // than a 64-bit one; every real filter is this small.
    const uint32_t n32 = static_cast<uint32_t>(nbits);
    for (uint32_t j = 0; j < k; ++j) {
      uint32_t pos = h % n32;
      if ((f[pos / 8] & (1u << (pos % 8))) == 0) return false;
      h += delta;
    }
    return true;
  }
  for (uint32_t j = 0; j < k; ++j) {
    uint64_t pos = h % nbits;
    if ((f[pos / 8] & (1u << (pos % 8))) == 0) return false;
    h += delta;
  }
  return true;
}

}  // namespace vallow::y
