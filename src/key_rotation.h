// RotateKeyRegistry: replaces the master key of a database directory's key
// registry. The data keys, and so every table and log file, stay as they
// are; only the registry file is rewritten.
//
// Thread safety: takes the directory's exclusive lock, so it refuses to run
// beside a database process (or another rotation) on the same directory.
#ifndef VALLOW_KEY_ROTATION_H_
#define VALLOW_KEY_ROTATION_H_

#include <string>

#include "base/status.h"
#include "z/file_system.h"

namespace vallow {

// Re-enciphers the key registry of directory `dir` from master key `oldKey`
// to `newKey` (either may be empty: no encipherment). Holds the directory's
// exclusive lock throughout, so that no database process appends a data key
// to the file being replaced. The registry is read and checked under the
// old key before anything is written, then replaced in one rename: after
// any failure or crash the directory holds the old registry or the new one.
// A directory without a registry gets one without data keys. `fs` null: the
// default file system. Errors: the lock is held elsewhere; those of the
// registry ("Encryption key mismatch", a key of a bad length, a damaged
// record) and of the rewrite.
Status RotateKeyRegistry(const std::string& dir, const std::string& oldKey,
                         const std::string& newKey, z::FileSystem* fs = nullptr);

}  // namespace vallow

#endif  // VALLOW_KEY_ROTATION_H_
