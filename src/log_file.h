// logFile: an append-only log of entry records in a memory-mapped file. It
// is the write-ahead log of a memtable ("%05d.mem") and the value-log file
// ("%06d.vlog"); both share this format:
//
//   file header (vlogHeaderSize = 20 bytes, at offset 0):
//     [data key id: 8, big-endian; 0 = not encrypted][base IV: 12 random bytes]
//   records, from offset 20, back to back:
//     [header: 5..22][key: klen][value: vlen][crc32c: 4, big-endian]
//   record header: [meta: 1][user meta: 1][klen: uvarint32][vlen: uvarint32]
//                  [expires at: uvarint64]
//
// The CRC covers header, key and value exactly as stored. With a data key,
// key and value are stored enciphered (AES-CTR) under an IV made of the base
// IV and the record's offset (big-endian 32-bit), so any record deciphers on
// its own. After each record the writer clears the next maxHeaderSize bytes,
// so a reader meets a zero header right after the last record.
//
// Reading stops quietly at the first record that is incomplete, fails its
// checksum or is otherwise implausible (a torn or corrupt tail), and
// iterate() reports the offset up to which the file is valid.
//
// Ownership: a logFile owns its mapping and descriptor (an MmapFile). The
// key registry it is given must outlive it.
//
// Thread safety: one writer appends at a time (writeEntry, set_writeAt) with
// no lock. Readers that may race with growth or truncation (the value log)
// hold lock() for reading while they look at the mapping, and pin it
// (z::MmapFile::Pin) to keep using its bytes after they let go of the lock;
// growth, truncation and close take it for writing. iterate() at open runs
// before any writer starts. size() is atomic so readers may check bounds
// against it while the writer advances it.
#ifndef VALLOW_LOG_FILE_H_
#define VALLOW_LOG_FILE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "entry.h"
#include "key_registry.h"
#include "value_pointer.h"
#include "z/mmap_file.h"

namespace vallow {

// Size of the file header: data key id (8) and base IV (12).
inline constexpr uint32_t vlogHeaderSize = 20;
// Largest record header: 1 + 1 + 5 + 5 + 10.
inline constexpr uint32_t maxHeaderSize = 22;
// A key longer than this in a record header marks the record as invalid.
inline constexpr uint32_t kMaxRecordKeySize = 65536;

// "Do truncate": the record at this offset is incomplete or corrupt; the
// valid data of the file ends before it.
extern const Status errTruncate;

// The header of one record.
struct Header {
  uint32_t klen = 0;
  uint32_t vlen = 0;
  uint64_t expiresAt = 0;
  uint8_t meta = 0;
  uint8_t userMeta = 0;

  // Writes the header to `out` (room for maxHeaderSize bytes); returns its
  // length.
  int Encode(char* out) const;
  // Reads a header from the front of `buf`. Returns its length, or 0 when
  // `buf` ends inside it or a length does not fit in 32 bits.
  int Decode(std::string_view buf);
};

class LogFile {
 public:
  // The callback of iterate(): one delivered entry and where it lies.
  using LogEntryFn = std::function<Status(const Entry&, const ValuePointer&)>;

  // A log file number `fid` whose data keys come from `registry` (may be
  // null: no encryption). `sync_writes` is the database's SyncWrites. The
  // file is opened, synced and removed through `fs` (null: the default),
  // which must outlive it.
  LogFile(uint32_t fid, KeyRegistry* registry, bool sync_writes, z::FileSystem* fs = nullptr);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens and maps `path` with the open(2) flags `flags`; an empty or new
  // file is sized to `fsize` bytes and gets its header. Reads the header of
  // an existing file and looks up its data key. Returns whether the file is
  // new (it got its header; the caller has nothing to replay).
  // REQUIRES: writeAt is vlogHeaderSize (the constructor's value) for a new file.
  Result<bool> open(const std::string& path, int flags, int64_t fsize);

  // Writes the header of a new file: the registry's latest data key id and a
  // fresh random base IV.
  Status bootstrap();

  // Appends the record of `e`, as it will lie at `offset`, to `*buf`;
  // returns its length (header + key + value + 4). Fails only when
  // enciphering fails.
  Result<uint32_t> encodeEntry(std::string* buf, const Entry& e, uint32_t offset) const;
  // The same for a record given by its parts (borrowed bytes).
  Result<uint32_t> encodeRecord(std::string* buf, const Header& h, std::string_view key,
                                std::string_view value, uint32_t offset) const;

  // Room for a record's header and CRC, the only bytes of an unencrypted
  // record that a gathered write does not borrow.
  static constexpr size_t kFrameSize = maxHeaderSize + 4;
  // The record of `h` with `key` and `value` as pieces for one gathered
  // write (File::WriteAtV): its header and CRC are encoded into `frame`
  // (kFrameSize bytes, which must outlive the write) and four pieces are
  // appended to *pieces: header, key, value, CRC (key and value borrowed).
  // Returns the record's length; the bytes are those of encodeRecord.
  // REQUIRES: !encryptionEnabled() (enciphered bytes need a buffer of their
  // own; encode those with encodeRecord).
  uint32_t frameRecord(const Header& h, std::string_view key, std::string_view value, char* frame,
                       std::vector<std::string_view>* pieces) const;

  // Encodes `e` at writeAt through `*buf` (reset first), copies the record
  // into the mapping, advances writeAt and clears the zero tail.
  // Errors: a record that does not fit the mapping is refused, nothing
  // written.
  Status writeEntry(std::string* buf, const Entry& e);
  // The same for a record given by its parts, encoded straight into the
  // mapping (no Entry, no staging buffer): the bytes are those writeEntry
  // writes for an Entry with these fields.
  Status writeRecord(std::string_view key, std::string_view value, uint64_t expiresAt, uint8_t meta,
                     uint8_t userMeta);

