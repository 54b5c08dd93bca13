// Bloom filter of a table: one 32-bit hash per key, probed by point lookups
// to skip tables that certainly lack a key.
//
// Layout of a filter (a byte string of n + 1 bytes): bytes 0 .. n-1 are a
// bit array of 8n bits, bit b in byte b / 8 at position b % 8 counted from
// the least significant bit; the last byte is k, the number of probes.
// Filters are written into table files: the hash, the sizing and the probe
// sequence are a file format.
//
// Thread safety: all functions are pure; a Filter is a plain value.
#ifndef VALLOW_Y_BLOOM_H_
#define VALLOW_Y_BLOOM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vallow::y {

// The 32-bit hash of all filter work (a Murmur-like mix, seed 0xBC9F1D34).
// Callers apply it to the user key, without the 8-byte version suffix.
uint32_t Hash(std::string_view b);

// Bits per key for `num_entries` keys at false-positive rate `fp`.
// REQUIRES: num_entries > 0 and 0 < fp < 1.
int BloomBitsPerKey(int num_entries, double fp);

// A filter over `key_hashes` with `bits_per_key` bits per key (negative
// counts as 0; at least 64 bits in all).
std::string NewFilter(const std::vector<uint32_t>& key_hashes, int bits_per_key);
// Appends the filter to `*buf`.
void AppendFilter(std::string* buf, const std::vector<uint32_t>& key_hashes, int bits_per_key);

// Whether the filter may hold hash `h`. A filter shorter than 2 bytes holds
// nothing; a probe count above 30 (reserved encodings) matches every hash.
bool MayContain(std::string_view filter, uint32_t h);

}  // namespace vallow::y

#endif  // VALLOW_Y_BLOOM_H_
