// Item: one version of a key, as a transaction's Get or an iterator hands
// it out.
//
// It carries the user key, the version, the meta and user-meta bytes, the
// expiry and the stored value bytes: the value itself, or a value pointer
// into the value log (bitValuePointer). A value-log value is read lazily by
// Value/ValueCopy, or fetched ahead by a task of the iterator that made the
// item (then `val_` holds a private copy once the fetch is done).
//
// Ownership: an Item owns copies of its key and stored bytes. Items of an
// iterator are owned and recycled by it: such an item stays valid only
// until the iterator's next Next, Seek or Close; copy what you keep
// (KeyCopy, ValueCopy). Items of Get are owned by the caller. An item keeps
// a pointer to its database for value-log reads: the database object must
// outlive the item (after Close, reads of value-log values fail).
//
// Thread safety: the const calls may come from several threads at once;
// they wait for a running background fetch first.
#ifndef VALLOW_ITEM_H_
#define VALLOW_ITEM_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"
#include "value_log.h"

namespace vallow {

class DB;
class Iterator;
class ValueFetcher;
class Txn;

class Item {
 public:
  Item() = default;
  Item(Item&&) = default;
  Item& operator=(Item&&) = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // The user key; valid while the item is.
  std::string_view Key() const { return key_; }
  // The key copied into *dst (its storage reused when large enough).
  void KeyCopy(std::string* dst) const { dst->assign(key_); }
  std::string KeyCopy() const { return key_; }
  int64_t KeySize() const { return static_cast<int64_t>(key_.size()); }
  uint64_t Version() const { return version_; }
  uint8_t UserMeta() const { return userMeta_; }
  // Expiry in Unix seconds; 0 is never.
  uint64_t ExpiresAt() const { return expiresAt_; }
  // True when this version is a tombstone or has expired.
  bool IsDeletedOrExpired() const;
  // True when the writer allowed older versions of the key to be dropped.
  bool DiscardEarlierVersions() const;

  // Calls `fn` with the value, valid only during the call (it may alias a
  // value-log mapping, pinned until fn returns). Nothing is called for an
  // item without a value. Errors: the value-log read's (a missing file, a
  // damaged record), or fn's.
  Status Value(const std::function<Status(std::string_view)>& fn) const;
  // The value copied into *dst (its storage reused). Errors: as Value.
  Status ValueCopy(std::string* dst) const;
  Result<std::string> ValueCopy() const;

  // 0 without a value; the inline value's length; for a value-log value an
  // estimate from the record length: Len - (key length + 8) - 6 - 4.
  int64_t ValueSize() const;
  // 0 without a value; key length + stored length for an inline value; the
  // record length for a value-log value.
  int64_t EstimatedSize() const;

  // "key=<quoted key>, version=<n>, meta=<hex>".
  std::string ToString() const;

  // The meta bits as stored (engine use).
  uint8_t meta() const { return meta_; }
  // The stored bytes: the value or the encoded value pointer (engine use).
  std::string_view vptr() const { return vptr_; }

 private:
  friend class Iterator;
  friend class ValueFetcher;
  friend class Txn;

  bool hasValue() const { return meta_ != 0 || !vptr_.empty(); }
  bool inValueLog() const;
  // Waits for a background fetch of this item, if one was started.
  void waitFetch() const;
  // The value bytes into *out. An inline value aliases vptr_; a value-log
  // value lies in *rr, which pins it; one that garbage collection moved
  // (and whose file it deleted) since the item was made is read where the
  // tree now points for the same version. Errors: the value log's read
  // error, logged with a dump of the key's versions.
  Status yieldItemValue(std::string_view* out, ValueLog::ReadResult* rr) const;
  // The background fetch: yieldItemValue into val_ and err_.
  void prefetchValue();
  // Logs every stored version of the key, for a read that failed.
  void dumpVersions() const;

  std::string key_;
  std::string vptr_;  // the value, or an encoded value pointer
  std::string val_;   // the fetched value, once prefetched_
  Status err_;        // the background fetch's error, once prefetched_
  uint64_t version_ = 0;
  uint64_t expiresAt_ = 0;
  DB* db_ = nullptr;
  // The iterator's fetcher while a fetch may run; null for items of Get.
  ValueFetcher* fetcher_ = nullptr;
  // True from the start of a background fetch until it is done; read and
  // written under the fetcher's lock only.
  bool pending_ = false;
  // val_ and err_ are final (written by the fetch before pending_ cleared).
  bool prefetched_ = false;
  uint8_t meta_ = 0;
  uint8_t userMeta_ = 0;
};

}  // namespace vallow

#endif  // VALLOW_ITEM_H_
