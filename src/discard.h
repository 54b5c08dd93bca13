// discardStats: per value-log file, the number of bytes known to be garbage,
// kept in the memory-mapped file "DISCARD" of the value directory so that
// garbage collection can pick the file most worth rewriting.
//
// File format: a table of 16-byte slots. Slot s holds at 16*s the file id
// (uint64 big-endian) and at 16*s+8 its discardable bytes (uint64
// big-endian). Slots [0, nextEmptySlot) are in use, sorted by file id, one
// per id; the slot at nextEmptySlot is all zero and marks the end (file ids
// start at 1). Slots are never removed: a count reset to 0 keeps its slot.
// The file starts at 1 MiB (65536 slots) and doubles whenever the end slot
// would fall outside it.
//
// Ownership: owns the mapping; Close() releases it without truncating.
//
// Thread safety: every method takes the record's own lock, so compaction
// tasks may update while garbage collection reads. Lock order: the value
// log's filesLock, then this lock; nothing here takes filesLock.
#ifndef VALLOW_DISCARD_H_
#define VALLOW_DISCARD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "options.h"
#include "z/mmap_file.h"

namespace vallow {

inline constexpr char kDiscardFileName[] = "DISCARD";
inline constexpr int64_t kDiscardFileSize = 1 << 20;  // initial length, 65536 slots
inline constexpr size_t kDiscardSlotSize = 16;

class DiscardStats {
 public:
  // Opens or creates "DISCARD" in `value_dir` and reads its slot table.
  // `info` (may be empty) receives the information-level log line, `warn`
  // (may be empty) the warning about a damaged file. The counts are advisory
  // (they only steer garbage collection), so a file whose length is not a
  // multiple of 16 bytes is rebuilt, not refused: the whole slots up to the
  // first empty one are kept, the rest of the file is zeroed. Errors:
  // "while opening file: DISCARD\n" around an open failure; a rebuild that
  // cannot size the file. The file goes through `fs` (null: the default),
  // which must outlive the record.
  static Result<std::unique_ptr<DiscardStats>> Open(
      const std::string& value_dir, std::function<void(const std::string&)> info = {},
      z::FileSystem* fs = nullptr, std::function<void(const std::string&)> warn = {});

  ~DiscardStats();
  DiscardStats(const DiscardStats&) = delete;
  DiscardStats& operator=(const DiscardStats&) = delete;

  // Changes file `fid`'s count and returns the result: `discard` > 0 adds,
  // `discard` < 0 resets to 0 (keeping the slot), 0 only reads. A file
  // without a slot gets one only for a positive `discard`. Errors: a new
  // slot needs a longer file and the file cannot grow (a full disk); the
  // counts stored so far stay as they were.
  // REQUIRES: fid > 0; not closed.
  Result<int64_t> Update(uint64_t fid, int64_t discard) EXCLUDES(mu_);

  // Calls f(fid, discard) for every slot in use, in ascending fid order.
  void Iterate(const std::function<void(uint64_t fid, uint64_t discard)>& f) EXCLUDES(mu_);

  // (fid, bytes) of the slot with the most discardable bytes; ties keep the
  // lower fid; (0, 0) when every count is 0.
  std::pair<uint64_t, int64_t> MaxDiscard() EXCLUDES(mu_);

  // Unmaps and closes the file, keeping its length. Idempotent.
  Status Close() EXCLUDES(mu_);

  int nextEmptySlot() EXCLUDES(mu_);

  // The record's lock, for callers that combine several reads of the file
  // with their own work. The calls above take it themselves, so none of them
  // may be made while holding it.
  void Lock() ACQUIRE(mu_) { mu_.lock(); }
  void Unlock() RELEASE(mu_) { mu_.unlock(); }

 private:
  explicit DiscardStats(z::MmapFile file) : file_(std::move(file)) {}

  size_t MaxSlot() const REQUIRES(mu_) { return file_.size() / kDiscardSlotSize; }
  uint64_t Get(size_t off) const REQUIRES(mu_);
  void Set(size_t off, uint64_t v) REQUIRES(mu_);
  void ZeroSlot(int slot) REQUIRES(mu_);
  // Sorts slots [0, nextEmptySlot) by file id.
  void SortLocked() REQUIRES(mu_);
  // Doubles the file until slot `end_slot` fits.
  Status GrowLocked(int end_slot) REQUIRES(mu_);

  mutable Mutex mu_;
  z::MmapFile file_ GUARDED_BY(mu_);
  int nextEmptySlot_ GUARDED_BY(mu_) = 0;
};

// Opens or creates the DISCARD file of opt.ValueDir (discardStats::Open),
// logging through the options' logger.
Result<std::unique_ptr<DiscardStats>> InitDiscardStats(const Options& opt);

}  // namespace vallow

#endif  // VALLOW_DISCARD_H_
