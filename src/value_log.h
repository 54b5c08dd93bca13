// valueLog: the value-log files of a database ("%06d.vlog" in ValueDir).
//
// Values at or above the value threshold are appended, as log-file records,
// to the newest file, and the LSM tree keeps a 12-byte valuePointer (file
// id, record length, offset) in their place. Files rotate by size
// (ValueLogFileSize) or entry count (ValueLogMaxEntries); older files are
// only read. Every open of a writable database starts a fresh file. Records
// in value-log files never carry transaction bits, so any file can be read
// on its own.
//
// Ownership: the valueLog owns its logFiles and the discard statistics. A
// read result pins the mapping its value lies in (a reference count on the
// mapping, not a lock), so results may be held in any number, across further
// reads, and even past Close, dropAll or the deletion of their file, whose
// mapping (and, once deleted, disk space) is let go with the last result.
// The key registry and the threshold given to init() must outlive it.
//
// Thread safety: one thread writes (write(), the write pipeline); any number
// read (Read()). filesLock guards filesMap, maxFid and filesToBeDeleted;
// each logFile's own lock is held for reading only inside Read() (while it
// checks the pointer, verifies the record and pins the mapping) and for
// writing around growth, truncation, close and deletion. No lock is held
// when Read() returns. Lock order: filesLock, then a file's lock, then the
// discard statistics' lock; nothing that holds a file's lock waits for
// anything else. writableLogOffset is atomic because readers check pointers
// against it while the writer advances it.
#ifndef VALLOW_VALUE_LOG_H_
#define VALLOW_VALUE_LOG_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "base/status.h"
#include "discard.h"
#include "key_registry.h"
#include "log_file.h"
#include "options.h"
#include "request.h"
#include "value_pointer.h"
#include "value_threshold.h"
#include "z/closer.h"

namespace vallow {

namespace z {
class Closer;
}
class DB;

// "%06d.vlog" of `fid` in `dir`.
std::string vlogFilePath(const std::string& dir, uint32_t fid);

class ValueLog {
 public:
  // What Read() returns: the value bytes, owned. The record is copied out
  // of the file (into `plain_`, deciphered for an encrypted file), so
  // holding a result blocks nothing: the file may meanwhile grow, be closed
  // or be deleted. Destroying the result, or Release(), is the release
  // operation.
  class ReadResult {
   public:
    ReadResult() = default;
    ReadResult(ReadResult&& o) noexcept { *this = std::move(o); }
    // The value is re-pointed into the moved string: a short string keeps
    // its bytes inline, so the old view would point into `o`.
    ReadResult& operator=(ReadResult&& o) noexcept {
      if (this == &o) return *this;
      Release();
      const size_t at =
          o.value_.empty() ? 0 : static_cast<size_t>(o.value_.data() - o.plain_.data());
      const size_t n = o.value_.size();
      plain_ = std::move(o.plain_);
      value_ = n == 0 ? std::string_view() : std::string_view(plain_.data() + at, n);
      o.plain_.clear();
      o.value_ = {};
      return *this;
    }
    std::string_view value() const { return value_; }
    // Holds `v` itself (a value found inline): value() views the held copy.
    void SetOwned(std::string v) {
      Release();
      plain_ = std::move(v);
      value_ = plain_;
    }
    void Release() {
      value_ = {};
      plain_.clear();
    }

   private:
    friend class ValueLog;
    std::string plain_;       // the record (or the deciphered key and value)
    std::string_view value_;  // inside plain_
  };

  ValueLog() = default;
  // Closes the files if Close() was not called.
  ~ValueLog();
  ValueLog(const ValueLog&) = delete;
  ValueLog& operator=(const ValueLog&) = delete;

  // Copies the options; unless in memory, opens the discard statistics of
  // ValueDir. `registry` (may be null: no encryption) gives the data keys;
  // `threshold` (may be null: the option ValueThreshold) decides which
  // values are written and receives the lengths of written values.
  // Errors: those of the DISCARD file.
  Status init(const Options& opt, KeyRegistry* registry, VlogThreshold* threshold);

  // Opens the existing files; in a writable database replays the newest one,
  // truncates a torn tail and starts a new file. Nothing in memory.
  Status open();

  // Appends the values at or above the threshold of every request and fills
  // each request's Ptrs (one per entry; zero for an inline value). Checks
  // first that the requests fit under the 4 GiB offset limit; then nothing
  // is written when they do not.
  Status write(const std::vector<Request*>& reqs);

