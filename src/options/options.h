// Enumerations shared by the engine and the table layer: how table blocks are
// compressed and when table checksums are verified. This package sits below
// the table layer so that tables can name these settings without including
// the engine.
//
// Thread safety: plain constants.
#ifndef VALLOW_OPTIONS_OPTIONS_H_
#define VALLOW_OPTIONS_OPTIONS_H_

#include <cstdint>

namespace vallow::options {

// Compression of table blocks. The numbers are stored in table files and
// accepted from option strings, so they never change.
enum CompressionType : uint32_t {
  CompressionNone = 0,
  CompressionSnappy = 1,  // Snappy
  CompressionZstd = 2,    // Zstandard
};

// When table checksums are checked. The tool's words for the modes are
// "none", "table", "block" and "tableAndBlock".
enum ChecksumVerificationMode : int {
  VerifyNone = 0,
  VerifyTable = 1,          // the whole table when it is opened
  VerifyBlock = 2,          // each block when it is read
  VerifyTableAndBlock = 3,  // both
};

}  // namespace vallow::options

#endif  // VALLOW_OPTIONS_OPTIONS_H_
