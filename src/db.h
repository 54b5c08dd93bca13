// DB: an open database, the root of all its state.
//
// Open() turns an Options record into a running database: it locks the
// directories, opens the key registry and the manifest, replays the memtable
// logs, opens the levels and the value log, restores the oracle's timestamps
// and starts the background tasks. Close() stops them in an order that lets
// every queued write and every memtable reach disk, then releases the files
// and the locks.
//
// The write path: every write of the database (a transaction commit, a ban
// of a namespace, a batch) is handed to sendToWriteCh as a list of entries
// and becomes one Request in the write queue. A single writer task takes the
// queued requests in groups, appends large values to the value log, puts
// every entry into the active memtable (rotating a full one into the
// immutable list and the flush queue), hands the group to the publisher and
// wakes each caller with its own outcome: a request that fails (and the
// ones after it in its group) gets the error, the ones before it in the
// group, already in the memtable, succeed. A group is everything queued
// while the previous group was written, at most 3000 requests; at most one
// group is written at a time. The flusher turns immutable
// memtables into level-0 tables; a memtable's log is deleted only once its
// table is durable and recorded in the manifest.
//
// The read path: get() looks in the active memtable, then the immutable ones
// newest first, then the levels; the highest version at or below the read
// timestamp wins.
//
// Ownership: the DB owns everything it opened: the directory locks, the key
// registry, the manifest, the memtables (one reference each in mt_ and
// imm_), the levels controller, the value log, the oracle, the publisher,
// the value threshold and one Closer per background task. Callers own the
// DB through the unique_ptr that Open returns; destroying it closes it.
//
// Thread safety: every public method may be called from any thread. lock_
// guards mt_ and imm_ only: it is taken for writing to change them
// (rotation, flush completion, close; see MemTablesChange) and for reading
// to take references on them (getMemTables, Sync). Point reads take no
// lock: each change publishes the list anew in view_, and get() reads it
// inside a guard of readEpoch_. Only the writer task (or, once it has stopped,
// the task that stopped it) writes into the active memtable and the value
// log. blockWrites_ and isClosed_ are atomic flags.
#ifndef VALLOW_DB_H_
#define VALLOW_DB_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backup.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "entry.h"
#include "key_registry.h"
#include "levels.h"
#include "memtable.h"
#include "options.h"
#include "oracle.h"
#include "publisher.h"
#include "request.h"
#include "table/block_pool.h"
#include "table/cache_adapter.h"
#include "table/options.h"
#include "value_log.h"
#include "value_threshold.h"
#include "y/read_epoch.h"
#include "y/value.h"
#include "z/closer.h"
#include "z/task_pool.h"

namespace vallow {

class BackupReader;
class CallbackRunner;
class KVLoader;
class MergeOperator;
class Sequence;
class Stream;
class StreamWriter;
struct KeyRange;
class Txn;
class WriteBatch;
class LevelsController;
class ManifestFile;
struct Manifest;

// "Writes are blocked, possibly due to DropAll or Close".
extern const Status ErrBlockedWrites;
// "Txn is too big to fit into one request".
extern const Status ErrTxnTooBig;
// "DB Closed".
extern const Status ErrDBClosed;
// "Key is using the banned prefix".
extern const Status ErrBannedKey;
// "Invalid API request. Not allowed to perform this action when
// NamespaceMode is not set.".
extern const Status ErrNamespaceMode;
// "Attempting to drop data in read-only mode.".
extern const Status ErrDropReadOnly;
// "No room for write": the flush queue is full (internal to the writer).
extern const Status errNoRoom;

// Queue capacity of the write queue (kvWriteChCapacity).
inline constexpr size_t kvWriteChCapacity = 1000;

// What a point read found: a version with its bytes owned by the caller.
// Nothing found is all zero (found() false).
struct ValueCopy {
  uint8_t Meta = 0;
  uint8_t UserMeta = 0;
  uint64_t ExpiresAt = 0;
  uint64_t Version = 0;
  std::string Value;  // the value, or an encoded value pointer (bitValuePointer)