  // One value for writeValues: borrowed bytes, valid for the call.
  struct BulkValue {
    std::string_view key;  // internal key
    std::string_view value;
    uint64_t expiresAt = 0;
    uint8_t meta = 0;
    uint8_t userMeta = 0;
  };
  // Appends a record for every one of `values` (a bulk loader's values, all
  // of which go to the value log whatever their size) and sets (*ptrs)[i]
  // to where value i lies; nothing is copied but into the file. The checks,
  // rotation and sync of write() for one request; the threshold statistics
  // are the caller's. REQUIRES: ptrs->size() == values.size().
  Status writeValues(std::span<const BulkValue> values, std::vector<ValuePointer>* ptrs);

  // Reads the value `vp` points to into *out (see ReadResult). With
  // VerifyValueChecksum the record's CRC is checked first.
  // Errors: "file with ID: %d not found"; "Invalid value pointer offset: %d
  // greater than current offset: %d"; y::ErrEOF past the file's data;
  // "value corrupted for vp: ..." around y::ErrChecksumMismatch; "Invalid
  // read: ..." for a record shorter than its key and value. On error *out
  // holds nothing. *out is released first, so reusing a result frees what
  // it held.
  Status Read(const ValuePointer& vp, ReadResult* out);

  // Makes every value written so far durable, unless SyncWrites already
  // does after every write: syncs each file that may hold unsynced records,
  // the newest and those finished since the last sync alike.
  Status sync();

  // Starts the disk writing back what was appended to the newest file
  // since the last call, once that reaches `minBytes`, without waiting for
  // it, so that a later sync() has only the tail left and dirty pages do
  // not pile up: write() calls it after its records (without SyncWrites),
  // a bulk writer after its writes; rotation with 0 for the rest of the
  // file it finishes. The writeback task takes the range when there is
  // one (without SyncWrites). Not a durability point. Writer only.
  void startWriteback(uint64_t minBytes);

  // Closes every file, truncating the newest of a writable database to its
  // written end, then the discard statistics. Returns the first error.
  // Idempotent.
  Status Close();

  // Deletes every value-log file and starts again with a new file, whose id
  // follows the highest one used (ids are never reused, across a crash
  // either: a pointer taken before must not read a newer file); returns the
  // number of files deleted. The new file is made, and its name synced,
  // before any old file goes; the directory is synced after the removals.
  // A failed creation deletes nothing; a failed deletion is returned after
  // every other file has been tried, so writes go on either way.
  Result<int> dropAll();

  // Ids of open files not waiting for deletion, ascending.
  std::vector<uint32_t> sortedFids();
  // One record per live value-log file (those waiting for deletion left
  // out), by id: its path, its bytes of data (up to the write offset for the
  // newest file, whose mapping runs further) and the bytes its discard
  // statistics count as garbage.
  struct FileInfo {
    uint32_t fid = 0;
    std::string path;
    int64_t size = 0;
    int64_t discard = 0;
  };
  std::vector<FileInfo> fileInfos();

  // Adds a compaction's discardable bytes per file. Errors: the DISCARD file
  // could not grow for a new file's count (the other counts are recorded).
  Status updateDiscardStats(const std::map<uint32_t, int64_t>& stats);

  // Open database iterators: files emptied by garbage collection wait for
  // them. decrIteratorCount performs the deferred deletions when the count
  // drops to 0.
  void incrIteratorCount() { numActiveIterators.fetch_add(1, std::memory_order_relaxed); }
  Status decrIteratorCount();

  // Garbage collection (value_gc.cc). runGC: one attempt at collecting one
  // file whose discardable bytes reach `discardRatio` of its size, its live
  // values written again through `db`. Errors: ErrRejected while another
  // collection runs or after shutdown began; ErrNoRewrite when no file
  // qualifies; those of the rewrite (the file then stays as it was).
  Status runGC(double discardRatio, DB* db);
  // The shutdown task of garbage collection: at the stop signal of `closer`
  // it takes the admission token for good, waiting for a running collection.
  void waitOnGC(z::Closer* closer);

  DiscardStats* discard() { return discardStats_.get(); }
  uint32_t writableOffset() const { return writableLogOffset.load(std::memory_order_acquire); }

