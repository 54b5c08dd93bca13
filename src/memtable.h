// memTable: the in-memory head of the LSM tree. A skiplist plus, unless the
// database runs in memory, its write-ahead log "%05d.mem" in Dir: every entry
// goes to the log before the skiplist. At open the logs left by an earlier
// run are replayed into fresh skiplists (openMemTables); a torn or corrupt
// log tail is cut off (read-write) or refused (read-only).
//
// Ownership and life: a memTable is made with one reference, held by its
// creator. IncrRef/DecrRef count references on the skiplist; the release
// that reaches zero deletes the log file (only in a writable database: a
// read-only one just closes it), frees the arena and deletes the memTable
// itself. No pointer to it may be used after the caller's last DecrRef.
//
// Thread safety: Put, SyncWAL and UpdateSkipList are called by one task at a
// time (the database's writer, or replay during open), so the log's write
// offset, the splice and maxVersion need no lock. Readers reach the skiplist lock-free
// after taking a reference; isFull may be read by the writer only. IncrRef and DecrRef are safe
// from any thread.
#ifndef VALLOW_MEMTABLE_H_
#define VALLOW_MEMTABLE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "key_registry.h"
#include "log_file.h"
#include "options.h"
#include "skl/skiplist.h"
#include "y/value.h"

namespace vallow {

// "Log truncate required to run DB. This might result in data loss": a
// read-only open met a log with bytes beyond its valid end.
extern const Status ErrTruncateNeeded;

class MemTable {
 public:
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  // Appends the entry to the log (when there is one) and, unless it is an
  // end-of-transaction marker (bitFinTxn), inserts it into the skiplist.
  // REQUIRES: !isFull() was checked for the request this entry belongs to;
  //           key is an internal key.
  Status Put(std::string_view key, const y::ValueStruct& value);

  // Put of entries[0, n) in that order: all go to the log first, then the
  // skiplist takes them together (Skiplist::PutBatch), which is much faster
  // for a sorted run than one Put each. When the log refuses entry k, entries
  // before k are in both log and skiplist and the error is returned.
  // REQUIRES: as Put, for every entry.
  Status PutBatch(const skl::Skiplist::KeyValue* entries, size_t n);

  // msync of the log's whole mapping; nothing in memory mode.
  Status SyncWAL();

  // True when the skiplist's arena or the log has reached MemTableSize.
  bool isFull() const;

  // Replays the log into the skiplist and truncates the log to its valid
  // end. In read-only mode a log with bytes beyond its valid end fails with
  // ErrTruncateNeeded instead. Nothing without a log.
  Status UpdateSkipList();

  void IncrRef() { sl_->IncrRef(); }
  // REQUIRES: the caller holds the reference it releases; `this` may be
  // gone when it returns.
  void DecrRef() { sl_->DecrRef(); }

  // Removes the log's name now, while readers may still hold this memtable:
  // a drop's entries must not come back from the log after a crash. The
  // mapping stays (a concurrent SyncWAL is harmless) until the last release,
  // which then only closes it. Durable at the directory's next sync.
  // Nothing in memory mode or when the log is to be kept. REQUIRES: the
  // caller holds a reference; nothing writes to this memtable any more.
  Status RemoveLog();

  // The skiplist; lives as long as the memtable.
  skl::Skiplist* sl() const { return sl_; }
  // The write-ahead log; null in memory mode. Owned by the memtable.
  LogFile* wal() const { return wal_.get(); }
  // The highest version put (or replayed). Writer only, or once the
  // memtable is no longer written to.
  uint64_t maxVersion() const { return maxVersion_; }
  const Options& opt() const { return opt_; }

 private:
  friend Status openMemTable(const Options& opt, KeyRegistry* registry, uint32_t fid, int flags,
                             MemTable** out, bool* created);
  friend void ReleaseKeepingLog(MemTable* mt);
  MemTable(skl::Skiplist* list, Options opt);
  ~MemTable() = default;
  // Run once by the skiplist's last release: closes or deletes the log, then
  // deletes this memtable.
  void OnLastRelease();

  skl::Skiplist* const sl_;
  std::unique_ptr<LogFile> wal_;  // null in memory mode
  uint64_t maxVersion_ = 0;
  const Options opt_;
  // The writer's finger into sl_: a request's entries arrive in key order,
  // so each insertion starts next to the one before.
  skl::Skiplist::Splice splice_;
  bool keepLog_ = false;  // close the log instead of deleting it
};

// Drops the caller's reference on `mt` without deleting its log when it is
// the last: the log may hold the only copy of acknowledged writes (a failed
// open, or a close whose flush did not succeed).
void ReleaseKeepingLog(MemTable* mt);

// Arena bytes of a memtable's skiplist: MemTableSize + maxBatchSize +
// maxBatchCount x the largest node.
int64_t arenaSize(const Options& opt);

// Dir joined with "%05d.mem" of `fid`.
std::string mtFilePath(const std::string& dir, uint32_t fid);

// Opens or creates memtable `fid` with the open(2) flags `flags` and a log
// of 2 x MemTableSize bytes; an existing log is replayed (UpdateSkipList).
// Unless there was an error, *out holds the memtable with one reference and
// *created (when not null) tells whether its log is new and empty (also in
// memory mode) rather than replayed. On error the log file is left on disk
// untouched by the release. Files go through opt.FS.
Status openMemTable(const Options& opt, KeyRegistry* registry, uint32_t fid, int flags,
                    MemTable** out, bool* created = nullptr);

// Makes the next active memtable, creating file *nextMemFid, syncing Dir so
// that the new log's name is durable before it takes writes, and advances
// *nextMemFid. A file that already exists fails with "File %s already exists".
Status newMemTable(const Options& opt, KeyRegistry* registry, uint32_t* nextMemFid, MemTable** out);

// Replays every "*.mem" log of Dir, oldest (lowest number) first: memtables
// with at least one entry are appended to *imm, empty ones released (which
// deletes their file in a writable database). Sets *nextMemFid to the highest
// number found plus one (1 when there is none). Nothing in memory mode.
// On error, memtables already appended stay in *imm for the caller to release.
Status openMemTables(const Options& opt, KeyRegistry* registry, std::vector<MemTable*>* imm,
                     uint32_t* nextMemFid);

}  // namespace vallow

#endif  // VALLOW_MEMTABLE_H_
