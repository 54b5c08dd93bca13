// oracle: the timestamp authority of multi-version concurrency control.
//
// It hands out read timestamps to new transactions and commit timestamps to
// committing ones, detects read-write conflicts at commit (a key this
// transaction read was written by a transaction that committed after this
// one's snapshot), and tells compaction below which timestamp old versions
// are invisible to every reader.
//
// Two modes, fixed at construction:
//  - normal: the oracle counts timestamps itself; `txnMark` tracks commit
//    timestamps whose writes are in flight and `readMark` the read timestamps
//    of open transactions;
//  - managed: the application supplies read and commit timestamps and the
//    discard horizon; the oracle only detects conflicts.
//
// The transaction-facing side is OracleTxn: the few fields a transaction
// keeps for the oracle (its timestamps, the fingerprints of what it read and
// wrote, and whether its read timestamp was released). A transaction owns one
// and passes it to ReadTs/newCommitTs/DoneRead.
//
// Thread safety: every method may be called from any thread. The oracle lock
// guards nextTxnTs, discardTs, committedTxns and lastCleanupTs and is held
// only for bookkeeping (never while waiting). Lock order: writeChLock(), then
// the oracle lock. The watermarks' tasks take no oracle lock.
#ifndef VALLOW_ORACLE_H_
#define VALLOW_ORACLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>  // std::once_flag
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "fingerprint_set.h"
#include "options.h"
#include "y/watermark.h"
#include "z/closer.h"

namespace vallow {

class Oracle;
// The oracle of a database opened with `opt` (its two watermark tasks run).
std::unique_ptr<Oracle> newOracle(const Options& opt);

// 64-bit fingerprint of a user key, for conflict detection. Seeded once per
// process: fingerprints never leave memory. Equal fingerprints count as the
// same key (a rare false conflict is accepted).
uint64_t KeyFingerprint(std::string_view key);

// The readers of one read timestamp (see Oracle). Opaque outside the oracle.
struct OracleReadGroup;

// What a transaction keeps for the oracle.
// Thread safety: owned by one transaction; `reads` needs the transaction's own
// lock while iterators may add to it, and must not change during newCommitTs.
struct OracleTxn {
  uint64_t readTs = 0;
  uint64_t commitTs = 0;              // managed mode: the application's commit timestamp
  std::vector<uint64_t> reads;        // fingerprints of keys read
  FingerprintSet conflictKeys;        // fingerprints of keys written
  std::atomic<bool> doneRead{false};  // read timestamp released
  // The group readTs(waitForCommits, this) counted this reader in; its
  // release then takes no oracle lock. Null: released by timestamp.
  OracleReadGroup* readGroup = nullptr;
};

// Outcome of newCommitTs.
struct CommitTs {
  uint64_t ts = 0;
  bool conflict = false;
};

class Oracle {
 public:
  // `managed` and `detect_conflicts` come from the options managedTxns and
  // DetectConflicts. Starts the two watermark tasks.
  Oracle(bool managed, bool detect_conflicts);
  // From the options managedTxns and DetectConflicts.
  explicit Oracle(const Options& opt) : Oracle(opt.managedTxns, opt.DetectConflicts) {}
  // Stops the watermark tasks if Stop() was not called.
  ~Oracle();
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // Read timestamp for a new transaction: nextTxnTs - 1, registered on the
  // read watermark; waits until every commit at or below it is applied.
  // Errors: managed mode (the caller gives read timestamps itself), and an
  // oracle that is stopping or stopped (y::ErrWaterMarkStopped), as when a
  // transaction starts while the database closes. Without
  // `waitForCommits` it returns at once: for a transaction that never reads
  // (a write batch's), which needs no applied snapshot but must still hold
  // the read horizon, so that a load of nothing but batches moves it on.
  Result<uint64_t> readTs(bool waitForCommits = true) EXCLUDES(mu_) {
    return readTs(waitForCommits, nullptr);
  }
  // The same, and when `txn` is given, remembers in it where the reader was
  // counted, so that doneRead (or newCommitTs) releases it without the
  // oracle lock. Sets neither txn->readTs nor txn->doneRead.
  Result<uint64_t> readTs(bool waitForCommits, OracleTxn* txn) EXCLUDES(mu_);

  // Checks `txn` for conflicts and, if there are none, assigns its commit
  // timestamp (normal mode: the next one, begun on the commit watermark;
  // managed mode: txn->commitTs) and takes over txn->conflictKeys (left
  // empty) for the checks of later commits. A conflict changes nothing.
  // Errors (managed mode with conflict detection only): a commit timestamp
  // below the last discard horizon.
  // REQUIRES: the caller holds writeChLock() until its request is queued.
  Result<CommitTs> newCommitTs(OracleTxn* txn) REQUIRES(writeChLock_) EXCLUDES(mu_);