  // An entry found with an empty value and no meta bits still counts: it
  // hides the older versions below it.
  bool found() const { return Version != 0 || Meta != 0 || !Value.empty(); }
  // A ValueStruct view; valid while this record lives and is unchanged.
  y::ValueStruct view() const {
    y::ValueStruct v;
    v.Meta = Meta;
    v.UserMeta = UserMeta;
    v.ExpiresAt = ExpiresAt;
    v.Value = Value;
    v.Version = Version;
    return v;
  }
  static ValueCopy From(const y::ValueStruct& v) {
    ValueCopy c;
    c.Meta = v.Meta;
    c.UserMeta = v.UserMeta;
    c.ExpiresAt = v.ExpiresAt;
    c.Version = v.Version;
    c.Value.assign(v.Value.data(), v.Value.size());
    return c;
  }
};

// A set of numbers under a read-write lock (lockedKeys): the banned
// namespaces. Safe from any thread.
class LockedKeys {
 public:
  void add(uint64_t k) EXCLUDES(mu_);
  bool has(uint64_t k) const EXCLUDES(mu_);
  std::vector<uint64_t> all() const EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::unordered_set<uint64_t> keys_ GUARDED_BY(mu_);
};

class DB {
 public:
  // Opens (creating when needed) the database of `opt`. Errors: those of
  // checkAndSetOptions unchanged; the directory and lock errors ("Cannot
  // acquire directory lock on %q.  Another process is using this Vallow
  // database." ...); replay errors wrapped "while opening memtables"; ...
  static Result<std::unique_ptr<DB>> Open(const Options& opt);
  // Open with managed transactions: every read and commit timestamp comes
  // from the caller.
  static Result<std::unique_ptr<DB>> OpenManaged(Options opt);

  // Close(), if not done yet (its error is logged).
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Refuses new writes, completes every queued write, flushes the memtables,
  // compacts level 0 if that flush left it at its trigger (or always, with
  // CompactL0OnClose), then releases every file and lock. Only the first call does the work
  // and returns its error (the first met, wrapped "DB.Close"); later calls
  // return ok.
  Status Close() EXCLUDES(lock_);
  // True once closing has begun.
  bool IsClosed() const { return isClosed(); }

  // Makes every written entry durable: syncs the active memtable's log, then
  // the value log; both errors joined. ErrDBClosed once closing has begun.
  Status Sync() EXCLUDES(lock_);

  // The highest version in the memtables and tables.
  uint64_t MaxVersion() EXCLUDES(lock_);

  // The last computed total sizes, in bytes, of the table files (".sst"
  // under Dir) and of the value-log files (".vlog" under ValueDir). (0, 0)
  // when metrics are off, in memory mode, or before the first computation.
  // Computed at open and then every minute by the size updater.
  std::pair<int64_t, int64_t> Size() const;

  // A copy of the database's options.
  Options Opts() const { return opt_; }

  // The counters of the block and the index cache; null when that cache is
  // absent (its size is 0). Owned by the database, valid until it is
  // destroyed. The cost a cache holds is CostAdded() - CostEvicted().
  const cache::Metrics* BlockCacheMetrics() const {
    return blockCache_ ? blockCache_->metrics() : nullptr;
  }
  const cache::Metrics* IndexCacheMetrics() const {
    return indexCache_ ? indexCache_->metrics() : nullptr;
  }

  // Bans namespace `ns`: keys whose 8 bytes at NamespaceOffset are `ns`
  // big-endian can no longer be written or read. Durable: the ban is stored
  // and reloaded at open. Errors: ErrNamespaceMode with a negative
  // NamespaceOffset; those of the write.
  Status BanNamespace(uint64_t ns);
  // The banned namespaces, in no fixed order.
  std::vector<uint64_t> BannedNamespaces() const { return bannedNamespaces_.all(); }

