// Value-log garbage collection: admission, the choice of a file, the
// rewrite of its live values and the removal of the file.
//
// Order of a collection of file f, the durability argument:
//   1. every record of f that the LSM tree still points to is written again
//      through the write pipeline, same key and version (the copies shadow
//      the old records: readers search newer memtables and tables first);
//   2. every memtable log and every value-log file that may hold those
//      copies is synced (nothing to do with SyncWrites: each write was
//      synced before it was acknowledged);
//   3. only then is f removed from the file map and deleted (or queued for
//      deletion while iterators are open).
// A crash before 3 leaves f in place, its copies harmless duplicates; a
// crash after 3 finds every copy on disk.
#include "value_gc.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "meta.h"
#include "value_log.h"
#include "y/error.h"
#include "y/key.h"
#include "z/closer.h"
#include "z/file_system.h"

namespace vallow {

const Status ErrGCInMemoryMode = Status::Sentinel(
    Code::kFailedPrecondition, "Cannot run value log GC when DB is opened in InMemory mode");
const Status ErrInvalidRequest = Status::Sentinel(Code::kInvalidArgument, "Invalid request");
const Status ErrRejected = Status::Sentinel(Code::kAborted, "Value log GC request rejected");
const Status ErrNoRewrite =
    Status::Sentinel(Code::kNotFound, "Value log GC attempt didn't result in any cleanup");

namespace {

// Entries per final chunk before ErrTxnTooBig halves it.
constexpr int kFirstChunk = 1024;

std::string ValueCopyString(const ValueCopy& vs) {
  return fmt::format("{{Meta:{} UserMeta:{} ExpiresAt:{} Value:{:?} Version:{}}}", vs.Meta,
                     vs.UserMeta, vs.ExpiresAt, vs.Value, vs.Version);
}

// Whether record `e` of a value-log file is dead, given what the LSM tree
// holds for its key at its version (`vs`).
bool discardEntry(const Entry& e, const ValueCopy& vs) {
  // That exact version is gone (overwritten at the same key and dropped,
  // or never reached the tree).
  if (vs.Version != y::ParseTs(e.Key)) return true;
  if (isDeletedOrExpired(vs.Meta, vs.ExpiresAt)) return true;
  // The value now lives inline.
  if ((vs.Meta & bitValuePointer) == 0) return true;
  // A transaction marker.
  if ((vs.Meta & bitFinTxn) != 0) return true;
  return false;
}

}  // namespace

Status DB::RunValueLogGC(double discardRatio) {
  if (opt_.InMemory) return ErrGCInMemoryMode;
  if (!(discardRatio > 0 && discardRatio < 1)) return ErrInvalidRequest;  // NaN too
  return vlog_.runGC(discardRatio, this);
}

void DB::startValueGCGuard() {
  closers_.valueGC = z::NewCloser(1);
  z::Closer* c = closers_.valueGC.get();
  c->Spawn([this, c] { vlog_.waitOnGC(c); });
}

void ValueLog::waitOnGC(z::Closer* closer) {
  closer->HasBeenClosed()->Wait();
  // Blocks while a collection holds the token; the token is never taken
  // back, so every later attempt is rejected.
  (void)garbageCh->Send(true);
  closer->Done();
}

Status ValueLog::runGC(double discardRatio, DB* db) {
  if (!garbageCh || !garbageCh->TrySend(true)) return ErrRejected;
  struct Token {
    Chan<bool>* ch;
    ~Token() { (void)ch->TryRecv(); }
  } token{garbageCh.get()};
  std::shared_ptr<LogFile> lf = pickLog(discardRatio);
  if (!lf) return ErrNoRewrite;
  return doRunGC(lf, db);
}

std::shared_ptr<LogFile> ValueLog::pickLog(double discardRatio) {
  ReaderLock l(&filesLock);
  if (!discardStats_) return nullptr;
  for (;;) {
    auto [fid, discard] = discardStats_->MaxDiscard();
    if (fid == 0) {
      opt_.Debugf("No file with discard stats");
      return nullptr;
    }
    auto it = filesMap.find(static_cast<uint32_t>(fid));
    if (it == filesMap.end()) {
      // Deleted since: forget its count and look at the next best.
      if (Result<int64_t> r = discardStats_->Update(fid, -1); !r.ok()) {
        opt_.Errorf("Unable to reset discard stats of fid: {} err: {}", fid, r.status().ToString());
        return nullptr;
      }
      continue;
    }
    const std::shared_ptr<LogFile>& lf = it->second;
    Result<uint64_t> size = z::FileSystem::Or(opt_.FS)->FileSize(lf->path());
    if (!size.ok()) {
      opt_.Errorf("Unable to get stats for value log fid: {} err: {}", fid,
                  size.status().ToString());
      return nullptr;
    }
    const double thr = discardRatio * static_cast<double>(*size);
    if (static_cast<double>(discard) < thr) {
      opt_.Debugf("Discard: {} less than threshold: {:.0f} for file: {}", discard, thr, lf->path());
      return nullptr;
    }
    if (fid < maxFid) {
      opt_.Infof("Found value log max discard fid: {} discard: {}\n", fid, discard);
      return lf;
    }
    // The newest file is still being written.
    return nullptr;
  }
}

Status ValueLog::doRunGC(const std::shared_ptr<LogFile>& lf, DB* db) {
  VALLOW_RETURN_IF_ERROR(rewrite(lf, db));
  if (discardStats_) VALLOW_RETURN_IF_ERROR(discardStats_->Update(lf->fid(), -1).status());
  return Status();
}

Status ValueLog::rewrite(const std::shared_ptr<LogFile>& f, DB* db) {
  uint32_t firstNewFid = 0;  // the copies land in this file or later ones
  {
    ReaderLock l(&filesLock);
    if (std::find(filesToBeDeleted.begin(), filesToBeDeleted.end(), f->fid()) !=
        filesToBeDeleted.end()) {
      return Status::FailedPrecondition(
          fmt::format("value log file already marked for deletion fid: {}", f->fid()));
    }
    if (f->fid() >= maxFid) {
      // pickLog hands out older files only; a drop of every file since
      // (which starts again at file 1) can still make this one the newest.
      return Status::FailedPrecondition(
          fmt::format("fid to move: {}. Current max fid: {}", f->fid(), maxFid));
    }
    firstNewFid = maxFid;
  }
  opt_.Infof("Rewriting fid: {}", f->fid());

  std::vector<Entry> wb;
  wb.reserve(1000);
  int64_t size = 0;
  int64_t count = 0;
  int64_t moved = 0;
  const int64_t maxCount = db->MaxBatchCount();
  const int64_t maxSize = db->MaxBatchSize();
  const int64_t valueThreshold =
      db->threshold() != nullptr ? db->threshold()->valueThreshold() : opt_.ValueThreshold;

  auto fe = [&](const Entry& e, const ValuePointer& at) -> Status {
    count++;
    if (count % 100000 == 0) opt_.Debugf("Processing entry {}", count);
    VALLOW_ASSIGN_OR_RETURN(ValueCopy vs, db->get(e.Key));
    if (discardEntry(e, vs)) return Status();
    if (vs.Value.empty()) {
      return Status::Corruption(fmt::format("Empty value: {}", ValueCopyString(vs)));
    }
    if (vs.Value.size() < ValuePointer::kEncodedSize) {
      return Status::Corruption(fmt::format("Short value pointer: {}", ValueCopyString(vs)));
    }
    ValuePointer vp;
    vp.Decode(vs.Value);
    // The live value is in a newer file or further on in this one.
    if (vp.Fid > f->fid() || vp.Offset > at.Offset) return Status();
    // The LSM tree points to an older file or offset: not this record.
    if (vp.Fid != f->fid() || vp.Offset != at.Offset) return Status();

    moved++;
    Entry ne;
    ne.Key = e.Key;
    ne.Value = e.Value;
    ne.UserMeta = e.UserMeta;
    ne.ExpiresAt = e.ExpiresAt;
    ne.version = y::ParseTs(e.Key);
    ne.meta = e.meta & static_cast<uint8_t>(~(bitValuePointer | bitTxn | bitFinTxn));
    int64_t es = static_cast<int64_t>(ne.Key.size() + ne.Value.size());
    es += static_cast<int64_t>(ne.Value.size()) < valueThreshold
              ? static_cast<int64_t>(ne.Value.size()) + 2
              : 14;
    if (!wb.empty() && (static_cast<int64_t>(wb.size()) + 1 >= maxCount || size + es >= maxSize)) {
      VALLOW_RETURN_IF_ERROR(db->batchSet(std::move(wb)));
      wb.clear();
      size = 0;
    }
    size += es;
    wb.push_back(std::move(ne));
    return Status();
  };

  {
    // The file's lock for reading keeps its mapping in place while it is
    // replayed; nothing takes it for writing before this collection ends
    // (close waits for it, and the file is not the one being written).
    ReaderLock fl(&f->lock());
    Result<uint32_t> end = f->iterate(/*readOnly=*/true, 0, fe);
    if (!end.ok()) return end.status();
  }

  int batchSize = kFirstChunk;
  int loops = 0;
  size_t written = 0;
  while (written < wb.size()) {
    loops++;
    if (batchSize <= 0) {
      opt_.Warningf("We shouldn't reach batch size of zero.");
      return ErrNoRewrite;
    }
    const size_t end = std::min(wb.size(), written + static_cast<size_t>(batchSize));
    std::vector<Entry> chunk(wb.begin() + static_cast<std::ptrdiff_t>(written),
                             wb.begin() + static_cast<std::ptrdiff_t>(end));
    Status s = db->batchSet(std::move(chunk));
    if (s.Is(ErrTxnTooBig)) {
      batchSize /= 2;
      continue;
    }
    if (!s.ok()) return s;
    written = end;
  }
  opt_.Infof("Processed {} entries in {} loops", written, loops);
  opt_.Infof("Total entries: {}. Moved: {}", count, moved);
  opt_.Infof("Removing fid: {}", f->fid());

  // The copies must be durable before the only other copy goes away.
  if (moved > 0) VALLOW_RETURN_IF_ERROR(syncRewritten(db, firstNewFid));

  std::shared_ptr<LogFile> deleteNow;
  {
    WriterLock l(&filesLock);
    auto it = filesMap.find(f->fid());
    // The same file, not a namesake made after a drop of every file.
    if (it == filesMap.end() || it->second != f) {
      return Status::NotFound(fmt::format("Unable to find fid: {}", f->fid()));
    }
    // acquire: pairs with the release of decrIteratorCount, so a count of 0
    // means every iterator that could hold a pointer into f has closed.
    if (numActiveIterators.load(std::memory_order_acquire) == 0) {
      deleteNow = it->second;
      filesMap.erase(it);
    } else {
      filesToBeDeleted.push_back(f->fid());
    }
  }
  return deleteLogFile(deleteNow);
}

Status ValueLog::syncRewritten(DB* db, uint32_t firstNewFid) {
  if (opt_.SyncWrites) return Status();  // each batch was synced before it was acknowledged
  // Memtables: the active one and those waiting for their flush. A flushed
  // memtable's table is durable before its log goes.
  Status first;
  for (MemTable* m : db->getMemTables()) {
    Status s = m->SyncWAL();
    if (first.ok() && !s.ok()) first = y::Wrapf(s, "while syncing memtable log");
    m->DecrRef();
  }
  VALLOW_RETURN_IF_ERROR(first);
  // Value-log files: the one that was newest when the rewrite began and
  // every file since (a rotation does not sync without SyncWrites).
  std::vector<std::shared_ptr<LogFile>> files;
  {
    ReaderLock l(&filesLock);
    for (auto it = filesMap.lower_bound(firstNewFid); it != filesMap.end(); ++it) {
      files.push_back(it->second);
    }
  }
  for (const auto& lf : files) {
    ReaderLock fl(&lf->lock());
    Status s = lf->Sync();
    if (!s.ok()) return y::Wrapf(s, "Unable to sync value log: {}", lf->path());
  }
  return Status();
}

}  // namespace vallow
