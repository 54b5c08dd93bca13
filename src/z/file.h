// Small file helpers of package z: making a directory entry durable,
// clearing a byte range.
//
// All functions are safe from any thread; they share no state.
#ifndef VALLOW_Z_FILE_H_
#define VALLOW_Z_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/status.h"

namespace vallow::z {

// Opens `dir` read-only, fsyncs it and closes it, so that entries created,
// renamed or removed in it survive a crash. Errors name the directory:
// "while opening <dir>", "while syncing <dir>", "while closing <dir>".
Status SyncDir(const std::string& dir);

// Sets b[start, min(end, b.size())) to zero. Does nothing when `start` is
// negative or not below b.size(), or when the cut range is empty.
void ZeroOut(char* b, size_t size, int64_t start, int64_t end);

}  // namespace vallow::z

#endif  // VALLOW_Z_FILE_H_