  // Delivers every matching written entry to `cb` until `ctx` is done or
  // the database closes (see Publisher::Subscribe). ErrDBClosed once
  // closing has begun.
  Status Subscribe(const std::shared_ptr<Context>& ctx, Publisher::Callback cb,
                   const std::vector<vallowpb4::Match>& matches);

  // Transactions (txn.cc).
  std::unique_ptr<Txn> NewTransaction(bool update);
  std::unique_ptr<Txn> NewTransactionAt(uint64_t readTs, bool update);
  Status View(const std::function<Status(Txn*)>& fn);
  Status Update(const std::function<Status(Txn*)>& fn);
  int64_t MaxBatchCount() const { return opt_.maxBatchCount; }
  int64_t MaxBatchSize() const { return opt_.maxBatchSize; }
  // Write batches (batch.h). Each ends the process when the database's mode
  // does not fit: NewWriteBatch is for normal mode, the other two for
  // managed mode (NewWriteBatchAt commits every entry at `commitTs`;
  // NewManagedWriteBatch takes each entry's own version).
  std::unique_ptr<WriteBatch> NewWriteBatch();
  std::unique_ptr<WriteBatch> NewWriteBatchAt(uint64_t commitTs);
  std::unique_ptr<WriteBatch> NewManagedWriteBatch();
  // A lease of `bandwidth` numbers under `key` (sequence.h), with the error
  // of its first renewal. Errors: ErrEmptyKey, ErrZeroBandwidth,
  // ErrDBClosed, those of the renewal. Ends the process in managed mode.
  Result<std::unique_ptr<Sequence>> GetSequence(std::string_view key, uint64_t bandwidth);
  // A merge operator over `key` (merge.h) whose background task merges
  // every `dur`. The database must outlive it.
  std::unique_ptr<MergeOperator> GetMergeOperator(
      std::string_view key, std::function<std::string(std::string_view, std::string_view)> f,
      std::chrono::nanoseconds dur);
  // Managed mode: versions at or below `ts` may be discarded by compaction.
  // Errors: with conflict detection, lowering the horizon.
  Status SetDiscardTs(uint64_t ts);

  // One value-log garbage collection: rewrites the live values of the file
  // with the most discardable bytes, when they reach `discardRatio` of its
  // size, and deletes it. Call again while it returns ok to collect more.
  // Errors (value_gc.h): ErrGCInMemoryMode; ErrInvalidRequest for a ratio
  // outside (0, 1); ErrRejected; ErrNoRewrite; those of the rewrite.
  Status RunValueLogGC(double discardRatio);

  // Drops (drop.cc). Each blocks writes, drains the writer and the flusher,
  // and resumes writes before it returns, also after a failure. Writes
  // attempted meanwhile fail with ErrBlockedWrites, and so does a second
  // drop. A read-only database refuses both with ErrDropReadOnly.
  //
  // Deletes every key: the memtables, every table and every value-log file.
  Status DropAll() EXCLUDES(lock_);
  // Deletes every key that begins with one of `prefixes` (none: nothing
  // happens). Prefixes under which no live key is found are skipped.
  Status DropPrefix(const std::vector<std::string>& prefixes) EXCLUDES(lock_);
  Status DropPrefix(std::string_view prefix) EXCLUDES(lock_) {
    return DropPrefix(std::vector<std::string>{std::string(prefix)});
  }
  // Compacts until all tables sit in one level, running `workers`
  // compactions at a time; the background compactors pause meanwhile.
  // Errors: the last failure of a round in which every compaction failed.
  Status Flatten(int workers) EXCLUDES(lock_);

