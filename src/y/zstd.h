// Zstandard helpers for table blocks.
//
// The compression level is process-wide and fixed by the first call of
// ZSTDCompress (later calls with another level reuse it), as the table
// format does not record levels. Configured levels map onto four codec
// settings: <= 2 fastest, 3..5 default, 6..9 better, >= 10 best.
//
// Thread safety: safe from any thread. Each thread keeps its own codec
// context, since a Zstandard context must not be used by two threads at
// once.
#ifndef VALLOW_Y_ZSTD_H_
#define VALLOW_Y_ZSTD_H_

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace vallow::y {

// Compresses `src` into `dst` (room for `cap` bytes); returns the bytes
// written. REQUIRES: cap >= ZSTDCompressBound(src.size()).
Result<size_t> ZSTDCompress(char* dst, size_t cap, std::string_view src, int level);

// Decodes all of `src` into `dst` (room for `cap` bytes); returns the bytes
// written. A damaged frame or one that does not fit is an error.
Result<size_t> ZSTDDecompress(char* dst, size_t cap, std::string_view src);

// The content size a frame header declares, or -1 when it declares none or
// the header cannot be read.
long long ZSTDContentSize(std::string_view src);

// The most bytes that decoding all of `src` can produce, from its block
// headers; -1 when `src` is not a sequence of valid frames. Lets a reader
// refuse a damaged header that claims a huge size before allocating.
long long ZSTDDecompressBound(std::string_view src);

// n + n/256 + (n < 128 KiB ? (128 KiB - n) / 2048 : 0).
inline size_t ZSTDCompressBound(size_t n) {
  return n + (n >> 8) + (n < (128 << 10) ? ((128 << 10) - n) >> 11 : 0);
}

}  // namespace vallow::y

#endif  // VALLOW_Y_ZSTD_H_
