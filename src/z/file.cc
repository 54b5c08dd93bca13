/*
 * Forwards directory syncs to the default file system and clears clamped byte ranges.
 */
#include "z/file.h"

#include <cstring>

#include "z/file_system.h"

namespace vallow::z {

Status SyncDir(const std::string& dir) { return FileSystem::Default()->SyncDir(dir); }

void ZeroOut(char* b, size_t size, int64_t start, int64_t end) {
  if (start < 0 || static_cast<uint64_t>(start) >= size) return;
  // With size 10, start 4 and end 20, end becomes 10 and six bytes are cleared.
  if (end > static_cast<int64_t>(size)) end = static_cast<int64_t>(size);
  if (end <= start) return;
  std::memset(b + start, 0, static_cast<size_t>(end - start));
}

}  // namespace vallow::z