  // Reports on the tree (db_reports.cc). ErrDBClosed once closing has begun
  // where a Status can carry it; empty results otherwise.
  // Every table of every level, level 0 newest first.
  std::vector<TableInfo> Tables();
  // One record per level: tables, sizes, targets and scores.
  std::vector<LevelInfo> Levels();
  // (on-disk, uncompressed) bytes of the tables whose smallest and biggest
  // keys both begin with `prefix`.
  std::pair<uint64_t, uint64_t> EstimateSize(std::string_view prefix);
  // Verifies every table's checksums, whatever ChecksumVerificationMode says.
  Status VerifyChecksum();
  // The levels summary that close logs.
  std::string LevelsToString();
  // Keys that cut the tree into ranges of about `numPerTable` splits per
  // table, ascending, each beginning with `prefix`.
  Result<std::vector<std::string>> KeySplits(int numPerTable, std::string_view prefix);

  // Streams (stream.cc). A stream with the defaults (stream.h), reading
  // through ordinary read-only transactions. Ends the process in managed
  // mode ("This API can not be called in managed mode.").
  std::unique_ptr<Stream> NewStream();
  // A stream whose transactions read at `readTs`. Ends the process outside
  // managed mode ("This API can only be called in managed mode.").
  std::unique_ptr<Stream> NewStreamAt(uint64_t readTs);
  // The key space cut into ranges along table boundaries (and memtable
  // samples when the tables give few), merged to about `numRanges` of
  // similar estimated size; the first starts open, the last ends open.
  // Errors: ErrDBClosed; a table index that cannot be read.
  Result<std::vector<KeyRange>> Ranges(std::string_view prefix, int numRanges) EXCLUDES(lock_);

  // Backup (backup.cc): streams every key's versions above `since` into
  // `w` (format in backup.h) and returns the `since` of the next,
  // incremental backup: the highest version written, or `since` itself when
  // nothing was.
  // Ends the process in managed mode, as NewStream.
  // With `summary`, also fills it in as the trailer does (its `size` is
  // left alone: the bytes are the writer's to count).
  Result<uint64_t> Backup(const BackupWriter& w, uint64_t since, BackupSummary* summary = nullptr);

  // Loading a backup (backup_load.cc).
  // A loader that writes into this database with at most
  // `maxPendingWrites` batches in flight.
  std::unique_ptr<KVLoader> NewKVLoader(int maxPendingWrites);
  // Reads the backup in `r` into this database, keeping every version's
  // value, meta, user meta and expiry, then moves the next transaction
  // timestamp past the highest version loaded and makes every loaded
  // version visible to new reads. No other writer may use the database
  // meanwhile. Errors say the byte offset of the record where reading
  // failed: a length cut short or too large, a payload cut short, a payload
  // that is not a KVList, a record no write could store, a header without
  // its matching trailer (a backup cut short at a record boundary); or the
  // error of a write. Batches already handed over complete before an error
  // returns.
  Status Load(BackupReader* r, int maxPendingWrites);

  // ---- Engine-internal interface (transactions, batches, iterators). ----

  // A transaction that takes its timestamps from the oracle (`isManaged`
  // false) or from the caller (true; read timestamp 0 until set).
  std::unique_ptr<Txn> newTransaction(bool update, bool isManaged);

  // Checks the batch limits and queues one request for the writer. The
  // caller owns one reference on the returned request: Wait() delivers the
  // outcome and releases it. End-of-transaction markers (bitFinTxn) are
  // always kept inline, whatever the value threshold.
  // Errors: ErrBlockedWrites (closing or dropping); ErrReadOnlyTxn (a
  // read-only database); ErrTxnTooBig.
  Result<Request*> sendToWriteCh(std::vector<Entry> entries);
  // sendToWriteCh, then Wait.
  Status batchSet(std::vector<Entry> entries);
  // sendToWriteCh; on success `cb` gets the outcome on a task of its own.
  Status batchSetAsync(std::vector<Entry> entries, std::function<void(Status)> cb);

  // The newest version of `key`'s user key at or below `key`'s version
  // (`key` is an internal key). Errors: ErrDBClosed; those of the tables.
  Result<ValueCopy> get(std::string_view key) EXCLUDES(lock_);

  // ErrBannedKey when `key`'s namespace is banned, else ok. `key` may be a
  // user or an internal key (the namespace lies at NamespaceOffset).
  Status isBanned(std::string_view key) const;

