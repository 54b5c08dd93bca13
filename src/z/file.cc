#include "z/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vallow::z {

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrapf(ErrnoError("open", dir, errno), "while opening {}", dir);
  if (::fsync(fd) != 0) {
    // The descriptor is closed anyway: an fd leak helps nobody, and the sync
    // failure is what the caller needs to see.
    int err = errno;
    ::close(fd);
    return Wrapf(ErrnoError("fsync", dir, err), "while syncing {}", dir);
  }
  if (::close(fd) != 0) {
    return Wrapf(ErrnoError("close", dir, errno), "while closing {}", dir);
  }
  return Status();
}

void ZeroOut(char* b, size_t size, int64_t start, int64_t end) {
  if (start < 0 || static_cast<uint64_t>(start) >= size) return;
  if (end > static_cast<int64_t>(size)) end = static_cast<int64_t>(size);
  if (end <= start) return;
  std::memset(b + start, 0, static_cast<size_t>(end - start));
}

}  // namespace vallow::z
