// Item: one version of a key as a transaction's Get returns it.
//
// It carries the user key, the version, the meta and user-meta bytes, the
// expiry and the stored value bytes: the value itself, or a value pointer
// into the value log (bitValuePointer) that Value/ValueCopy resolve.
//
// Ownership: an Item owns copies of its key and stored bytes. It keeps a
// pointer to its database for value-log reads: the database must stay open
// while the value of a value-pointer item is read.
//
// Thread safety: a plain value; concurrent const calls are safe.
#ifndef VALLOW_ITEM_H_
#define VALLOW_ITEM_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace vallow {

class DB;

class Item {
 public:
  Item() = default;

  // The user key.
  std::string_view Key() const { return key_; }
  uint64_t Version() const { return version_; }
  uint8_t UserMeta() const { return userMeta_; }
  uint64_t ExpiresAt() const { return expiresAt_; }
  // True when this version is a tombstone or has expired.
  bool IsDeletedOrExpired() const;

  // Calls `fn` with the value, valid only during the call (it may alias a
  // value-log mapping). Errors: the value-log read's, or fn's.
  Status Value(const std::function<Status(std::string_view)>& fn) const;
  // A copy of the value. Errors: the value-log read's.
  Result<std::string> ValueCopy() const;

  // The meta bits as stored (engine use).
  uint8_t meta() const { return meta_; }

 private:
  friend class Txn;

  std::string key_;
  std::string stored_;  // the value, or an encoded value pointer
  uint64_t version_ = 0;
  uint64_t expiresAt_ = 0;
  DB* db_ = nullptr;
  uint8_t meta_ = 0;
  uint8_t userMeta_ = 0;
};

}  // namespace vallow

#endif  // VALLOW_ITEM_H_