  // The memtables to read, newest first, each with a reference taken; the
  // caller releases them with DecrRef.
  std::vector<MemTable*> getMemTables() EXCLUDES(lock_);

  // Refuses new writes and stops the writer after it has written every
  // queued request. Errors: ErrBlockedWrites when already blocked.
  Status blockWrite();
  // Starts a new writer and accepts writes again.
  void unblockWrite();
  // Writes dropKey, durably, at a version above `floor` and above every
  // version issued so far. Writes must be accepted.
  Status recordDrop(uint64_t floor) EXCLUDES(lock_);
  // The newest version of dropKey visible now; 0 when there is none.
  Result<uint64_t> lastDropVersion();
  // DropAll for a bulk load (stream_writer.cc): drops everything and leaves
  // writes blocked and the flusher and compactors stopped until *resume
  // runs. *resume is set also on failure and must run exactly once.
  // Errors: those of DropAll.
  Status dropAllForLoad(std::function<void()>* resume) EXCLUDES(bulkMu_, lock_);
  // The same for a load on top of the existing data (stream_writer.cc):
  // blocks writes, writes what is queued, stops the flusher and the
  // compactors, and refuses memtables that still hold entries. When the
  // newest data sits in level 0 the tree is flattened first. *loadLevel is
  // the level the loaded tables go into: the one above the highest level
  // holding a table, or -1 when no level holds one. *resume is set also on
  // failure and must run exactly once. Errors: those of the drop's
  // preparation; "Unable to do incremental writes because MemTable has
  // data"; a failed flatten wrapped "error during flatten in StreamWriter".
  Status prepareIncrementalForLoad(std::function<void()>* resume, int* loadLevel)
      EXCLUDES(bulkMu_, lock_);

  // A bulk loader into this (empty) database (stream_writer.h). The caller
  // destroys it before closing the database.
  std::unique_ptr<StreamWriter> NewStreamWriter();
  // Copies every version of this database into a new database opened
  // (managed) with `outOptions`, through a stream and a stream writer
  // (stream_db.cc). REQUIRES: managed mode. Errors, wrapped: "cannot open
  // out DB at %s", "cannot create stream writer in out DB at %s", "cannot
  // stream DB to out DB at %s", "cannot flush writer". `onSent`, when
  // set, is called from the stream's sending task after each batch the
  // writer took, with the batch's size in bytes: a progress counter.
  Status StreamDB(const Options& outOptions,
                  std::function<void(uint64_t batchBytes)> onSent = nullptr);

  bool isClosed() const { return isClosed_.load(std::memory_order_acquire) == 1; }
  Oracle* orc() { return orc_.get(); }
  const Options& opt() const { return opt_; }
  ValueLog* vlog() { return &vlog_; }
  VlogThreshold* threshold() { return threshold_.get(); }
  KeyRegistry* registry() { return registry_.get(); }
  LevelsController* lc() { return lc_.get(); }
  Publisher* pub() { return pub_.get(); }
  LockedKeys& bannedNamespaces() { return bannedNamespaces_; }
  // Runs commit callbacks (Txn::CommitWith) off the committing thread.
  CallbackRunner* txnCallbacks() { return txnCallbacks_.get(); }

  // The table options of this database (buildTableOptions).
  Result<table::Options> buildTableOptions();

  // For tests: blocks until the flusher has emptied the immutable list.
  void waitForFlushForTest() EXCLUDES(lock_);
  size_t numImmutableForTest() EXCLUDES(lock_);

 private:
  class DirectoryLockGuard;
  struct Closers {
    std::unique_ptr<z::Closer> updateSize, compactors, memtable, writes, valueGC, pub, cacheHealth,
        gauges;
  };

  explicit DB(const Options& opt);
  Status open();
  Status openState();
  Status close() EXCLUDES(lock_);
  // After a failed open: stops what was started. Memtables with entries
  // keep their logs.
  void cleanup() EXCLUDES(lock_);
  // Releases every memtable still held; those with entries keep their logs
  // for the next open to replay.
  void releaseMemtablesKeepingLogs() EXCLUDES(lock_);
  // z::SyncDir unless in memory.
  Status syncDir(const std::string& dir);

