// KeyRegistry: the data keys that encipher tables and log files, kept in the
// file "KEYREGISTRY" of the database directory, each enciphered under the
// user's master key.
//
// File layout (all integers big-endian):
//   [IV: 16][sanity text: 12, AES-CTR under the master key and IV]
//   then records: [len: 4][crc32c(payload): 4][payload: a marshalled DataKey]
// A record's DataKey.data is enciphered under the master key and the
// record's own 16-byte iv; without a master key everything is plain. The
// deciphered sanity text must equal the built-in one, which proves that the
// master key is the one the file was written with.
//
// Data keys are made by LatestDataKey() when the newest one is older than
// the rotation duration; each new key is appended to the file as one record.
// WriteKeyRegistry() rewrites the whole file (creation, master-key rotation)
// through "REWRITE-KEYREGISTRY" and a rename, so a crash leaves the old or
// the new file, never a partial one.
//
// Key bytes are never logged, printed or put into an error text.
//
// Thread safety: LatestDataKey(), DataKey() and the accessors are safe from
// any thread (an internal read-write lock; rotation holds the write lock
// across the file append, so one rotation makes one key). Close() must not
// race with other calls. Returned keys are immutable and shared: they stay
// valid after the registry is gone.
#ifndef VALLOW_KEY_REGISTRY_H_
#define VALLOW_KEY_REGISTRY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "pb/vallowpb4.pb.h"
#include "y/file.h"

namespace vallow {

struct Options;

inline constexpr std::string_view KeyRegistryFileName = "KEYREGISTRY";
inline constexpr std::string_view KeyRegistryRewriteFileName = "REWRITE-KEYREGISTRY";

// "Encryption key's length should beeither 16, 24, or 32 bytes"
extern const Status ErrInvalidEncryptionKey;
// "Encryption key mismatch": the master key did not write this registry.
extern const Status ErrEncryptionKeyMismatch;
// "Invalid datakey id"
extern const Status ErrInvalidDataKeyID;

struct KeyRegistryOptions {
  std::string Dir;            // directory of the registry file
  bool ReadOnly = false;      // never write or create the file
  std::string EncryptionKey;  // master key, 16, 24 or 32 bytes; empty = no encryption
  // Age after which LatestDataKey() makes a new data key.
  std::chrono::nanoseconds EncryptionKeyRotationDuration = std::chrono::hours(24 * 10);
  bool InMemory = false;  // no file at all
  // The current Unix time in seconds; the system clock when empty. Tests
  // inject a clock here instead of waiting.
  std::function<int64_t()> Now;
  // The registry file goes through it; null is the process's POSIX file
  // system. Not owned: it must outlive the registry.
  z::FileSystem* FS = nullptr;
};

// The registry options of a database's options: Dir, ReadOnly,
// EncryptionKey, EncryptionKeyRotationDuration and InMemory.
KeyRegistryOptions KeyRegistryOptionsFrom(const Options& opt);

class KeyRegistry {
 public:
  using DataKeyPtr = std::shared_ptr<const vallowpb4::DataKey>;

  // An empty registry for `opt`, with no file. OpenKeyRegistry() is the way
  // to get one backed by the file.
  explicit KeyRegistry(KeyRegistryOptions opt);
  ~KeyRegistry();
  KeyRegistry(const KeyRegistry&) = delete;
  KeyRegistry& operator=(const KeyRegistry&) = delete;

  // The data key for a new table or log file: null (and ok) without a master
  // key. Makes, persists and returns a new key when the newest is at least
  // the rotation duration old (or there is none). A failed rotation leaves
  // the registry unchanged.
  Result<DataKeyPtr> LatestDataKey() EXCLUDES(mu_);

  // The data key with id `id` (data in plain form); null for id 0; an
  // unknown id fails with "Invalid datakey id" wrapped as
  // "Error for the KEY ID %d".
  Result<DataKeyPtr> DataKey(uint64_t id) const EXCLUDES(mu_);

  // Closes the registry file; nothing for a read-only or in-memory registry.
  Status Close() EXCLUDES(mu_);

  // Every data key, in id order.
  std::vector<DataKeyPtr> DataKeys() const EXCLUDES(mu_);
  // The highest key id in use (0: none).
  uint64_t NextKeyID() const EXCLUDES(mu_);
  // Creation time (Unix seconds) of the newest key (0: none).
  int64_t LastCreated() const EXCLUDES(mu_);
  const KeyRegistryOptions& options() const { return opt_; }

  // Reads registry bytes `contents` into this (empty) registry, checking the
  // sanity text against the master key and every record's checksum.
  Status readKeyRegistry(std::string_view contents) EXCLUDES(mu_);

 private:
  friend Result<std::unique_ptr<KeyRegistry>> OpenKeyRegistry(KeyRegistryOptions opt);

  int64_t Now() const;
  // Adds a key read from the file or just made.
  void AddLocked(DataKeyPtr dk) REQUIRES(mu_);
  // The newest key when it is younger than the rotation duration, else null.
  DataKeyPtr FreshLatestLocked() const REQUIRES_SHARED(mu_);

  mutable SharedMutex mu_;
  std::map<uint64_t, DataKeyPtr> dataKeys_ GUARDED_BY(mu_);
  int64_t lastCreated_ GUARDED_BY(mu_) = 0;
  uint64_t nextKeyID_ GUARDED_BY(mu_) = 0;
  // Open for appending; null when read-only or in memory.
  std::unique_ptr<z::File> fp_ GUARDED_BY(mu_);
  uint64_t fileSize_ GUARDED_BY(mu_) = 0;  // bytes of fp_ (append position)
  const KeyRegistryOptions opt_;
};

// Opens Dir/"KEYREGISTRY", creating it (unless read-only) when it does not
// exist. Fails for a master key of a bad length, a wrong master key
// ("Encryption key mismatch") and a damaged file.
Result<std::unique_ptr<KeyRegistry>> OpenKeyRegistry(KeyRegistryOptions opt);
// The same with the registry options of database options `opt`.
Result<std::unique_ptr<KeyRegistry>> OpenKeyRegistry(const Options& opt);

// Writes every data key of `reg` into a new registry file enciphered under
// `opt.EncryptionKey` and atomically replaces Dir/"KEYREGISTRY" with it.
Status WriteKeyRegistry(const KeyRegistry& reg, const KeyRegistryOptions& opt);

}  // namespace vallow

#endif  // VALLOW_KEY_REGISTRY_H_
