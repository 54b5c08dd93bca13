/*
 * Keeps a value as a series of operands under one key and folds them with a caller-supplied
 * function. Add writes an operand as a new version of the key in its own transaction, without
 * reading the old value. Get folds the stored versions on each call, while a background task
 * periodically does the same fold and writes the result back, so later reads have fewer versions
 * to visit. Both share iterateAndMerge, and mu_ keeps a Get from overlapping a compaction's fold.
 */
#include "merge.h"

#include <utility>
#include <vector>

#include "db.h"
#include "entry.h"
#include "iterator.h"
#include "meta.h"
#include "txn.h"
#include "y/key.h"

namespace vallow {

std::unique_ptr<MergeOperator> DB::GetMergeOperator(std::string_view key, MergeFunc f,
                                                    std::chrono::nanoseconds dur) {
  std::unique_ptr<MergeOperator> op(new MergeOperator(this, std::string(key), std::move(f)));
  op->start(dur);
  return op;
}

MergeOperator::MergeOperator(DB* db, std::string key, MergeFunc f)
    : db_(db), key_(std::move(key)), f_(std::move(f)) {}

MergeOperator::~MergeOperator() { Stop(); }

void MergeOperator::start(std::chrono::nanoseconds dur) {
  closer_ = z::NewCloser(1);
  closer_->Spawn([this, dur] { runCompactions(dur); });
}

void MergeOperator::runCompactions(std::chrono::nanoseconds dur) {
  const std::shared_ptr<Context>& stop = closer_->HasBeenClosed();
  bool stopping = false;
  while (!stopping) {
    // WaitFor is true once the stop signal came: merge one last time.
    stopping = stop->WaitFor(std::chrono::duration_cast<Context::Clock::duration>(dur));
    if (Status s = compact(); !s.ok()) {
      db_->opt().Errorf("failure while running merge operation: {}", s.message());
    }
  }
  closer_->Done();
}

// Returns once the background task has made its last pass, so the task cannot use the operator
// after its destructor. closer_ is null if start never ran.
void MergeOperator::Stop() {
  if (closer_) closer_->SignalAndWait();
}

Status MergeOperator::Add(std::string_view val) {
  return db_->Update([&](Txn* txn) -> Status {
    Entry e = NewEntry(key_, val);
    e.meta = bitMergeEntry;
    return txn->SetEntry(std::move(e));
  });
}

Result<MergeOperator::Merged> MergeOperator::iterateAndMerge(Txn* txn) {
  IteratorOptions o;
  o.AllVersions = true;
  std::unique_ptr<Iterator> it = txn->NewKeyIterator(key_, o);
  Merged m;
  Status err;
  for (it->Rewind(); it->Valid(); it->Next()) {
    Item* item = it->Item();
    if (item->IsDeletedOrExpired()) break;
    Result<std::string> v = item->ValueCopy();
    if (!v.ok()) {
      err = v.status();
      break;
    }
    if (m.versions == 0) {
      m.value = std::move(*v);
      m.latest = item->Version();
    } else {
      // The older operand goes first: versions read as 3, 2, 1 give f_(2, 3), then f_(1, that
      // result).
      m.value = f_(*v, m.value);
    }
    m.versions++;
    // An earlier compaction's result already contains everything older. With addition, 1, 2, 3
    // compacted to 6 and then Add of 4 gives f_(6, 4) = 10; reading on would count the old
    // operands again.
    if (item->DiscardEarlierVersions()) break;
  }
  Status closed = it->Close();
  if (!err.ok()) return err;
  if (!closed.ok()) return closed;
  if (m.versions == 0) return ErrKeyNotFound;
  return m;
}

Result<std::string> MergeOperator::Get() {
  ReaderLock l(&mu_);
  std::string value;
  Status s = db_->View([&](Txn* txn) -> Status {
    Result<Merged> m = iterateAndMerge(txn);
    if (!m.ok()) return m.status();
    value = std::move(m->value);
    return Status();
  });
  if (!s.ok()) return s;
  return value;
}

Status MergeOperator::compact() {
  WriterLock l(&mu_);
  if (db_->isClosed()) return ErrDBClosed;
  std::unique_ptr<Txn> txn = db_->NewTransaction(false);
  Result<Merged> m = iterateAndMerge(txn.get());
  txn->Discard();
  // A key without live operands is normal here, so the periodic task does not log it as a failure.
  if (!m.ok()) return m.status().Is(ErrKeyNotFound) ? Status() : m.status();
  if (m->versions < 2) return Status();  // nothing to merge
  // The result replaces the newest operand (same version) and, through
  // bitDiscardEarlierVersions, hides the older ones from reads and lets
  // compaction drop them.
  Entry e;
  e.Key = y::KeyWithTs(key_, m->latest);
  e.Value = std::move(m->value);
  e.meta = bitDiscardEarlierVersions;
  e.version = m->latest;
  std::vector<Entry> entries;
  entries.push_back(std::move(e));
  // The callback captures the database instead of this, so it does not depend on the operator's
  // lifetime.
  DB* db = db_;
  return db_->batchSetAsync(std::move(entries), [db](Status s) {
    if (!s.ok())
      db->opt().Errorf("failed to insert the result of merge compaction: {}", s.message());
  });
}

}  // namespace vallow
