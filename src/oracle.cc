#include "oracle.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "base/context.h"
#include "y/checksum.h"
#include "y/error.h"

namespace vallow {

// The readers of one read timestamp. Groups are reused, never freed before
// the oracle: readTs may raise the count of a group it loaded from
// current_ after that group ended and began again for a later timestamp,
// and must then find a group, with a timestamp that is still valid.
struct OracleReadGroup {
  // Written under the oracle lock while `refs` is zero, before the store
  // that makes refs positive (release); read after raising refs from above
  // zero (acquire), which holds the group at this timestamp.
  std::atomic<uint64_t> ts{0};
  // Readers counted here. Raised without the lock only from above zero.
  std::atomic<int64_t> refs{0};
};

namespace {

// Counts one more reader in `g` if it has any: a group whose count reached
// zero is ending and must not be joined. Acquire on success: pairs with
// the release that made the count positive, after the group's timestamp
// was written.
bool tryJoin(OracleReadGroup* g) {
  int64_t refs = g->refs.load(std::memory_order_relaxed);
  while (refs > 0 && !g->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
  }
  return refs > 0;
}

}  // namespace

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
    // From here readTs takes the lock, and sees the flag.
    retireCurrentLocked();
  }
  std::call_once(stopped_, [this] { closer_->SignalAndWait(); });
}

// Why joining current_ without the lock gives a valid read timestamp.
// A commit moves nextTxnTs under mu_ and, in the same critical section,
// begins its timestamp on txnMark_ and clears current_. So:
//  - a reader that joins a group holds a timestamp that was nextTxnTs - 1
//    while the group was made, under mu_, after every commit at or below
//    it had begun on txnMark_: WaitForMark below then waits for all of
//    them, and no commit above it is visible. A read timestamp never sees
//    part of a commit.
//  - a reader that starts after a Commit returned loads current_ after
//    that commit cleared it (the commit's return follows its newCommitTs),
//    so the group it joins, or the one the lock path gives it, was made
//    after that commit: its timestamp is at or above the commit's. Later
//    groups only have later timestamps (setNextTs aside, which runs at
//    open and in loaders, with no concurrent commit).
//  - a group joined after it ended and began again (it is reused) is a
//    later group: the same holds.
// The count being above zero while the reader joins keeps the group's
// timestamp begun on readMark_, so the discard horizon stays below it.
Result<uint64_t> Oracle::readTs(bool waitForCommits, OracleTxn* txn) {
  if (isManaged_) {
    return Status::FailedPrecondition("ReadTs should not be retrieved for managed DB");
  }
  OracleReadGroup* g = txn != nullptr ? current_.load(std::memory_order_acquire) : nullptr;
  bool joined = false;
  if (g != nullptr) {
    joined = tryJoin(g);
  }
  if (!joined) {
    MutexLock l(&mu_);
    VALLOW_ASSIGN_OR_RETURN(g, joinLocked());
  }
  const uint64_t read_ts = g->ts.load(std::memory_order_relaxed);
  if (txn != nullptr) {
    txn->readGroup = g;
  } else {
    // Released by timestamp: readers_ finds the group, which this reader
    // keeps alive.
    g = nullptr;
  }
  if (!waitForCommits) return read_ts;
  // Every commit at or below read_ts must be applied before this reader
  // looks; the wait happens without the oracle lock.
  Status s = txnMark_->WaitForMark(nullptr, read_ts);  // nullptr: never cancelled
  if (!s.ok()) {
    // Stopped while waiting: the reader never starts, so its mark goes.
    OracleTxn gone;
    gone.readTs = read_ts;
    gone.readGroup = g;
    if (txn != nullptr) txn->readGroup = nullptr;
    MutexLock l(&mu_);
    releaseReadLocked(&gone);
    return s;
  }
  return read_ts;
}

Result<OracleReadGroup*> Oracle::joinLocked() {
  if (stopping_) return y::ErrWaterMarkStopped;
  const uint64_t ts = nextTxnTs_ - 1;
  auto it = readers_.find(ts);
  if (it != readers_.end()) {
    // Readers leave without the lock: raise the count only from above
    // zero, as readTs does.
    OracleReadGroup* g = it->second;
    if (tryJoin(g)) {
      current_.store(g, std::memory_order_release);
      return g;
    }
    // Ending: its last reader waits for mu_. A new group takes its place.
  }
  OracleReadGroup* g;
  if (!freeGroups_.empty()) {
    g = freeGroups_.back();
    freeGroups_.pop_back();
  } else {
    groups_.push_back(std::make_unique<OracleReadGroup>());
    g = groups_.back().get();
  }
  g->ts.store(ts, std::memory_order_relaxed);
  readMark_->Begin(ts);
  readers_[ts] = g;
  // Release: a reader that raises refs from here sees ts.
  g->refs.store(1, std::memory_order_release);
  current_.store(g, std::memory_order_release);
  return g;
}

void Oracle::retireCurrentLocked() { current_.store(nullptr, std::memory_order_release); }

void Oracle::leave(OracleReadGroup* g) {
  // acq_rel: the last reader's end sees every other reader's.
  if (g->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  MutexLock l(&mu_);
  endGroupLocked(g);
}

void Oracle::leaveLocked(OracleReadGroup* g) {
  if (g->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) endGroupLocked(g);
}

void Oracle::endGroupLocked(OracleReadGroup* g) {
  const uint64_t ts = g->ts.load(std::memory_order_relaxed);
  auto it = readers_.find(ts);
  if (it != readers_.end() && it->second == g) readers_.erase(it);
  // No reader joins it without the lock from here (its count is zero);
  // a reader that loaded it from current_ fails to raise it.
  if (current_.load(std::memory_order_relaxed) == g) retireCurrentLocked();
  readMark_->Done(ts);
  freeGroups_.push_back(g);
}

void Oracle::releaseReadLocked(OracleTxn* txn) {
  if (txn->readGroup != nullptr) {
    OracleReadGroup* g = txn->readGroup;
    txn->readGroup = nullptr;
    leaveLocked(g);
    return;
  }
  auto it = readers_.find(txn->readTs);
  if (it == readers_.end()) {
    // A timestamp readTs never handed out: the mark alone knows it.
    readMark_->Done(txn->readTs);
    return;
  }
  leaveLocked(it->second);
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
    if (!txn->doneRead.exchange(true, std::memory_order_acq_rel)) releaseReadLocked(txn);
    cleanupCommittedTransactionsLocked();
    ts = nextTxnTs_;
    nextTxnTs_++;
    retireCurrentLocked();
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
  if (txn->readGroup != nullptr) {
    OracleReadGroup* g = txn->readGroup;
    txn->readGroup = nullptr;
    leave(g);
    return;
  }
  MutexLock l(&mu_);
  releaseReadLocked(txn);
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
  retireCurrentLocked();
}

void Oracle::setNextTs(uint64_t ts) {
  MutexLock l(&mu_);
  nextTxnTs_ = ts;
  retireCurrentLocked();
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