  // Reads one record at `offset` into *e and its length into *len. Returns
  // ok; ErrEOF at the clean end of the data (no byte left);
  // errTruncate for an incomplete, implausible or corrupt record; or an
  // error of deciphering.
  Status readEntry(uint32_t offset, Entry* e, uint32_t* len) const;

  // Reads records from `offset` (vlogHeaderSize when 0) and calls `fn` for
  // each valid one. Entries of a transaction (bitTxn) are delivered only
  // when their end marker (bitFinTxn, never delivered) follows with the same
  // commit timestamp. Returns the offset just after the last record that is
  // outside any transaction or closes one. An error of `fn` ends the
  // iteration with "Iteration function. Path=<path>. Error=<err>".
  Result<uint32_t> iterate(bool readOnly, uint32_t offset, const LogEntryFn& fn) const;

  // Whether the data after `end`, the valid end iterate() returned, may be
  // cut off as a torn tail: ok then; an error when the record at `end` is
  // damaged but a sound record follows the span its header claims (damage
  // in the middle, where cutting would lose valid records).
  Status checkValidEnd(uint32_t end) const;

  // Copies the bytes from `end` up to the last non-zero byte of the file
  // (the rest is preallocated zeros) into a new file beside it,
  // "<path>.corrupt" (or "<path>.corrupt.N", the first name not taken: an
  // earlier copy is never overwritten), synced with its directory entry.
  // Called before a truncation cuts off damaged data followed by sound
  // records, so that nothing is destroyed. Returns the new file's path.
  Result<std::string> saveCutTail(uint32_t end) const;

  // Sets the file's length to `end` and re-maps it; nothing when it already
  // has that length. Errors: a file opened read-only is refused.
  Status Truncate(int64_t end);

  // Finishes a file that gets no more records: syncs it when SyncWrites is
  // set, then, under `lock`, cuts it to `offset`. Without SyncWrites the
  // cut does not sync either: the records stay in the page cache until the
  // owner's next sync (the value log syncs finished files with the newest
  // one), so that finishing a file does not make its writer wait for the
  // disk to take all of it.
  Status doneWriting(uint32_t offset);

  // The 16-byte IV of the record at `offset`: base IV, then offset big-endian.
  std::string generateIV(uint32_t offset) const;
  // Deciphers (or enciphers) one record's key and value bytes.
  Result<std::string> decryptKV(std::string_view buf, uint32_t offset) const;
  // The data key's id; 0 when the file is not encrypted.
  uint64_t keyID() const { return dataKey_ ? dataKey_->key_id() : 0; }
  bool encryptionEnabled() const { return dataKey_ != nullptr; }
  // Clears the maxHeaderSize bytes at writeAt (as many as the mapping has).
  void zeroNextEntry();
  // Gives back the resident pages of the mapping behind writeAt (see
  // dropFrom_).
  void dropWrittenPages();

  // Those of the MmapFile.
  Status Sync() { return mf_.Sync(); }
  Status Close(int64_t size) { return mf_.Close(size); }
  Status Delete() { return mf_.Delete(); }
  Result<std::string_view> Bytes(size_t off, size_t n) const { return mf_.Bytes(off, n); }
  std::string_view Slice(size_t offset) const { return mf_.Slice(offset); }
  Result<z::MmapFile::Allocation> AllocateSlice(uint32_t n, size_t offset) {
    return mf_.AllocateSlice(n, offset);
  }
  z::MmapReader NewReader(size_t offset) const { return mf_.NewReader(offset); }
  z::MmapFile& mmap() { return mf_; }
  const z::MmapFile& mmap() const { return mf_; }

  // The file's path; set by open() (or before it, by whoever lists files).
  const std::string& path() const { return path_; }
  void set_path(std::string path) { path_ = std::move(path); }
  // See "Thread safety" above.
  SharedMutex& lock() const RETURN_CAPABILITY(lock_) { return lock_; }
  uint32_t fid() const { return fid_; }
  // The file's current length. Relaxed loads and stores suffice: it is only
  // a bound, and the bytes it covers are published by lock() (or by the
  // single writer's own order); callers that need more pass their order.
  uint32_t size(std::memory_order order = std::memory_order_relaxed) const {
    return size_.load(order);
  }
  void set_size(uint32_t n, std::memory_order order = std::memory_order_relaxed) {
    size_.store(n, order);
  }
  // The 12-byte base IV of the file header.
  const std::string& baseIV() const { return baseIV_; }
  // Where the next record goes. Writer only.
  uint32_t writeAt() const { return writeAt_; }
  void set_writeAt(uint32_t at) { writeAt_ = at; }

 private:
  // Truncate(), syncing the mapping first when `sync`.
  Status setLength(int64_t end, bool sync);

  std::string path_;
  mutable SharedMutex lock_;
  const uint32_t fid_;
  std::atomic<uint32_t> size_{0};
  KeyRegistry::DataKeyPtr dataKey_;  // null when not encrypted
  std::string baseIV_;               // 12 bytes
  KeyRegistry* const registry_;
  uint32_t writeAt_ = vlogHeaderSize;
  // writeEntry gives back the mapped pages below writeAt_ in steps of
  // kDropBehindBytes; the pages from dropFrom_ on may still be resident.
  static constexpr uint32_t kDropBehindBytes = 4 << 20;
  uint32_t dropFrom_ = 0;
  z::MmapFile mf_;
  z::FileSystem* const fs_;
  const bool syncWrites_;
  bool writable_ = false;
};

}  // namespace vallow

#endif  // VALLOW_LOG_FILE_H_
