// StreamWriter: replaces the contents of a database by a large, already
// sorted data set, loaded without the memtables, the write-ahead log or compaction: it
// builds tables straight from its input and places them into the last level
// of the tree.
//
// Input is what a stream produces: framed buffers (z::Buffer records) of
// marshalled KV records, each tagged with a stream id. Records of one stream
// arrive in ascending internal-key order (user key ascending, newest version
// first); different streams cover disjoint key ranges and may interleave.
// Every stream gets its own sorted writer: a task that feeds one table
// builder, sending each full table off to be written while it builds the
// next, at most 16 tables being finished at once over all streams. Values at
// or above the value threshold go to the value log first (written by the
// caller's task, in Write) and the tables hold pointers to them.
//
// All or nothing: finished tables are written and synced as they come, but
// none is named in the manifest or visible to readers until Flush, which
// syncs the value log and the directories and then records every table in
// one manifest change set. A crash before that change set is durable reopens
// an empty database (the unnamed table files are removed at open); after it,
// the complete load.
//
// Use: Prepare (or PrepareIncremental), any number of Write calls, then
// Flush (or Cancel). Prepare drops all data of the database,
// PrepareIncremental keeps it and loads into the level above it; both
// block the database's writes and stop its compactions; Flush and Cancel
// resume them on every way out. A crash before Flush's change set is
// durable then reopens the data as it was before the load.
//
// Ownership: created by DB::NewStreamWriter; the caller owns it and must
// destroy it before the database is closed. Destroying a writer that was
// prepared but neither flushed nor cancelled cancels it.
//
// Thread safety: Prepare, Write, Flush and Cancel are serialised by one lock
// and are meant for one calling task (the stream's sender). The stream tasks
// and the table tasks touch only their own writer, the shared throttle and
// the list of finished tables (under its own lock).
#ifndef VALLOW_STREAM_WRITER_H_
#define VALLOW_STREAM_WRITER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "table/builder.h"
#include "table/table.h"
#include "y/throttle.h"
#include "z/buffer.h"
#include "z/closer.h"

namespace vallow {

class DB;

// Tables being finished and written at once, over all streams.
inline constexpr int kStreamWriterThrottle = 16;

class StreamWriter {
 public:
  // A writer over `db`, which must outlive it. Call Prepare before Write.
  explicit StreamWriter(DB* db);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  // Cancels the load if it was prepared and neither flushed nor cancelled.
  ~StreamWriter();

  // Drops every key of the database (its memtables, tables and value-log
  // files) and keeps its writes blocked and its flusher and compactions
  // stopped until Flush or Cancel. Errors: those of DropAll
  // ("Attempting to drop data in read-only mode.", ErrBlockedWrites while
  // another drop or load runs or the database closes); after an error the
  // database runs on as before.
  Status Prepare() EXCLUDES(writeLock_);

  // Prepares a load on top of the existing data: blocks writes, writes
  // what is queued, stops the flusher and the compactions (until Flush or
  // Cancel), and picks the level right above the highest level that holds
  // a table for the streams; when that is level 0, the tree is flattened
  // first (3 workers). An empty tree loads into the last level, as after
  // Prepare. The loaded keys then read as newer than the existing ones at
  // equal versions. Errors: ErrDropReadOnly; ErrBlockedWrites (another drop
  // or load runs, or the database closes); "Unable to do incremental writes
  // because MemTable has data" (write nothing, or close and reopen, before
  // the load); a failed flatten wrapped "error during flatten in
  // StreamWriter"; "StreamWriter: already prepared". After an error the
  // database runs on as before, its data untouched.
  Status PrepareIncremental() EXCLUDES(writeLock_);

  // Consumes one framed buffer of KV records (see the class comment). An
  // empty buffer does nothing. `buf` is borrowed for the call only: inline
  // values of 1 KiB and more are read from it by the stream tasks rather
  // than copied, and Write returns (whatever the result) only once those
  // tasks have taken them. Errors: a record that does not parse;
  // "write performed on closed stream: %d" for a record of a stream whose
  // done marker came earlier (in this or an earlier call); the value log's
  // write errors; an error an earlier record of the same stream met in its
  // task ("keys not in sorted order (last key: %s, key: %s)", a table that
  // could not be written). After an error the caller should Cancel.
  // REQUIRES: Prepare succeeded; not called concurrently.
  Status Write(const z::Buffer& buf) EXCLUDES(writeLock_);