  // The writer task and its steps.
  void startWriter();
  void doWrites(z::Closer* closer);
  Status writeRequests(const std::vector<Request*>& reqs) EXCLUDES(lock_);
  Status writeToLSM(MemTable* mt, Request* req);
  // The active memtable, with room for one more request; rotates a full
  // one into imm_ and the flush queue first. errNoRoom while the flush
  // queue is full. Writer only.
  Result<MemTable*> ensureRoomForWrite() EXCLUDES(lock_);

  // The flusher and its steps.
  void startMemoryFlush();
  void flushMemtable(z::Closer* closer) EXCLUDES(lock_);
  Status handleMemTableFlush(MemTable* mt);

  // Steps of the drops (db_drop.cc). prepareToDrop blocks writes, writes
  // what is still queued and stops the flusher; on success *resume
  // restarts both. REQUIRES of all: bulkMu_ held.
  Status prepareToDrop(std::function<void()>* resume) REQUIRES(bulkMu_);
  Status dropAll(std::function<void()>* resume) REQUIRES(bulkMu_) EXCLUDES(lock_);
  Status dropPrefix(const std::vector<std::string>& prefixes, std::function<void()>* resume)
      REQUIRES(bulkMu_) EXCLUDES(lock_);
  // The prefixes under which a read-only transaction finds a key; on a
  // failure, those kept so far and the error.
  Status filterPrefixesToDrop(const std::vector<std::string>& prefixes,
                              std::vector<std::string>* kept);
  // The compaction rounds of Flatten; the caller has stopped the
  // compactors.
  Status flatten(int workers) REQUIRES(bulkMu_);
  // Restart the compactors (when started at open) with a new closer.
  void startCompactions() REQUIRES(bulkMu_);
  // Stops the compactors (when running); returns whether they were.
  bool stopCompactions() REQUIRES(bulkMu_);
  // Hands every immutable memtable to the (new) flusher, oldest first.
  void requeueImmutables() EXCLUDES(lock_);

  Status initBannedNamespaces();
  // Makes the block and index caches their sizes ask for.
  Status initCaches();
  // Starts the value-log GC guard (ValueLog::waitOnGC). Not in memory.
  void startValueGCGuard();

  // The size updater (db_size.cc): calculateSize walks the directories and
  // stores the sums in the size metrics; updateSize repeats it every minute
  // until its closer is signalled.
  void calculateSize();
  void startSizeUpdater();
  void updateSize(z::Closer* closer);

  // The state gauges (db_gauges.cc): publishGauges puts the levels, the
  // value-log files with their garbage and the caches' hits and misses into
  // the process metrics under gaugeOwner(); the publisher task repeats it
  // every second while metrics are enabled; stopGauges ends the task and
  // withdraws what it published.
  std::string gaugeOwner() const;
  void publishGauges();
  void startGaugePublisher();
  void stopGauges();

  // The memtables a point read looks in, newest first, each referenced
  // once by the list. Immutable once published.
  struct MemTableView {
    std::vector<MemTable*> tables;
    ~MemTableView() {
      for (MemTable* m : tables) m->DecrRef();
    }
  };

  // Holds lock_ for writing while mt_ and imm_ change, like WriterLock; on
  // leaving it publishes their new list to point reads and, once no read
  // can still use the old list, drops it (and its references) before
  // unlocking.
  //   MemTablesChange l(this);
  class SCOPED_CAPABILITY MemTablesChange {
   public:
    explicit MemTablesChange(DB* db) ACQUIRE(db->lock_) : db_(db) { db_->lock_.lock(); }
    ~MemTablesChange() RELEASE() {
      db_->publishMemTablesLocked();
      db_->lock_.unlock();
    }
    MemTablesChange(const MemTablesChange&) = delete;
    MemTablesChange& operator=(const MemTablesChange&) = delete;

