// File-open helpers over a z::FileSystem, and the text form of an
// operating-system error.
//
// All functions are safe from any thread; they share no state.
#ifndef VALLOW_Y_FILE_H_
#define VALLOW_Y_FILE_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "z/file_system.h"

namespace vallow::y {

// Flags of OpenExistingFile, combined by OR.
inline constexpr int kSync = 1;      // data-synchronous writes (O_DSYNC)
inline constexpr int kReadOnly = 2;  // open read-only

// Opens an existing file through `fs` (null: the default) read-write
// (read-only with kReadOnly; O_DSYNC with kSync).
Result<std::unique_ptr<z::File>> OpenExistingFile(z::FileSystem* fs, const std::string& name,
                                                  int flags);
// Creates or truncates `name` through `fs` (null: the default) for reading
// and writing, mode 0600; O_DSYNC when `sync`.
Result<std::unique_ptr<z::File>> OpenTruncFile(z::FileSystem* fs, const std::string& name,
                                               bool sync);

}  // namespace vallow::y

#endif  // VALLOW_Y_FILE_H_
