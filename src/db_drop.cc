// The database's bulk operations: DropAll, DropPrefix and Flatten.
//
// A drop stops the write path (blockWrite: new writes fail with
// ErrBlockedWrites; the writer finishes what is queued), writes what slipped
// into the queue meanwhile, stops the flusher (which flushes everything
// queued for it), and restarts the flusher and the writer with new closers
// on every way out. Crash safety comes from the layers below: a memtable's
// log goes only after its table is in the manifest, and every table change
// is in the manifest before the levels change, so a drop cut short leaves
// each table either as it was or dropped, never a file the manifest names
// without it being there.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "compaction.h"
#include "db.h"
#include "iterator.h"
#include "levels.h"
#include "meta.h"
#include "txn.h"
#include "y/error.h"
#include "y/key.h"
#include "z/closer.h"
#include "z/histogram.h"

namespace vallow {

const Status ErrDropReadOnly =
    Status::Sentinel(Code::kFailedPrecondition, "Attempting to drop data in read-only mode.");

namespace {

std::string prefixesToString(const std::vector<std::string>& prefixes) {
  std::string out = "[";
  for (size_t i = 0; i < prefixes.size(); i++) {
    if (i > 0) out += ' ';
    out += '[';
    for (size_t j = 0; j < prefixes[i].size(); j++) {
      if (j > 0) out += ' ';
      out += std::to_string(static_cast<unsigned char>(prefixes[i][j]));
    }
    out += ']';
  }
  return out + "]";
}

template <typename T>
std::string listToString(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += ' ';
    out += fmt::format("{}", v[i]);
  }
  return out + "]";
}

// "%+v" of a compaction priority.
std::string priorityToString(const CompactionPriority& p) {
  return fmt::format(
      "{{level:{} score:{} adjusted:{} dropPrefixes:{} t:{{baseLevel:{} targetSz:{} fileSz:{}}}}}",
      p.level, p.score, p.adjusted, prefixesToString(p.dropPrefixes), p.t.baseLevel,
      listToString(p.t.targetSz), listToString(p.t.fileSz));
}

}  // namespace

// ---- Steps ----

Status DB::prepareToDrop(std::function<void()>* resume) {
  *resume = [] {};
  if (opt_.ReadOnly) return ErrDropReadOnly;
  VALLOW_RETURN_IF_ERROR(blockWrite());

  // A sender that passed the blocked-writes check just before it was set
  // may have queued after the writer stopped: write those here.
  std::vector<Request*> queued;
  while (auto r = writeCh_->TryRecv()) queued.push_back(*r);
  if (!queued.empty()) {
    Status s = writeRequests(queued);
    if (!s.ok()) opt_.Errorf("writeRequests: {}", s.message());
  }

  // The flusher flushes every memtable queued for it, then ends.
  if (closers_.memtable) {
    flushChan_->Close();
    closers_.memtable->SignalAndWait();
  }
  *resume = [this] {
    opt_.Infof("Resuming writes");
    if (closers_.memtable) {
      // The old queue is closed; the writer, which sends to it, is stopped.
      flushChan_ = std::make_unique<Chan<MemTable*>>(static_cast<size_t>(opt_.NumMemtables));
      startMemoryFlush();
      requeueImmutables();
    }
    unblockWrite();
  };
  return Status();
}

void DB::requeueImmutables() {
  std::vector<MemTable*> queued;
  {
    ReaderLock l(&lock_);
    queued = imm_;
  }
  // Blocking sends: the new flusher is already taking them. The writer is
  // not running yet, so nothing else adds to the queue meanwhile.
  for (MemTable* m : queued) (void)flushChan_->Send(m);
}

bool DB::stopCompactions() {
  if (!closers_.compactors) return false;
  closers_.compactors->SignalAndWait();
  return true;
}

void DB::startCompactions() {
  if (!closers_.compactors) return;
  closers_.compactors = z::NewCloser(0);
  lc_->startCompact(closers_.compactors.get());
}

