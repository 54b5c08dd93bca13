// Loading a backup: the byte sources a backup is read from, and KVLoader,
// the batching writer that puts the records of a backup into a database
// through the ordinary write pipeline with a bounded number of batches in
// flight. DB::Load (backup_load.cc) ties the two together.
//
// A backup is a sequence of records, each an 8-byte little-endian length L
// followed by L bytes of a marshalled vallowpb4.KVList, with nothing before,
// between or after the records. Within a record the versions of one key are
// contiguous, newest first. A load checks the header and trailer records
// that current backups begin and end with (see backup.h): a file with a
// header must end with its matching trailer.
//
// Ownership: a KVLoader refers to its DB, which must outlive it. Readers do
// not own what they read from (a file descriptor, a string).
//
// Thread safety: a KVLoader and a BackupReader are used by one task at a
// time. The completions of a loader's batches run on the database's callback
// tasks and touch only the loader's throttle, which is safe from any thread.
#ifndef VALLOW_BACKUP_LOAD_H_
#define VALLOW_BACKUP_LOAD_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "backup.h"
#include "base/result.h"
#include "base/status.h"
#include "entry.h"
#include "pb/vallowpb4.pb.h"
#include "y/throttle.h"

namespace vallow {

class DB;

// A source of backup bytes, read front to back once.
class BackupReader {
 public:
  virtual ~BackupReader() = default;

  // Reads at most `n` bytes into `buf` and returns how many it read; 0 only
  // at the end of the input (and for n == 0). A failure of the source is
  // returned as its error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;

  // How many bytes this source buffers itself. Load reads a source that
  // buffers less than kLoadBufferSize through a buffer of its own.
  virtual size_t BufferSize() const { return 0; }
};

// Bytes Load reads from an unbuffered source at a time.
inline constexpr size_t kLoadBufferSize = 16384;

// Reads a file descriptor: a backup file, a pipe, standard input. The
// descriptor stays the caller's: it is neither closed nor seeked.
class FdReader : public BackupReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  const int fd_;
};

// Reads the bytes of a string (tests, fuzzing). `data` must outlive the
// reader. Counts as buffered: Load reads it directly.
class StringReader : public BackupReader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;
  size_t BufferSize() const override { return data_.size() + kLoadBufferSize; }

 private:
  std::string_view data_;  // what is left to read
};

// Batch size (in bytes of keys and values) at which a loader sends its
// batch whatever the database's own limits: 100 MiB.
inline constexpr int64_t kLoaderMaxTotalSize = 104857600;

// The largest record length a backup may declare: a KVList must be parsed
// from one contiguous buffer whose size the parser counts in a signed 32-bit
// integer. A longer length is damage, not data.
inline constexpr uint64_t kMaxBackupRecordSize = 2147483647;

// Checks the framing of the backup file open at `fd` without loading it:
// walks every record's length, parses the first and the last record. Uses
// positional reads only, so the descriptor's offset is unchanged and a load
// can follow. The entry count is left to the load, which parses every
// record. Errors: InvalidArgument for a descriptor that is not a regular
// file (a pipe cannot be walked twice); Corruption for a record cut short
// or of a bad length, for a header without a trailer or with one that
// disagrees, each naming the offset; IOError for a failed read.
Result<BackupSummary> InspectBackup(int fd);

// Collects records into batches and hands each full batch to the write
// pipeline asynchronously; at most maxPendingWrites batches are in flight,
// and the first batch error is reported by a later Set or by Finish.
class KVLoader {
 public:
  // A loader for `db` (which must outlive it) with at most
  // `maxPendingWrites` batches in flight (below 1 counts as 1).
  KVLoader(DB* db, int maxPendingWrites);
  // Waits for the batches still in flight when Finish was not called (their
  // completions refer to this loader); their outcome is then lost.
  ~KVLoader();
  KVLoader(const KVLoader&) = delete;
  KVLoader& operator=(const KVLoader&) = delete;

  // Adds one version: key `kv.key` at `kv.version` with the value, user meta,
  // expiry and meta of `kv`. The value is moved into the batch, not copied.
  // The batch is sent first when adding would reach the database's batch
  // count or size limit, or when it already holds 100 MiB. Errors: a record
  // that no write could store (empty or reserved key, a key or value over
  // its size limit, a version that leaves no next timestamp, a banned
  // namespace), each saying which key; the error of an earlier batch; that
  // of handing the batch over. The record is not added on error.
  // REQUIRES: Finish has not been called.
  Status Set(vallowpb4::KV kv);

  // Sends the last batch when it holds anything, waits for every batch and
  // returns the first error of any of them (or of that last send). Later
  // calls return the same result.
  Status Finish();

 private:
  // Waits for a slot, then hands the batch to the write pipeline; the batch
  // starts empty again.
  Status send();

  DB* const db_;
  y::Throttle throttle_;
  std::vector<Entry> entries_;  // the batch being built
  int64_t entriesSize_ = 0;     // its size as the write path estimates it
  int64_t totalSize_ = 0;       // that estimate plus every value's length
  bool finished_ = false;
  Status finishErr_;
};

}  // namespace vallow

#endif  // VALLOW_BACKUP_LOAD_H_
