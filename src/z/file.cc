#include "z/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "z/file_system.h"

namespace vallow::z {

Status ErrnoStatus(std::string_view op, const std::string& name, int err) {
  std::string text(op);
  text.append(" ").append(name).append(": ").append(::strerror(err));
  // A missing file is "not found" so that callers can tell it from a failing disk.
  return err == ENOENT ? Status::NotFound(text) : Status::IOError(text);
}

Status WrapStatus(const Status& cause, std::string_view msg) {
  std::string text(msg);
  text.append(" error: ").append(cause.message());
  return Status::WithMessage(cause, text);
}

Status SyncDir(const std::string& dir) { return FileSystem::Default()->SyncDir(dir); }

void ZeroOut(char* b, size_t size, int64_t start, int64_t end) {
  if (start < 0 || static_cast<uint64_t>(start) >= size) return;
  if (end > static_cast<int64_t>(size)) end = static_cast<int64_t>(size);
  if (end <= start) return;
  std::memset(b + start, 0, static_cast<size_t>(end - start));
}

}  // namespace vallow::z
