/*
 * Turns the callers' open options into POSIX flags and passes ownership of the opened file to the
 * caller.
 */
#include "y/file.h"

#include <fcntl.h>

#include "z/file.h"

namespace vallow::y {

Result<std::unique_ptr<z::File>> OpenExistingFile(z::FileSystem* fs, const std::string& name,
                                                  int flags) {
  // Without O_CREAT a missing file is not made; flags 3 (kSync and kReadOnly) gives O_RDONLY with
  // O_DSYNC.
  int oflags = (flags & kReadOnly) ? O_RDONLY : O_RDWR;
  if (flags & kSync) oflags |= O_DSYNC;
  VALLOW_ASSIGN_OR_RETURN(z::FileSystem::Opened f, z::FileSystem::Or(fs)->OpenFile(name, oflags));
  return std::move(f.file);
}

Result<std::unique_ptr<z::File>> OpenTruncFile(z::FileSystem* fs, const std::string& name,
                                               bool sync) {
  int oflags = O_RDWR | O_CREAT | O_TRUNC;
  if (sync) oflags |= O_DSYNC;
  VALLOW_ASSIGN_OR_RETURN(z::FileSystem::Opened f,
                          z::FileSystem::Or(fs)->OpenFile(name, oflags, 0600));
  // Only the file is moved out; the rest of Opened is dropped.
  return std::move(f.file);
}

}  // namespace vallow::y