 private:
  // The file of `vp`, after checking the pointer against the newest file's
  // end. The caller takes the file's lock before it lets go of filesLock.
  Status getFileLocked(const ValuePointer& vp, std::shared_ptr<LogFile>* lf)
      REQUIRES_SHARED(filesLock);
  // The file being written (maxFid's); null when there is none.
  std::shared_ptr<LogFile> currentFile() EXCLUDES(filesLock);
  // Makes file maxFid + 1 and makes it the one written to.
  Result<std::shared_ptr<LogFile>> createVlogFile();
  // Deletes one file, makes the removal durable, then resets its discard
  // count. Nothing for null.
  Status deleteLogFile(const std::shared_ptr<LogFile>& lf);
  // The two halves of deleteLogFile, for a caller that removes several
  // files before one directory sync.
  Status removeLogFile(const std::shared_ptr<LogFile>& lf);
  Status forgetDiscard(uint32_t fid);
  // Lists ValueDir into filesMap.
  Status populateFilesMap();
  // Replays the newest file and cuts a torn tail.
  Status truncateNewestTail(const std::shared_ptr<LogFile>& lf);
  // Read-only: an error naming the file and offset when the newest file has
  // damage followed by sound records; ok for a torn or clean tail.
  Status checkNewestTail(const std::shared_ptr<LogFile>& lf);
  // Gives back the resident pages of `lf`'s mapping after its replay at
  // open. REQUIRES: nothing else uses the file yet.
  static void dropReplayedPages(LogFile* lf);
  // Writes pieces_ (the `bytes` of the records of one request) and a zero
  // tail at `start` of `lf`, the newest file, in one gathered write, and
  // publishes the new end. Writer only.
  Status appendLocked(LogFile* lf, uint32_t start, uint64_t bytes);
  // Finishes `lf` and starts a new file when the newest is full.
  Status rotateIfNeeded(std::shared_ptr<LogFile>* lf);
  int64_t threshold() const;
  // The file to collect, or null (every reason is logged).
  std::shared_ptr<LogFile> pickLog(double discardRatio);
  Status doRunGC(const std::shared_ptr<LogFile>& lf, DB* db);
  // Moves the live values of `f` and removes it.
  Status rewrite(const std::shared_ptr<LogFile>& f, DB* db);
  // Makes durable what a rewrite wrote: the memtable logs of `db` and the
  // value-log files from `firstNewFid` on.
  Status syncRewritten(DB* db, uint32_t firstNewFid);

  Options opt_;
  bool inMemory_ = false;
  std::string dirPath;
  KeyRegistry* registry_ = nullptr;
  VlogThreshold* threshold_ = nullptr;

  // Taken before any file's lock (see "Lock order" above).
  SharedMutex filesLock;
  std::map<uint32_t, std::shared_ptr<LogFile>> filesMap GUARDED_BY(filesLock);
  uint32_t maxFid GUARDED_BY(filesLock) = 0;
  std::vector<uint32_t> filesToBeDeleted GUARDED_BY(filesLock);
  std::atomic<int32_t> numActiveIterators{0};

  // End of the data of the newest file. Written by the writer (release,
  // after the bytes are in the mapping when a pointer is handed out);
  // readers load it with acquire to bound pointers into the newest file.
  std::atomic<uint32_t> writableLogOffset{0};
  uint32_t numEntriesWritten = 0;  // writer only
  // Files with a lower id hold no record that sync() has not made durable
  // (without SyncWrites; files are only written while they are the newest).
  std::atomic<uint32_t> unsyncedFrom_{0};
  // Writer only: the records of one request as pieces of one write; the
  // enciphered records they point into (buf_) or the headers and CRCs of
  // unencrypted ones (frames_, one per entry), whose keys and values they
  // borrow from the entries.
  std::string buf_;
  std::vector<std::array<char, LogFile::kFrameSize>> frames_;
  std::vector<std::string_view> pieces_;
  // Where startWriteback() left off: file id and offset. Writer only.
  uint32_t writebackFid_ = 0;
  uint32_t writebackFrom_ = 0;
  // A range of a file whose writeback is to start.
  struct WritebackRange {
    std::shared_ptr<LogFile> lf;
    uint32_t from = 0;
    uint32_t n = 0;
  };
  // The writeback task (writable, without SyncWrites): it starts the
  // writeback of the ranges startWriteback() hands it, so that the writer
  // does not spend its own time on submitting them (block allocation, I/O
  // setup, about an eighth of its time on 16 KiB values). Stopped by
  // Close() before the files close.
  void runWriteback();
  std::unique_ptr<Chan<WritebackRange>> writebackCh_;
  std::unique_ptr<z::Closer> writebackCloser_;

  // Admission token of garbage collection.
  std::unique_ptr<Chan<bool>> garbageCh;
  std::unique_ptr<DiscardStats> discardStats_;
  bool closed_ = false;
};

}  // namespace vallow

#endif  // VALLOW_VALUE_LOG_H_
