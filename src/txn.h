// Txn: the unit of reading and writing that applications use.
//
// A transaction reads a consistent snapshot of the database at its read
// timestamp. An update transaction also buffers its writes in memory (the
// pending writes, the last write of each key) until Commit, which asks the
// oracle for a commit timestamp, fails with ErrConflict when a key this
// transaction read was committed by another transaction after its snapshot,
// stamps every write with the commit timestamp and hands the whole batch to
// the write pipeline as one request. In normal mode the batch carries the
// bitTxn bit on every entry and ends with a marker entry (key "!vallow!txn"
// at the commit timestamp, meta bitFinTxn, the commit timestamp in decimal
// as value); replay of the memtable logs applies a transaction only when it
// finds its marker, so a commit is all or nothing across a crash.
//
// Two modes, fixed by the database: normal (the oracle hands out read and
// commit timestamps; DB::NewTransaction, Commit) and managed (the
// application gives both; DB::NewTransactionAt, CommitAt).
//
// Ownership: DB::NewTransaction returns the Txn to its caller, who ends it
// with Discard, Commit or CommitWith (the destructor discards as a last
// resort). A transaction keeps the entries it is given (by value) and changes
// them at commit. The database must outlive its transactions.
//
// Thread safety: writes, Commit, CommitWith and Discard come from one thread.
// Get may be called from several threads at once (the read set has its own
// lock); it must not race with writes or the end of the transaction.
#ifndef VALLOW_TXN_H_
#define VALLOW_TXN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "entry.h"
#include "item.h"
#include "iterator.h"
#include "oracle.h"
#include "pending_writes_iterator.h"

namespace vallow {

class DB;
class Request;

// The transaction's fixed errors; compare with Status::Is.
extern const Status ErrReadOnlyTxn;   // "No sets or deletes are allowed in a read-only transaction"
extern const Status ErrDiscardedTxn;  // "This transaction has been discarded. Create a new one"
extern const Status ErrEmptyKey;      // "Key cannot be empty"
extern const Status ErrInvalidKey;    // "Key is using a reserved !vallow! prefix"
extern const Status ErrConflict;      // "Transaction Conflict. Please retry" (code kAborted)
extern const Status ErrKeyNotFound;   // "Key not found"
// "Unclosed iterator at time of Txn.Discard.": Commit, CommitWith or
// CommitAt while an iterator of the transaction is open.
extern const Status ErrUnclosedIterator;

// Longest user key a transaction accepts, in bytes.
inline constexpr int64_t kMaxKeySize = 65000;

// "<Key|Value> with size <n> exceeded <limit> limit. <Key|Value>:\n<hex
// dump of at most the first 1024 bytes>". `what` is "Key" or "Value".
Status exceedsSizeError(std::string_view what, int64_t limit, std::string_view data);

// The end-of-transaction marker for commit timestamp `commitTs`: internal
// key "!vallow!txn" at commitTs, value the decimal text of commitTs, meta
// bitFinTxn only. Its value threshold is fixed at the maximum so that the
// marker always stays inline in the memtable log: replay reads its value as
// a number and would stop at a value pointer.
Entry txnEndMarker(uint64_t commitTs);

class Txn {
 public:
  ~Txn();  // Discard()
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // Buffers a write of `value` under `key`. Errors, each leaving the
  // transaction unchanged: ErrReadOnlyTxn, ErrDiscardedTxn, ErrEmptyKey,
  // ErrInvalidKey, the key or value size error, ErrBannedKey, ErrTxnTooBig.
  Status Set(std::string_view key, std::string_view value);
  // As Set, for an entry that may carry UserMeta, ExpiresAt and the discard
  // or merge bits. The transaction keeps `e` and changes it at commit.
  Status SetEntry(Entry e);
  // Buffers a deletion of `key` (a write with bitDelete); errors as Set.
  Status Delete(std::string_view key);

  // The version of `key` this transaction sees: its own pending write if it
  // has one (version = read timestamp), else the newest stored version at or
  // below the read timestamp. Errors: ErrEmptyKey, ErrDiscardedTxn,
  // ErrDBClosed (begun after the close), ErrBannedKey, ErrKeyNotFound (nothing, deleted or
  // expired), a read error wrapped "DB::Get key: <quoted key>".
  Result<Item> Get(std::string_view key);

  uint64_t ReadTs() const { return orcTxn_.readTs; }

  // An iterator over what this transaction sees (see iterator.h); the
  // caller closes it before the transaction ends. Ends the process on a
  // discarded transaction. On a closed database the iterator is empty and
  // its status() is ErrDBClosed.
  std::unique_ptr<Iterator> NewIterator(IteratorOptions opt);
  // The versions of `key` (Prefix = key, whole key, AllVersions). Ends the
  // process when opt.Prefix is set.
  std::unique_ptr<Iterator> NewKeyIterator(std::string_view key, IteratorOptions opt);