// ---- DropAll ----

Status DB::DropAll() {
  if (isClosed()) return ErrBlockedWrites;
  if (!bulkMu_.try_lock()) return ErrBlockedWrites;
  // Taken before the drop empties the levels: a managed database has no
  // oracle to remember the versions it used.
  const uint64_t before = MaxVersion();
  std::function<void()> resume;
  Status s = dropAll(&resume);
  if (resume) resume();
  if (s.ok()) s = y::Wrap(recordDrop(before), "cannot record the drop");
  bulkMu_.unlock();
  return s;
}

Status DB::recordDrop(uint64_t floor) {
  Entry e;
  if (opt_.managedTxns) {
    e.Key = y::KeyWithTs(dropKey, std::max(floor, MaxVersion()) + 1);
    std::vector<Entry> entries;
    entries.push_back(std::move(e));
    VALLOW_RETURN_IF_ERROR(batchSet(std::move(entries)));
  } else {
    // A commit of its own, so that readers see it once it is applied and
    // the versions after it go on from it.
    OracleTxn otxn;
    VALLOW_ASSIGN_OR_RETURN(otxn.readTs, orc_->readTs(/*waitForCommits=*/false, &otxn));
    uint64_t ts = 0;
    Request* req = nullptr;
    Status s;
    {
      MutexLock order(&orc_->writeChLock());
      Result<CommitTs> cts = orc_->newCommitTs(&otxn);
      if (!cts.ok()) {
        orc_->doneRead(&otxn);
        return cts.status();
      }
      // Invariant: a transaction that read nothing cannot conflict.
      y::AssertTrue(!cts->conflict);
      ts = cts->ts;
      e.Key = y::KeyWithTs(dropKey, ts);
      std::vector<Entry> entries;
      entries.push_back(std::move(e));
      Result<Request*> sent = sendToWriteCh(std::move(entries));
      if (sent.ok()) {
        req = *sent;
      } else {
        s = sent.status();
      }
    }
    if (req != nullptr) s = req->Wait();
    // Readers must not wait for a commit that will not come.
    orc_->doneCommit(ts);
    VALLOW_RETURN_IF_ERROR(s);
  }
  if (opt_.InMemory) return Status();
  return Sync();
}

Result<uint64_t> DB::lastDropVersion() {
  uint64_t version = 0;
  auto read = [&](Txn* txn) -> Status {
    IteratorOptions o;
    o.PrefetchValues = false;
    o.InternalAccess = true;
    o.Prefix = std::string(dropKey);
    std::unique_ptr<Iterator> it = txn->NewIterator(o);
    it->Seek(dropKey);
    if (it->Valid() && it->Item()->Key() == dropKey) version = it->Item()->Version();
    return it->Close();
  };
  std::unique_ptr<Txn> txn = opt_.managedTxns
                                 ? NewTransactionAt(std::numeric_limits<uint64_t>::max(), false)
                                 : NewTransaction(false);
  Status s = read(txn.get());
  txn->Discard();
  VALLOW_RETURN_IF_ERROR(s);
  return version;
}

