#include "oracle.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "base/context.h"
#include "y/checksum.h"
#include "y/error.h"

namespace vallow {

uint64_t KeyFingerprint(std::string_view key) {
  // Fingerprints never leave the process, so a per-process seed costs
  // nothing and keeps crafted keys from colliding on purpose.
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return y::XXHash64(key, seed);
}

std::unique_ptr<Oracle> newOracle(const Options& opt) { return std::make_unique<Oracle>(opt); }

Oracle::Oracle(bool managed, bool detect_conflicts)
    : isManaged_(managed),
      detectConflicts_(detect_conflicts),
      closer_(std::make_unique<z::Closer>(2)),
      txnMark_(std::make_unique<y::WaterMark>("vallow.TxnTimestamp")),
      readMark_(std::make_unique<y::WaterMark>("vallow.PendingReads")) {
  txnMark_->Init(closer_.get());
  readMark_->Init(closer_.get());
}

Oracle::~Oracle() { Stop(); }

void Oracle::Stop() {
  {
    MutexLock l(&mu_);
    stopping_ = true;
  }
  std::call_once(stopped_, [this] { closer_->SignalAndWait(); });
}

Result<uint64_t> Oracle::readTs(bool waitForCommits) {
  if (isManaged_) {
    return Status::FailedPrecondition("ReadTs should not be retrieved for managed DB");
  }
  uint64_t read_ts;
  {
    MutexLock l(&mu_);
    if (stopping_) return y::ErrWaterMarkStopped;
    read_ts = nextTxnTs_ - 1;
    if (readers_[read_ts]++ == 0) readMark_->Begin(read_ts);
  }
  if (!waitForCommits) return read_ts;
  // Every commit at or below read_ts must be applied before this reader
  // looks; the wait happens without the oracle lock.
  Status s = txnMark_->WaitForMark(nullptr, read_ts);  // nullptr: never cancelled
  if (!s.ok()) {
    // Stopped while waiting: the reader never starts, so its mark goes.
    MutexLock l(&mu_);
    releaseReadLocked(read_ts);
    return s;
  }
  return read_ts;
}

bool Oracle::hasConflictLocked(const OracleTxn& txn) const {
  if (txn.reads.empty()) return false;
  for (const CommittedTxn& c : committedTxns_) {
    // Only transactions that committed after txn's snapshot can conflict.
    if (c.ts <= txn.readTs) continue;
    for (uint64_t ro : txn.reads) {
      if (c.conflictKeys.count(ro) != 0) return true;
    }
  }
  return false;
}

Result<CommitTs> Oracle::newCommitTs(OracleTxn* txn) {
  MutexLock l(&mu_);
  if (hasConflictLocked(*txn)) return CommitTs{0, true};

  uint64_t ts;
  if (isManaged_) {
    ts = txn->commitTs;
    // The application chose ts; committing below the horizon it set itself
    // would let this commit's records be pruned while readers still need
    // them. Reject it instead of ending the process.
    if (detectConflicts_ && ts < lastCleanupTs_) {
      return Status::InvalidArgument(
          fmt::format("Commit timestamp {} is below the discard timestamp {}", ts, lastCleanupTs_));
    }
  } else {
    if (!txn->doneRead.exchange(true, std::memory_order_acq_rel)) releaseReadLocked(txn->readTs);
    cleanupCommittedTransactionsLocked();
    ts = nextTxnTs_;
    nextTxnTs_++;
    txnMark_->Begin(ts);
    // Invariant: nextTxnTs only grows and the horizon never passes a read mark in use.
    y::AssertTrue(ts >= lastCleanupTs_);
  }
  if (detectConflicts_) {
    // Taken over, not copied: the set can hold a fingerprint per entry of a
    // large batch, and this runs under mu_.
    committedTxns_.push_back(CommittedTxn{ts, std::move(txn->conflictKeys)});
    txn->conflictKeys.clear();  // a moved-from set is valid but unspecified
  }
  return CommitTs{ts, false};
}

void Oracle::cleanupCommittedTransactionsLocked() {
  if (!detectConflicts_) return;
  uint64_t max_read_ts = isManaged_ ? discardTs_ : readMark_->DoneUntil();
  // Invariant: the horizon only moves forward (setDiscardTs refuses going back).
  y::AssertTrue(max_read_ts >= lastCleanupTs_);
  if (max_read_ts == lastCleanupTs_) return;
  lastCleanupTs_ = max_read_ts;
  // Every reader at or below max_read_ts has finished: records of commits at
  // or below it can no longer conflict with anyone.
  committedTxns_.erase(std::remove_if(committedTxns_.begin(), committedTxns_.end(),
                                      [&](const CommittedTxn& c) { return c.ts <= max_read_ts; }),
                       committedTxns_.end());
}

void Oracle::doneRead(OracleTxn* txn) {
  // exchange makes the release happen once even if Discard races a commit.
  if (txn->doneRead.exchange(true, std::memory_order_acq_rel)) return;
  MutexLock l(&mu_);
  releaseReadLocked(txn->readTs);
}

void Oracle::releaseReadLocked(uint64_t ts) {
  auto it = readers_.find(ts);
  if (it == readers_.end()) {
    // A timestamp readTs never handed out: the mark alone knows it.
    readMark_->Done(ts);
    return;
  }
  if (--it->second > 0) return;
  readers_.erase(it);
  readMark_->Done(ts);
}

void Oracle::doneCommit(uint64_t ts) {
  if (isManaged_) return;
  txnMark_->Done(ts);
}

uint64_t Oracle::nextTs() {
  MutexLock l(&mu_);
  return nextTxnTs_;
}

void Oracle::incrementNextTs() {
  MutexLock l(&mu_);
  nextTxnTs_++;
}

void Oracle::setNextTs(uint64_t ts) {
  MutexLock l(&mu_);
  nextTxnTs_ = ts;
}

uint64_t Oracle::discardAtOrBelow() {
  if (isManaged_) {
    MutexLock l(&mu_);
    return discardTs_;
  }
  return readMark_->DoneUntil();
}

Status Oracle::setDiscardTs(uint64_t ts) {
  MutexLock l(&mu_);
  // A lower horizon would let records already pruned be needed again.
  if (detectConflicts_ && ts < lastCleanupTs_) {
    return Status::InvalidArgument(
        fmt::format("Discard timestamp {} is below the current one {}", ts, lastCleanupTs_));
  }
  discardTs_ = ts;
  cleanupCommittedTransactionsLocked();
  return Status();
}

size_t Oracle::committedTxnCount() {
  MutexLock l(&mu_);
  return committedTxns_.size();
}

}  // namespace vallow
