// CRC-32C (Castagnoli polynomial, reversed 0x82F63B78) and xxHash64.
//
// Every CRC-32 of the system (log-file entries, table checksums, the key
// registry) is CRC-32C, computed by ISA-L (which picks the fastest code for
// the CPU at run time). A slicing-by-8 table version is kept as the reference
// the tests compare against. All functions are safe from any thread.
#ifndef VALLOW_Y_CHECKSUM_H_
#define VALLOW_Y_CHECKSUM_H_

#include <cstdint>
#include <string_view>

namespace vallow::y {

// The standard CRC-32C of `data` (initial value and final xor 0xFFFFFFFF).
inline uint32_t Crc32c(std::string_view data);
// Continues a CRC-32C: Crc32cExtend(Crc32c(a), b) == Crc32c(a + b).
uint32_t Crc32cExtend(uint32_t crc, const char* data, size_t n);
inline uint32_t Crc32c(std::string_view data) { return Crc32cExtend(0, data.data(), data.size()); }

// The table-driven reference implementation.
uint32_t Crc32cExtendPortable(uint32_t crc, const char* data, size_t n);

// The 256-entry table of the Castagnoli polynomial (made once).
const uint32_t* CastagnoliCrcTable();

uint64_t XXHash64(std::string_view data, uint64_t seed = 0);

}  // namespace vallow::y

#endif  // VALLOW_Y_CHECKSUM_H_
