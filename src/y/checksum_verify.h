// Checksums by algorithm number, as table blocks and table indexes record
// them: 0 is CRC-32C (Castagnoli), 1 is xxHash64 with seed 0. The numbers
// are those of the Checksum record's Algorithm enumeration.
//
// Thread safety: pure functions, safe from any thread.
#ifndef VALLOW_Y_CHECKSUM_VERIFY_H_
#define VALLOW_Y_CHECKSUM_VERIFY_H_

#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace vallow::y {

inline constexpr int kChecksumCrc32c = 0;
inline constexpr int kChecksumXXHash64 = 1;

// The checksum of `data` under `algo`. Any other algorithm ends the process
// with "checksum type not supported" (only this program picks algorithms
// when writing).
uint64_t CalculateChecksum(std::string_view data, int algo);

// Ok when `data` sums to `expected` under `algo`; otherwise
// ErrChecksumMismatch wrapped as "actual: %d, expected: %d". An algorithm
// this build does not know (read from a damaged file) is an error too, not
// a crash.
Status VerifyChecksum(std::string_view data, int algo, uint64_t expected);

}  // namespace vallow::y

#endif  // VALLOW_Y_CHECKSUM_VERIFY_H_
