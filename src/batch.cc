#include "batch.h"

#include <utility>

#include "base/error.h"
#include "db.h"
#include "meta.h"
#include "txn.h"
#include "y/error.h"

namespace vallow {

const Status ErrSetEntryAtNotManaged = Status::Sentinel(
    Code::kFailedPrecondition, "SetEntryAt can only be used in managed mode. Use SetEntry instead");
const Status ErrZeroVersionRecord =
    Status::Sentinel(Code::kInvalidArgument, "version of a record to write must not be 0");

namespace {

constexpr int kDefaultMaxPendingTxns = 16;

}  // namespace

// ---- DB's batch constructors ----

std::unique_ptr<WriteBatch> DB::NewWriteBatch() {
  // Invariant of the embedding program: a managed database gives every
  // commit timestamp itself.
  if (opt_.managedTxns) {
    y::Fatal("cannot use NewWriteBatch in managed mode. Use NewWriteBatchAt instead");
  }
  return std::unique_ptr<WriteBatch>(new WriteBatch(this, false, 0));
}

std::unique_ptr<WriteBatch> DB::NewWriteBatchAt(uint64_t commitTs) {
  // Invariant of the embedding program: commit timestamps are the
  // application's only in managed mode.
  if (!opt_.managedTxns) {
    y::Fatal("cannot use NewWriteBatchAt with managedDB=false. Use NewWriteBatch instead");
  }
  return std::unique_ptr<WriteBatch>(new WriteBatch(this, true, commitTs));
}

std::unique_ptr<WriteBatch> DB::NewManagedWriteBatch() {
  // Invariant of the embedding program: versions are the application's only
  // in managed mode.
  if (!opt_.managedTxns) {
    y::Fatal("cannot use NewManagedWriteBatch with managedDB=false. Use NewWriteBatch instead");
  }
  return std::unique_ptr<WriteBatch>(new WriteBatch(this, true, 0));
}

// ---- WriteBatch ----

WriteBatch::WriteBatch(DB* db, bool isManaged, uint64_t commitTs)
    : db_(db), isManaged_(isManaged), commitTs_(commitTs) {
  MutexLock l(&mu_);
  txn_ = newTxn(0);
  throttle_ = y::NewThrottle(kDefaultMaxPendingTxns);
}

WriteBatch::~WriteBatch() {
  bool finished;
  {
    MutexLock l(&mu_);
    finished = finished_;
  }
  if (!finished) Cancel();
  // A Flush whose Finish ran: nothing is in flight any more. Otherwise
  // Cancel has waited.
}

std::unique_ptr<Txn> WriteBatch::newTxn(size_t expected) const {
  // A transaction that only writes: see Txn's constructor.
  std::unique_ptr<Txn> txn(new Txn(db_, /*update=*/true, isManaged_, /*writeOnly=*/true));
  txn->orcTxn_.commitTs = commitTs_;
  txn->reserveWrites(expected);
  return txn;
}

void WriteBatch::SetMaxPendingTxns(int max) {
  MutexLock l(&mu_);
  // Commits in flight point at the current throttle: once one has been
  // handed out, the limit stays.
  if (committed_ || finished_) return;
  throttle_ = y::NewThrottle(max);
}

void WriteBatch::setErr(const Status& err) {
  MutexLock l(&errMu_);
  if (err_.ok()) err_ = err;
}

Status WriteBatch::Error() const {
  MutexLock l(&errMu_);
  return err_;
}

Status WriteBatch::handleEntry(Entry e) {
  // A failed batch commits nothing more (commit() returns the error first):
  // saying so now beats taking entries that will never be written.
  if (Status s = Error(); !s.ok()) return s;
  // modify takes the entry only on success: a refused one is tried again
  // in the next transaction without a copy.
  Status s = txn_->modify(std::move(e));
  if (!s.Is(ErrTxnTooBig)) return s;
  if (Status c = commit(); !c.ok()) return c;
  s = txn_->modify(std::move(e));
  if (!s.ok()) setErr(s);  // does not fit even an empty transaction
  return s;
}

Status WriteBatch::Set(std::string_view key, std::string_view value) {
  MutexLock l(&mu_);
  return handleEntry(NewEntry(key, value));
}

Status WriteBatch::SetEntry(Entry e) {
  MutexLock l(&mu_);
  return handleEntry(std::move(e));
}

Status WriteBatch::SetEntryAt(Entry e, uint64_t ts) {
  if (!db_->opt().managedTxns) return ErrSetEntryAtNotManaged;
  e.version = ts;
  return SetEntry(std::move(e));
}

Status WriteBatch::Delete(std::string_view key) {
  MutexLock l(&mu_);
  Entry e;
  e.Key.assign(key.data(), key.size());
  e.meta = bitDelete;
  return handleEntry(std::move(e));
}

Status WriteBatch::DeleteAt(std::string_view key, uint64_t ts) {
  MutexLock l(&mu_);
  Entry e;
  e.Key.assign(key.data(), key.size());
  e.meta = bitDelete;
  e.version = ts;
  return handleEntry(std::move(e));
}

Status WriteBatch::writeKV(const vallowpb4::KV& kv) {
  if (kv.version() == 0) return ErrZeroVersionRecord;
  Entry e = NewEntry(kv.key(), kv.value());
  if (!kv.user_meta().empty()) e.UserMeta = static_cast<uint8_t>(kv.user_meta()[0]);
  e.version = kv.version();
  return handleEntry(std::move(e));
}

Status WriteBatch::Write(const z::Buffer& buf) {
  MutexLock l(&mu_);
  vallowpb4::KV kv;
  return buf.SliceIterate([&](std::string_view s) NO_THREAD_SAFETY_ANALYSIS -> Status {
    kv.Clear();
    if (!kv.ParseFromArray(s.data(), static_cast<int>(s.size()))) {
      return Status::InvalidArgument("a record of the buffer does not parse as a KV");
    }
    return writeKV(kv);
  });
}

Status WriteBatch::WriteList(const vallowpb4::KVList& list) {
  MutexLock l(&mu_);
  for (const vallowpb4::KV& kv : list.kv()) {
    if (Status s = writeKV(kv); !s.ok()) return s;
  }
  return Status();
}

Status WriteBatch::commit() {
  if (Status s = Error(); !s.ok()) return s;
  if (finished_) return y::ErrCommitAfterFinish;
  if (Status s = throttle_->Do(); !s.ok()) {
    setErr(s);
    return s;
  }
  committed_ = true;
  // The next transaction takes about as many entries as this one: room for
  // them up front saves growing its lists step by step.
  const size_t expected = txn_->writeList_.size();
  y::Throttle* throttle = throttle_.get();
  txn_->CommitWith([this, throttle](Status err) {
    // Runs on a callback task: only the error holder and the throttle,
    // both alive until Finish() has seen this Done.
    if (!err.ok()) setErr(err);
    throttle->Done(err);
  });
  txn_ = newTxn(expected);
  return Error();
}

Status WriteBatch::Flush() {
  y::Throttle* throttle;
  {
    MutexLock l(&mu_);
    if (Status s = commit(); !s.ok()) return s;
    finished_ = true;
    txn_->Discard();
    throttle = throttle_.get();
    throttleFinished_ = true;
  }
  // Outside the lock, so that other callers are not held up while the
  // commits finish. The throttle stays: finished_ keeps SetMaxPendingTxns
  // from replacing it, and only the destructor frees it.
  Status err = throttle->Finish();
  if (!err.ok()) {
    Status stored = Error();
    if (!stored.ok()) {
      return Status::WithMessage(
          err, fmt::format("wb.err: {} err: {}", stored.message(), err.message()));
    }
    return err;
  }
  return Error();
}

void WriteBatch::Cancel() {
  MutexLock l(&mu_);
  finished_ = true;
  if (!throttleFinished_) {
    throttleFinished_ = true;
    if (Status s = throttle_->Finish(); !s.ok()) {
      db_->opt().Errorf("WatchBatch.Cancel error while finishing: {}", s.message());
    }
  }
  txn_->Discard();
}

}  // namespace vallow
