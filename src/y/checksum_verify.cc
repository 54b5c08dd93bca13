/*
 * Computes and checks checksums chosen by a stored algorithm number; verification rejects unknown
 * numbers before it shares the computing path, which would end the process on them.
 */
#include "y/checksum_verify.h"

#include "y/checksum.h"
#include "y/error.h"

namespace vallow::y {

uint64_t CalculateChecksum(std::string_view data, int algo) {
  switch (algo) {
    case kChecksumCrc32c:
      // The 32-bit sum widens with zeros, so an expected value with any upper bit set cannot
      // match.
      return Crc32c(data);
    case kChecksumXXHash64:
      return XXHash64(data, 0);
    default:
      // Invariant: callers pass the engine's own algorithm, or VerifyChecksum checked it.
      Fatal("checksum type not supported");
  }
}

Status VerifyChecksum(std::string_view data, int algo, uint64_t expected) {
  if (algo != kChecksumCrc32c && algo != kChecksumXXHash64) {
    return Wrapf(ErrChecksumMismatch, "unknown checksum algorithm: {}", algo);
  }
  uint64_t actual = CalculateChecksum(data, algo);
  if (actual != expected) {
    return Wrapf(ErrChecksumMismatch, "actual: {}, expected: {}", actual, expected);
  }
  return Status();
}

}  // namespace vallow::y
