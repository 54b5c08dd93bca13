// Meta bits of a version and the keys reserved under the "!vallow!" prefix.
#ifndef VALLOW_META_H_
#define VALLOW_META_H_

#include <cstdint>
#include <ctime>
#include <string_view>

namespace vallow {

// One byte, as stored in ValueStruct::Meta and in log-entry headers.
// Bits 0x10 and 0x20 carry no meaning and are written as 0.
inline constexpr uint8_t bitDelete = 0x01;                  // tombstone
inline constexpr uint8_t bitValuePointer = 0x02;            // Value is a value-log pointer
inline constexpr uint8_t bitDiscardEarlierVersions = 0x04;  // older versions may go
inline constexpr uint8_t bitMergeEntry = 0x08;              // written by the merge operator
inline constexpr uint8_t bitTxn = 0x40;                     // part of a transaction
inline constexpr uint8_t bitFinTxn = 0x80;                  // end-of-transaction marker

// No user key may begin with this prefix.
inline constexpr std::string_view vallowPrefix = "!vallow!";
// End-of-transaction marker key; its value is the commit timestamp in decimal.
inline constexpr std::string_view txnKey = "!vallow!txn";
// Banned namespaces: bannedNsKey + 8-byte big-endian namespace, version 1.
inline constexpr std::string_view bannedNsKey = "!vallow!banned";
// Written after every DropAll, DropPrefix and full bulk load, at a version
// above every version before it, with an empty value: its newest version
// tells an incremental backup that data below it may have gone without a
// tombstone (which a backup of changes cannot carry), and it keeps the
// versions of later writes above the dropped ones across a reopen.
inline constexpr std::string_view dropKey = "!vallow!drop";

// A version is gone when it is a tombstone or its expiry has come
// (`now` in Unix seconds).
inline bool isDeletedOrExpired(uint8_t meta, uint64_t expires_at, uint64_t now) {
  if (meta & bitDelete) return true;
  return expires_at != 0 && now >= expires_at;
}
inline bool isDeletedOrExpired(uint8_t meta, uint64_t expires_at) {
  return isDeletedOrExpired(meta, expires_at, static_cast<uint64_t>(std::time(nullptr)));
}

}  // namespace vallow

#endif  // VALLOW_META_H_