Status DB::dropAll(std::function<void()>* resume) {
  opt_.Infof("DropAll called. Blocking writes...");
  VALLOW_RETURN_IF_ERROR(prepareToDrop(resume));
  if (stopCompactions()) {
    // Every caller runs the resume action with bulkMu_ held (DropAll before
    // it unlocks; a load's resume takes it again).
    *resume = [this, r = *resume] {
      bulkMu_.AssertHeld();
      startCompactions();
      r();
    };
  }

  std::vector<MemTable*> released;
  MemTablesChange l(this);
  // Their logs go with their last reference; readers that still hold one
  // keep them meanwhile.
  released = std::move(imm_);
  imm_.clear();
  if (mt_ != nullptr) released.push_back(mt_);
  mt_ = nullptr;
  // Their logs' names go now, even while readers hold the memtables: a log
  // that outlived the drop would bring the dropped entries back after a
  // crash, pointing into value-log files the drop deleted. The new
  // memtable's directory sync makes the removals durable. A failed removal
  // is reported once the rest of the drop is done.
  Status logs;
  for (MemTable* m : released) {
    if (Status s = m->RemoveLog(); !s.ok() && logs.ok()) logs = s;
    m->DecrRef();
  }
  {
    MemTable* mt = nullptr;
    Status s = newMemTable(opt_, registry_.get(), &nextMemFid_, &mt);
    if (!s.ok()) return y::Wrapf(s, "cannot open new memtable");
    mt_ = mt;
  }
  writtenMaxVersion_.store(0, std::memory_order_relaxed);

  VALLOW_ASSIGN_OR_RETURN(int tables, lc_->dropTree());
  opt_.Infof("Deleted {} SSTables. Now deleting value logs...\n", tables);

  VALLOW_ASSIGN_OR_RETURN(int vlogs, vlog_.dropAll());
  // Table ids keep counting up: a table still read by an open iterator keeps
  // its file (and name) until that iterator is closed, and its deletion
  // must not take a new table's file with it.
  opt_.Infof("Deleted {} value log files. DropAll done.\n", vlogs);

  if (blockCache_) blockCache_->Clear();
  if (indexCache_) indexCache_->Clear();
  threshold_->Clear(opt_);
  if (!logs.ok()) return y::Wrapf(logs, "cannot remove the log of a dropped memtable");
  return Status();
}

// ---- DropPrefix ----

Status DB::filterPrefixesToDrop(const std::vector<std::string>& prefixes,
                                std::vector<std::string>* kept) {
  for (const std::string& prefix : prefixes) {
    Status s = View([&](Txn* txn) -> Status {
      IteratorOptions o;
      o.PrefetchValues = false;
      o.Prefix = prefix;
      std::unique_ptr<Iterator> it = txn->NewIterator(o);
      it->Seek(prefix);
      if (it->ValidForPrefix(prefix)) kept->push_back(prefix);
      return it->Close();
    });
    if (!s.ok()) return s;
  }
  return Status();
}

Status DB::DropPrefix(const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return Status();
  if (isClosed()) return ErrBlockedWrites;
  if (!bulkMu_.try_lock()) return ErrBlockedWrites;
  const uint64_t before = MaxVersion();
  std::function<void()> resume;
  Status s = dropPrefix(prefixes, &resume);
  if (resume) resume();
  if (s.ok()) s = y::Wrap(recordDrop(before), "cannot record the drop");
  bulkMu_.unlock();
  return s;
}

Status DB::dropPrefix(const std::vector<std::string>& prefixes, std::function<void()>* resume) {
  opt_.Infof("DropPrefix called for {}", prefixesToString(prefixes));
  VALLOW_RETURN_IF_ERROR(prepareToDrop(resume));

  std::vector<std::string> filtered;
  VALLOW_RETURN_IF_ERROR(filterPrefixesToDrop(prefixes, &filtered));
  if (filtered.empty()) {
    opt_.Infof("No prefixes to drop");
    return Status();
  }

  MemTablesChange l(this);
  // The active memtable becomes the newest immutable one; every immutable
  // memtable with entries becomes a level-0 table, so that the levels can
  // drop the prefixes from them too. One that cannot be flushed stays in
  // imm_ with its log (the new flusher gets it again on resume), as do the
  // ones behind it: tables must be added oldest first.
  if (mt_ != nullptr) {
    imm_.push_back(mt_);
    mt_ = nullptr;
  }
  Status flushErr;
  while (!imm_.empty()) {
    MemTable* m = imm_.front();
    if (!m->sl()->Empty()) {
      opt_.Debugf("Flushing memtable");
      Status s = handleMemTableFlush(m);
      if (!s.ok()) {
        opt_.Errorf("While trying to flush memtable: {}", s.message());
        flushErr = s;
        break;
      }
    }
    imm_.erase(imm_.begin());
    m->DecrRef();  // its table is durable and in the manifest
  }
  {
    MemTable* mt = nullptr;
    Status s = newMemTable(opt_, registry_.get(), &nextMemFid_, &mt);
    if (!s.ok() && flushErr.ok()) return y::Wrapf(s, "cannot create new mem table");
    mt_ = mt;  // null on failure: the writer makes one when it needs it
  }
  if (!flushErr.ok()) return flushErr;
  flushCv_.SignalAll();

  const bool compacting = stopCompactions();
  struct Restart {
    DB* db;
    bool on;
    ~Restart() NO_THREAD_SAFETY_ANALYSIS {
      if (on) db->startCompactions();
    }
  } restart{this, compacting};

  VALLOW_RETURN_IF_ERROR(lc_->dropPrefixes(filtered));
  opt_.Infof("DropPrefix done");
  return Status();
}