   private:
    DB* const db_;
  };

  // Publishes mt_ and imm_ to view_ and frees the list it replaces once no
  // point read uses it. Waits for reads in progress (never for a lock: a
  // read inside the epoch takes none of lock_).
  void publishMemTablesLocked() REQUIRES(lock_);

  mutable SharedMutex lock_;  // guards mt_ and imm_
  std::unique_ptr<DirectoryLockGuard> dirLockGuard_;
  std::unique_ptr<DirectoryLockGuard> valueDirGuard_;
  Closers closers_;

  MemTable* mt_ GUARDED_BY(lock_) = nullptr;      // absent in read-only mode
  std::vector<MemTable*> imm_ GUARDED_BY(lock_);  // oldest first
  // mt_ and imm_ as point reads see them: stored under lock_ (by
  // publishMemTablesLocked), loaded in a guard of readEpoch_, both
  // seq_cst as the epoch requires. Never null; owned (freed at
  // destruction).
  std::atomic<const MemTableView*> view_{new MemTableView};
  y::ReadEpoch readEpoch_;
  uint32_t nextMemFid_ = 0;  // writer task (and open) only

  Options opt_;
  // Block and index caches of every table (null when their size is 0).
  // Declared before lc_ so that they outlive the tables that use them.
  std::unique_ptr<table::BlockCacheType> blockCache_;
  std::unique_ptr<table::BlockCacheAdapter> blockCacheAdapter_;
  std::unique_ptr<table::IndexCacheType> indexCache_;
  std::unique_ptr<table::IndexCacheAdapter> indexCacheAdapter_;
  // The compression workers of every table this database builds (flushes,
  // compactions, stream writers); absent when read-only. Stopped at close
  // (later builds do their blocks themselves) and destroyed after lc_, whose
  // builders it serves.
  std::unique_ptr<table::BlockPool> blockPool_;
  // The threads of every compaction's key splits and table writes; absent
  // when read-only. Stopped at close once no compaction runs (a later one
  // runs its splits on its own thread) and destroyed after lc_, which
  // hands it to its compactions.
  std::unique_ptr<z::TaskPool> compactionPool_;
  std::unique_ptr<ManifestFile> manifest_;
  std::unique_ptr<LevelsController> lc_;
  ValueLog vlog_;
  std::unique_ptr<Chan<Request*>> writeCh_;
  std::unique_ptr<Chan<MemTable*>> flushChan_;
  std::once_flag closeOnce_;
  Status closeErr_;
  // 1 while new writes are refused. acq_rel on the exchange: a blocker
  // that wins sees everything the previous unblocker did.
  std::atomic<int32_t> blockWrites_{0};
  std::atomic<uint32_t> isClosed_{0};
  // The highest version the writer has put into a memtable.
  std::atomic<uint64_t> writtenMaxVersion_{0};
  // True while the flusher's last attempt failed: close then stops waiting
  // for room in the flush queue. Relaxed: a hint; the logs are kept anyway.
  std::atomic<bool> flushFailing_{false};
  std::unique_ptr<Oracle> orc_;
  LockedKeys bannedNamespaces_;
  std::unique_ptr<VlogThreshold> threshold_;
  std::unique_ptr<Publisher> pub_;
  std::unique_ptr<KeyRegistry> registry_;

  // Held by a drop or a flatten for its whole run, and by close: they
  // replace the closers of the writer, the flusher and the compactors, so
  // they run one at a time. Drops only try it (a busy one refuses them with
  // ErrBlockedWrites); Flatten and close wait for it.
  Mutex bulkMu_;

  // Signalled when the flusher removes a memtable from imm_ (tests, close).
  Mutex flushMu_;
  CondVar flushCv_;

  // Declared last: destroyed first, so no callback outlives what it uses.
  std::unique_ptr<CallbackRunner> txnCallbacks_;
};

}  // namespace vallow

#endif  // VALLOW_DB_H_