  // Finishes every open stream, waits for every table, moves the oracle past
  // the highest version written (outside managed mode), makes the value log
  // and the tables durable, records all tables in the manifest at once,
  // installs them, sorts and validates the levels. The database accepts
  // writes again afterwards, whatever the result. On error no table is
  // recorded or installed (the database keeps what it held before the
  // load) unless the error comes from the final sort and validation.
  Status Flush() EXCLUDES(writeLock_);

  // Stops every stream without finishing its table, waits for the table
  // writes in flight (their error is logged), deletes the tables already
  // written and resumes the database.
  void Cancel() EXCLUDES(writeLock_);

 private:
  class SortedWriter;
  struct StreamBatch;

  // Creates the sorted writer of `streamId` and starts its task.
  Result<std::unique_ptr<SortedWriter>> newSortedWriter(uint32_t streamId) REQUIRES(writeLock_);
  // Builds `builder` into a table of `level` on a task of its own; the
  // throttle slot is already taken. A table task reports through the
  // throttle and adds its table to built_.
  // `fid`: the file ID the builder was made for (on disk it writes that
  // table's file as it goes).
  void createTableAsync(std::unique_ptr<table::Builder> builder, uint64_t fid, int level,
                        uint32_t streamId);
  Status createTable(table::Builder* builder, uint64_t fid, int level, uint32_t streamId)
      EXCLUDES(builtMu_);
  // Runs done_ if set, once.
  void runDone() REQUIRES(writeLock_);
  // Drops the creator's reference of every built table not installed; their
  // files go with them.
  void discardBuilt() EXCLUDES(builtMu_);
  // Moves the oracle past maxVersion_ so new transactions read the load.
  void advanceOracle() REQUIRES(writeLock_);

  Mutex writeLock_;
  DB* const db_;
  std::function<void()> done_ GUARDED_BY(writeLock_);  // resumes the database
  y::Throttle throttle_;
  uint64_t maxVersion_ GUARDED_BY(writeLock_) = 0;
  // One entry per stream seen; a closed stream keeps a null writer.
  std::map<uint32_t, std::unique_ptr<SortedWriter>> writers_ GUARDED_BY(writeLock_);
  // The level below the one the streams write into; 0 = not yet chosen.
  int prevLevel_ GUARDED_BY(writeLock_) = 0;
  bool finished_ GUARDED_BY(writeLock_) = false;  // Flush or Cancel ran
  // Prepare dropped what was there: the end of the load records the drop,
  // above dropFloor_ (the newest version before it).
  bool dropped_ GUARDED_BY(writeLock_) = false;
  uint64_t dropFloor_ GUARDED_BY(writeLock_) = 0;

  // Tables written and not yet installed, with their level and stream;
  // this writer holds one reference on each.
  struct Built {
    std::shared_ptr<table::Table> table;
    int level;
    uint32_t streamId;
  };
  // Sorts `built` by level and smallest key; an error when two tables of
  // one level overlap.
  static Status checkDisjoint(std::vector<Built>* built);
  Mutex builtMu_ ACQUIRED_AFTER(writeLock_);
  std::vector<Built> built_ GUARDED_BY(builtMu_);

  // Batches the stream tasks are done with, kept with their memory for the
  // next Write: a load allocates (and the kernel zeroes) fresh memory for
  // its first buffers only, not for every one. At most kSpareBatchBytes of
  // buffer capacity is kept; dropped at the end of the load.
  static constexpr size_t kSpareBatchBytes = 64 << 20;
  StreamBatch takeBatch() EXCLUDES(spareMu_);
  void giveBatch(StreamBatch b) EXCLUDES(spareMu_);
  void dropSpareBatches() EXCLUDES(spareMu_);
  Mutex spareMu_;
  std::vector<StreamBatch> spare_ GUARDED_BY(spareMu_);
  size_t spareBytes_ GUARDED_BY(spareMu_) = 0;

  // The table tasks. Declared last: destroyed (and joined) first.
  z::Closer tableTasks_{0};
};

}  // namespace vallow

#endif  // VALLOW_STREAM_WRITER_H_
