// Small memory helpers of package z beside its files: clearing a byte range.
// (Directory sync and every other file operation are in file_system.h.)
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

// Transitional: syncs `dir` through the process's default file system, which
// a test's wrapper does not see. Engine code syncs through the FileSystem of
// its options instead (FileSystem::Or(opt.FS)->SyncDir(dir)).
[[deprecated("sync through the options' FileSystem: FileSystem::Or(opt.FS)->SyncDir(dir)")]]
Status SyncDir(const std::string& dir);

// Sets b[start, min(end, b.size())) to zero. Does nothing when `start` is
// negative or not below b.size(), or when the cut range is empty.
void ZeroOut(char* b, size_t size, int64_t start, int64_t end);

}  // namespace vallow::z

#endif  // VALLOW_Z_FILE_H_