// ---- Flatten ----

Status DB::Flatten(int workers) {
  if (isClosed()) return ErrDBClosed;
  if (opt_.ReadOnly) {
    return Status::FailedPrecondition("Cannot flatten a database opened in read-only mode");
  }
  if (workers < 1) workers = 1;
  MutexLock bulk(&bulkMu_);
  if (isClosed()) return ErrDBClosed;
  // A bulk load runs with writes blocked and the compactors stopped after
  // it has released bulkMu_; restarting the compactors here would run them
  // under the load and start them a second time when it resumes.
  if (blockWrites_.load(std::memory_order_acquire) != 0) return ErrBlockedWrites;
  const bool compacting = stopCompactions();
  struct Restart {
    DB* db;
    bool on;
    ~Restart() NO_THREAD_SAFETY_ANALYSIS {
      if (on) db->startCompactions();
    }
  } restart{this, compacting};

  return flatten(workers);
}

Status DB::flatten(int workers) {
  if (workers < 1) workers = 1;
  const Targets t = lc_->levelTargets();
  std::vector<CompactionPriority> buffer;
  for (;;) {
    opt_.Infof("\n");
    std::vector<int> nonEmpty;
    for (int i = 0; i < lc_->numLevels(); i++) {
      const int64_t size = lc_->level(i)->getTotalSize();
      const int64_t target = static_cast<size_t>(i) < t.targetSz.size() ? t.targetSz[i] : 0;
      opt_.Infof("Level: {}. {:>8} Size. {:>8} Max.\n", i, z::IBytes(static_cast<uint64_t>(size)),
                 z::IBytes(static_cast<uint64_t>(target)));
      if (lc_->level(i)->numTables() > 0) nonEmpty.push_back(i);
    }

    CompactionPriority p;
    if (nonEmpty.size() > 1) {
      p.level = nonEmpty.front();
      p.score = 1.71;
      p.adjusted = 0;
    } else {
      std::vector<CompactionPriority> prios = lc_->pickCompactLevels(&buffer);
      if (prios.empty() || prios.front().score <= 1) break;
      p = prios.front();
    }

    opt_.Infof("Attempting to compact with {}\n", priorityToString(p));
    std::vector<Status> results(static_cast<size_t>(workers));
    {
      z::Closer tasks(workers);
      for (int w = 0; w < workers; w++) {
        tasks.Spawn([this, &tasks, &results, p, w] {
          results[static_cast<size_t>(w)] = lc_->doCompact(175, p);
          tasks.Done();
        });
      }
      tasks.Wait();
    }
    int succeeded = 0;
    Status last;
    for (const Status& s : results) {
      if (s.ok()) {
        succeeded++;
      } else {
        opt_.Infof("While running doCompact with {}. Error: {}\n", priorityToString(p),
                   s.ToString());
        last = s;
      }
    }
    if (succeeded == 0) return last;
    opt_.Infof("{} compactor(s) succeeded. One or more tables from level {} compacted.\n",
               succeeded, p.level);
  }
  opt_.Infof("All tables consolidated into one level. Flattening done.\n");
  return Status();
}

}  // namespace vallow
