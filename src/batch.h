// WriteBatch: writes any number of entries without the size limit of one
// transaction, for bulk loading.
//
// A batch fills an update transaction until the next entry would make it
// too big (ErrTxnTooBig), commits it asynchronously (Txn::CommitWith),
// starts the next one and goes on; a throttle keeps at most 16 commits (or
// SetMaxPendingTxns' limit) in flight. Flush commits what is pending and
// waits for every commit; Cancel waits for the commits in flight and drops
// what is pending. The first error of any commit is kept (later ones are
// dropped) and returned by every later write and by Flush: a batch that
// failed stops taking entries. Entries of one batch are not atomic as a
// whole: each commit is, and commits may land in any order.
//
// Three kinds, fixed when the batch is made (DB::NewWriteBatch,
// NewWriteBatchAt, NewManagedWriteBatch): normal mode (oracle commit
// timestamps), managed mode at one commit timestamp for every entry, and
// managed mode where every entry carries its own version (SetEntryAt,
// DeleteAt, Write, WriteList).
//
// Ownership: the caller owns the batch; the database must outlive it. The
// destructor cancels a batch that was neither flushed nor cancelled, so no
// commit callback outlives it.
//
// Thread safety: every public method may be called from any thread; one
// lock serialises them. Commit callbacks run on the database's callback
// tasks and touch only the error holder and the throttle.
#ifndef VALLOW_BATCH_H_
#define VALLOW_BATCH_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "entry.h"
#include "pb/vallowpb4.pb.h"
#include "y/throttle.h"
#include "z/buffer.h"

namespace vallow {

class DB;
class Txn;

// "SetEntryAt can only be used in managed mode. Use SetEntry instead"
extern const Status ErrSetEntryAtNotManaged;
// "version of a record to write must not be 0": a record given to Write or
// WriteList without a version of its own (it would land at version 0,
// below every reader's snapshot, and never be seen).
extern const Status ErrZeroVersionRecord;

class WriteBatch {
 public:
  ~WriteBatch();  // Cancel() unless finished
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Replaces the limit of commits in flight (at least 1). Call it before
  // the first entry: once a commit has been handed out it does nothing.
  void SetMaxPendingTxns(int max) EXCLUDES(mu_);

  // Add one entry. Errors: those of Txn::SetEntry (ErrDiscardedTxn after
  // Flush or Cancel, ErrEmptyKey, size errors, ErrDBClosed ...); an entry
  // too big even for an empty transaction (ErrTxnTooBig, kept as the
  // batch's error); the stored error of an earlier commit.
  Status Set(std::string_view key, std::string_view value) EXCLUDES(mu_);
  Status SetEntry(Entry e) EXCLUDES(mu_);
  // Managed mode: `e` at version `ts`. In normal mode:
  // ErrSetEntryAtNotManaged.
  Status SetEntryAt(Entry e, uint64_t ts) EXCLUDES(mu_);
  // A deletion of `key` (at version `ts` for DeleteAt).
  Status Delete(std::string_view key) EXCLUDES(mu_);
  Status DeleteAt(std::string_view key, uint64_t ts) EXCLUDES(mu_);
  // Every record of `buf` (length-framed records, see z::Buffer), each a
  // marshalled KV; or every KV of `list`. A record becomes an entry with its
  // key, value, version and the first byte of its user meta; its expiry and
  // meta are not carried over. Errors: a record that does not parse, a
  // record of version 0 (ErrZeroVersionRecord), and those of SetEntry;
  // records before the failing one stay added.
  Status Write(const z::Buffer& buf) EXCLUDES(mu_);
  Status WriteList(const vallowpb4::KVList& list) EXCLUDES(mu_);

  // Commits what is pending, waits for every commit and returns the first
  // error. A failing final commit leaves the batch unfinished (Cancel or
  // the destructor then waits for what is in flight). A second Flush:
  // ErrCommitAfterFinish.
  Status Flush() EXCLUDES(mu_);
  // Waits for the commits in flight and drops the pending entries; the
  // batch takes no more entries. Errors while finishing are logged.
  void Cancel() EXCLUDES(mu_);
  // The stored error, if any.
  Status Error() const EXCLUDES(errMu_);

 private:
  friend class DB;

  // newWriteBatch: a fresh update transaction and a throttle of 16.
  WriteBatch(DB* db, bool isManaged, uint64_t commitTs);

  // A write-only transaction with room for `expected` entries.
  std::unique_ptr<Txn> newTxn(size_t expected) const;
  // The three steps of adding an entry: try, on ErrTxnTooBig commit and
  // try once more in the new transaction.
  Status handleEntry(Entry e) REQUIRES(mu_);
  Status writeKV(const vallowpb4::KV& kv) REQUIRES(mu_);
  // Hands the current transaction to CommitWith and starts the next one.
  Status commit() REQUIRES(mu_);
  // Stores `err` unless an error is stored already.
  void setErr(const Status& err) EXCLUDES(errMu_);

  DB* const db_;
  const bool isManaged_;
  const uint64_t commitTs_;  // managed mode: every transaction's; 0: entries carry theirs

  Mutex mu_;
  std::unique_ptr<Txn> txn_ GUARDED_BY(mu_);
  // Commits in flight hold a pointer; Finish() (Flush, Cancel) waits for
  // them before it may go.
  std::unique_ptr<y::Throttle> throttle_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  bool throttleFinished_ GUARDED_BY(mu_) = false;
  bool committed_ GUARDED_BY(mu_) = false;  // a commit has been handed out

  mutable Mutex errMu_;
  Status err_ GUARDED_BY(errMu_);  // the first error of any commit; set once
};

}  // namespace vallow

#endif  // VALLOW_BATCH_H_