  // Commits the pending writes and waits until they are applied. No pending
  // writes: discards and returns ok. An open iterator of the transaction:
  // ErrUnclosedIterator, the transaction stays open. A failed precheck ("Trying to commit a
  // discarded txn", "CommitTs cannot be zero. Please use commitAt instead")
  // leaves the transaction open; any other outcome discards it. Errors:
  // ErrConflict, ErrTxnTooBig, the blocked-writes error, the write's error.
  Status Commit();

  // Commits without waiting; `cb` gets the outcome on a task of the
  // database's, never in the caller's thread (except for a failed precheck,
  // reported directly). REQUIRES: cb is set.
  void CommitWith(std::function<void(Status)> cb);

  // Managed mode: commits at `commitTs`. Without a callback as Commit
  // (returns its result), else as CommitWith (returns ok).
  Status CommitAt(uint64_t commitTs, std::function<void(Status)> cb);

  // Ends the transaction and releases its read timestamp. Safe to call more
  // than once. REQUIRES: no iterator of this transaction is open.
  void Discard();

  // The pending-writes iterator; nullptr for a read-only transaction or one
  // without pending writes.
  std::unique_ptr<PendingWritesIterator> newPendingWritesIterator(bool reversed) const;

  // Records that `key` was read (update transactions only): a commit after
  // this snapshot that wrote `key` makes this transaction conflict.
  void addReadKey(std::string_view key) EXCLUDES(readsLock_);

  // Iterators opened on this transaction and not yet closed.
  std::atomic<int32_t>& numIterators() { return numIterators_; }
  DB* db() const { return db_; }
  bool update() const { return update_; }
  bool discarded() const { return discarded_; }

 private:
  friend class DB;
  // Sets the commit timestamp of its managed transactions; retries an entry
  // refused as too big in the next transaction (modify).
  friend class WriteBatch;

  // Waits for a sent request and finishes the commit (releases the commit
  // timestamp in normal mode). Run exactly once.
  struct PendingCommit {
    Request* req = nullptr;
    Oracle* orc = nullptr;
    uint64_t commitTs = 0;
    bool normal = false;
    Status wait();
  };

  // newTransaction of the database: `managed` transactions get their read
  // timestamp from the caller (set before use). A `writeOnly` transaction
  // (a write batch's, which never reads and is never handed out) does not
  // wait for earlier commits to be applied before it starts, so a batch can
  // keep several commits in flight.
  // Its writes are appended to writeList_ instead of being looked up in
  // pendingWrites_.
  Txn(DB* db, bool update, bool managed, bool writeOnly = false);

  // Takes `e` only on success: after an error it is as it was (its value
  // threshold may be fixed), so a caller may try it again elsewhere.
  Status modify(Entry&& e);
  Status checkSize(Entry* e);
  // "Trying to commit a discarded txn", or, when every write lacks a version
  // of its own in managed mode with no commit timestamp, "CommitTs cannot be
  // zero...". Sets *keepTogether.
  Status commitPrecheck(bool* keepTogether) const;
  Result<PendingCommit> commitAndSend(bool keepTogether);
  // Write-only transactions: room for `expected` writes.
  void reserveWrites(size_t expected);
  bool hasPendingWrites() const {
    return writeOnly_ ? !writeList_.empty() : !pendingWrites_.empty();
  }
  // Write-only transactions: drops the writes a later write of the same key
  // replaces, as pendingWrites_ would have (see modify).
  void dedupWriteList();

  DB* const db_;
  OracleTxn orcTxn_;  // readTs, commitTs, reads, conflictKeys, doneRead
  int64_t size_;
  int64_t count_;
  Mutex readsLock_;  // guards orcTxn_.reads while iterators record reads
  // Lets pendingWrites_ be searched with a string_view without a copy.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
  };
  // User key -> its latest write.
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> pendingWrites_;
  // pendingWrites_' entries in the order their keys were first written (the
  // map's nodes never move, and nothing is erased but all at once). A commit
  // hands the entries on in this order: a writer's ascending keys reach the
  // memtable already sorted, and the walk follows the allocation order.
  std::vector<Entry*> pendingOrder_;
  std::vector<Entry> duplicateWrites_;  // displaced writes of another version (managed)
  // Write-only transactions keep every write here, in the order given, and
  // leave pendingWrites_, pendingOrder_ and duplicateWrites_ empty.
  // writeListAscending_: each key was greater than the one before, so no key
  // was written twice and the commit has nothing to drop.
  std::vector<Entry> writeList_;
  const bool writeOnly_;
  bool writeListAscending_ = true;
  std::atomic<int32_t> numIterators_{0};
  // Why this transaction has no snapshot: the oracle refused a read
  // timestamp (the database has closed, or the mode does not fit). Every
  // read, write and commit returns it.
  Status startErr_;
  bool discarded_ = false;
  const bool update_;
  const bool managed_;
};

}  // namespace vallow

#endif  // VALLOW_TXN_H_
