#include "key_rotation.h"

#include <chrono>
#include <memory>

#include "base/error.h"
#include "key_registry.h"

namespace vallow {

Status RotateKeyRegistry(const std::string& dir, const std::string& oldKey,
                         const std::string& newKey, z::FileSystem* fs) {
  fs = z::FileSystem::Or(fs);
  // A running database keeps the registry open and appends new data keys to
  // it; a rename under it would lose them (and the data they encipher).
  Result<std::unique_ptr<z::FileLock>> lock = fs->LockFile(dir, /*shared=*/false);
  if (!lock.ok()) {
    if (lock.status().code() == Code::kFailedPrecondition) {
      return Wrapf(lock.status(),
                   "Cannot acquire directory lock on {:?}.  Another process is using this "
                   "Vallow database.",
                   dir);
    }
    return Wrapf(lock.status(), "cannot open directory {:?}", dir);
  }

  KeyRegistryOptions opt;
  opt.Dir = dir;
  opt.ReadOnly = true;
  opt.EncryptionKey = oldKey;
  opt.EncryptionKeyRotationDuration = std::chrono::hours(24 * 10);
  opt.InMemory = false;
  opt.FS = fs;
  Result<std::unique_ptr<KeyRegistry>> reg = OpenKeyRegistry(opt);
  if (!reg.ok()) return reg.status();

  opt.EncryptionKey = newKey;
  Status s = WriteKeyRegistry(**reg, opt);
  Status unlocked = (*lock)->Unlock();
  return s.ok() ? unlocked : s;
}

}  // namespace vallow