  // Normal mode: releases txn's read timestamp, at most once per txn.
  void doneRead(OracleTxn* txn) EXCLUDES(mu_);
  // Normal mode: the writes of commit timestamp `ts` are applied (or failed).
  void doneCommit(uint64_t ts);

  uint64_t nextTs() EXCLUDES(mu_);
  void incrementNextTs() EXCLUDES(mu_);
  // Sets nextTxnTs (start values at open; loaders).
  void setNextTs(uint64_t ts) EXCLUDES(mu_);

  // Versions at or below this timestamp are invisible to every reader.
  uint64_t discardAtOrBelow() EXCLUDES(mu_);
  // Managed mode: moves the discard horizon and prunes committed records.
  // Errors: with conflict detection, lowering the horizon.
  Status setDiscardTs(uint64_t ts) EXCLUDES(mu_);

  // Ends both watermark tasks. Idempotent.
  void Stop() EXCLUDES(mu_);

  // Held by a committing transaction from newCommitTs until its request is
  // in the write queue, so requests enter the queue in timestamp order.
  //   MutexLock order(&oracle->writeChLock());
  Mutex& writeChLock() RETURN_CAPABILITY(writeChLock_) { return writeChLock_; }

  y::WaterMark& txnMark() { return *txnMark_; }
  y::WaterMark& readMark() { return *readMark_; }
  bool isManaged() const { return isManaged_; }
  bool detectConflicts() const { return detectConflicts_; }

  // Number of committed-transaction records kept for conflict detection.
  size_t committedTxnCount() EXCLUDES(mu_);

 private:
  struct CommittedTxn {
    uint64_t ts;
    FingerprintSet conflictKeys;
  };

  bool hasConflictLocked(const OracleTxn& txn) const REQUIRES(mu_);
  // Counts one more reader at nextTxnTs - 1 (slow path of readTs).
  Result<OracleReadGroup*> joinLocked() REQUIRES(mu_);
  // Drops txn's reader: from its group, else the one counted at its
  // timestamp (see readers_).
  void releaseReadLocked(OracleTxn* txn) REQUIRES(mu_);
  // Drops one reader from `g`; the last one ends the group.
  void leave(OracleReadGroup* g) EXCLUDES(mu_);
  void leaveLocked(OracleReadGroup* g) REQUIRES(mu_);
  // The reader count of `g` reached zero: its timestamp is done on
  // readMark_ and the group goes back to the free list.
  void endGroupLocked(OracleReadGroup* g) REQUIRES(mu_);
  // nextTxnTs moved: readers must not join the group of the old timestamp
  // without the lock.
  void retireCurrentLocked() REQUIRES(mu_);
  void cleanupCommittedTransactionsLocked() REQUIRES(mu_);

  const bool isManaged_;
  const bool detectConflicts_;

  // Taken before the oracle lock by a committing transaction.
  Mutex writeChLock_ ACQUIRED_BEFORE(mu_);
  Mutex mu_;  // the oracle lock
  uint64_t nextTxnTs_ GUARDED_BY(mu_) = 0;
  uint64_t discardTs_ GUARDED_BY(mu_) = 0;
  std::vector<CommittedTxn> committedTxns_ GUARDED_BY(mu_);  // in commit order
  uint64_t lastCleanupTs_ GUARDED_BY(mu_) = 0;
  // Readers by read timestamp, one group per timestamp with readers. A
  // timestamp is begun on readMark_ when its group's first reader comes and
  // done when its last one goes: every read between two commits shares one
  // timestamp, and the mark's bookkeeping (a heap under its own lock) would
  // otherwise run twice per reader.
  //
  // Every group whose count is above zero is readers_[its ts]. A group at
  // zero is ending: its last reader is on the way to endGroupLocked, and a
  // reader that comes meanwhile starts a new group for the timestamp.
  std::unordered_map<uint64_t, OracleReadGroup*> readers_ GUARDED_BY(mu_);
  // The group of nextTxnTs - 1 while it has readers, else null. readTs
  // joins it without the lock by raising its count from above zero (see
  // readTs for why that is enough). Stored under mu_; a group is never
  // freed before the oracle, so a stale pointer still points at a group.
  std::atomic<OracleReadGroup*> current_{nullptr};
  // Every group ever made (freed with the oracle) and those not in use.
  std::vector<std::unique_ptr<OracleReadGroup>> groups_ GUARDED_BY(mu_);
  std::vector<OracleReadGroup*> freeGroups_ GUARDED_BY(mu_);

  std::unique_ptr<z::Closer> closer_;
  std::unique_ptr<y::WaterMark> txnMark_;   // "vallow.TxnTimestamp"
  std::unique_ptr<y::WaterMark> readMark_;  // "vallow.PendingReads"
  std::once_flag stopped_;
  // Set at the start of Stop(); readTs refuses from then on. Read under mu_,
  // so a reader either registers before Stop or sees the flag.
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace vallow

#endif  // VALLOW_ORACLE_H_
