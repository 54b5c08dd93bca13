// Entry: one write as callers submit it and as log files store it.
//
// `Key` is the user key when submitted and the internal key (user key plus
// 8-byte version, see y/key.h) once a commit has stamped it. An Entry owns
// its bytes. The lower-case fields are the engine's own: set by commits and
// by log-file readers, not by callers.
//
// Thread safety: a plain value; no internal locking.
#ifndef VALLOW_ENTRY_H_
#define VALLOW_ENTRY_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vallow {

struct Entry {
  std::string Key;
  std::string Value;
  uint64_t ExpiresAt = 0;  // Unix seconds; 0 never expires
  uint64_t version = 0;    // commit timestamp; 0 until stamped
  uint32_t offset = 0;     // offset of the record in its log file, when read back
  uint8_t UserMeta = 0;
  uint8_t meta = 0;          // meta bits (meta.h)
  int hlen = 0;              // length of the record header, when read back
  int64_t valThreshold = 0;  // value threshold fixed for this entry; 0 = not yet

  // Sets UserMeta.
  Entry& WithMeta(uint8_t b) {
    UserMeta = b;
    return *this;
  }
  // Sets meta to exactly bitDiscardEarlierVersions (other bits cleared).
  Entry& WithDiscard();
  // Sets ExpiresAt to now + d, in whole Unix seconds.
  Entry& WithTTL(std::chrono::nanoseconds d);

  // Fixes valThreshold to `threshold` when it is 0, then returns the size
  // the entry takes in a batch: key + 2 + the value when it stays inline
  // (shorter than valThreshold), else a 12-byte value pointer.
  int64_t estimateSizeAndSetThreshold(int64_t threshold);
  // Fixes valThreshold the same way; true when the value is shorter than it
  // (it stays in the LSM tree instead of going to the value log).
  bool skipVlogAndSetThreshold(int64_t threshold);
  // True when the key is empty.
  bool isZero() const { return Key.empty(); }
};

// An entry holding copies of `key` (with room for an 8-byte version) and
// `value`, everything else zero.
Entry NewEntry(std::string_view key, std::string_view value);

}  // namespace vallow

#endif  // VALLOW_ENTRY_H_
