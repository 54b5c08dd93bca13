/*
 * Reads a key file whole and returns its bytes unchanged, or the first error met on the way.
 */
#include "vallow/key_file.h"

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "y/error.h"
#include "z/file_system.h"

namespace vallow::cmd {

Result<std::string> getKey(const std::string& path) {
  if (path.empty()) return std::string();
  z::FileSystem* fs = z::FileSystem::Default();
  Result<z::FileSystem::Opened> f = fs->OpenFile(path, O_RDONLY);
  if (!f.ok()) return f.status();
  std::string key;
  char buf[4096];
  Status err;
  // A read may return fewer bytes than the buffer holds, so the offset advances by the count
  // received and zero marks the end.
  for (uint64_t off = 0;;) {
    Result<size_t> got = f->file->ReadAt(off, buf, sizeof(buf));
    if (!got.ok()) {
      err = got.status();
      break;
    }
    if (*got == 0) break;
    key.append(buf, *got);
    off += *got;
  }
  (void)f->file->Close();  // read-only: nothing to lose
  if (!err.ok()) return err;
  return key;
}

}  // namespace vallow::cmd
