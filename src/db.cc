#include "db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "callback_runner.h"
#include "compaction_exec.h"
#include "levels.h"
#include "manifest.h"
#include "meta.h"
#include "skl/iterator.h"
#include "table/builder.h"
#include "table/iterator.h"
#include "table/table.h"
#include "txn.h"
#include "y/coding.h"
#include "y/error.h"
#include "y/file.h"
#include "y/key.h"
#include "y/metrics.h"
#include "y/y.h"
#include "z/file_system.h"
#include "z/worker_arena.h"

namespace vallow {

const Status ErrBlockedWrites = Status::Sentinel(
    Code::kFailedPrecondition, "Writes are blocked, possibly due to DropAll or Close");
const Status ErrTxnTooBig =
    Status::Sentinel(Code::kInvalidArgument, "Txn is too big to fit into one request");
const Status ErrBannedKey =
    Status::Sentinel(Code::kInvalidArgument, "Key is using the banned prefix");
const Status ErrNamespaceMode = Status::Sentinel(
    Code::kFailedPrecondition,
    "Invalid API request. Not allowed to perform this action when NamespaceMode is not set.");
const Status errNoRoom = Status::Sentinel(Code::kFailedPrecondition, "No room for write");

namespace {

// The most requests the writer gathers into one group.
constexpr size_t kMaxGroup = 3 * kvWriteChCapacity;
// What the writer waits between attempts to rotate into a full flush queue.
constexpr auto kRoomRetry = std::chrono::milliseconds(10);
// Polls of the write queue before the writer blocks (tens of microseconds).
// Never a yield of the processor: on a busy machine a yield can give it
// away for milliseconds.
constexpr int kWriterSpins = 2000;
void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
// Threads that run commit callbacks.
constexpr int kCallbackWorkers = 4;
// Threads shared by all compactions' splits and table writes, at most.
constexpr int kMaxCompactionWorkers = 8;
// What the flusher waits between attempts to flush one memtable.
constexpr auto kFlushRetry = std::chrono::seconds(1);

}  // namespace

// ---- LockedKeys ----

void LockedKeys::add(uint64_t k) {
  WriterLock l(&mu_);
  keys_.insert(k);
}

bool LockedKeys::has(uint64_t k) const {
  ReaderLock l(&mu_);
  return keys_.count(k) != 0;
}

std::vector<uint64_t> LockedKeys::all() const {
  ReaderLock l(&mu_);
  return std::vector<uint64_t>(keys_.begin(), keys_.end());
}

// ---- Directory locks ----

// The advisory lock on a directory: flock on the open directory, exclusive
// for a writer and shared for readers, and (for a writer) the "LOCK" file
// with the process id. Owns the directory descriptor; the lock goes with it.
class DB::DirectoryLockGuard {
 public:
  DirectoryLockGuard(const DirectoryLockGuard&) = delete;
  DirectoryLockGuard& operator=(const DirectoryLockGuard&) = delete;
  ~DirectoryLockGuard() { (void)release(); }

  // acquireDirectoryLock.
  static Result<std::unique_ptr<DirectoryLockGuard>> acquire(z::FileSystem* fs,
                                                             const std::string& dir,
                                                             const std::string& name,
                                                             bool readOnly) {
    std::error_code ec;
    const std::filesystem::path abs =
        std::filesystem::absolute(std::filesystem::path(dir) / name, ec);
    if (ec) {
      return y::Wrapf(Status::IOError(ec.message()), "cannot get absolute path for pid lock file");
    }
    auto lock = fs->LockFile(dir, readOnly);
    if (!lock.ok()) {
      if (lock.status().code() == Code::kFailedPrecondition) {
        return y::Wrapf(lock.status(),
                        "Cannot acquire directory lock on {:?}.  Another process is using this "
                        "Vallow database.",
                        dir);
      }
      return y::Wrapf(lock.status(), "cannot open directory {:?}", dir);
    }
    std::unique_ptr<DirectoryLockGuard> g(
        new DirectoryLockGuard(fs, std::move(lock).value(), abs.string(), readOnly));
    if (!readOnly) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      Status s;
      auto f = fs->OpenFile(g->path_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (!f.ok()) {
        s = f.status();
      } else {
        s = f->file->Append(pid);
        Status c = f->file->Close();
        if (s.ok()) s = c;
      }
      if (!s.ok()) {
        g->readOnly_ = true;  // nothing of ours to remove
        return y::Wrapf(s, "Cannot write pid file {:?}", g->path_);
      }
    }
    return g;
  }

  // Removes the lock file (a writer's) and drops the lock. Returns the
  // removal error if any, else the unlock error.
  Status release() {
    if (!lock_) return Status();
    Status rm;
    if (!readOnly_) rm = fs_->Remove(path_);
    Status ul = lock_->Unlock();
    lock_.reset();
    return rm.ok() ? ul : rm;
  }

 private:
  DirectoryLockGuard(z::FileSystem* fs, std::unique_ptr<z::FileLock> lock, std::string path,
                     bool readOnly)
      : fs_(fs), lock_(std::move(lock)), path_(std::move(path)), readOnly_(readOnly) {}

  z::FileSystem* const fs_;
  std::unique_ptr<z::FileLock> lock_;  // on the directory
  std::string path_;                   // absolute path of the pid file
  bool readOnly_;
};

namespace {

// createDirs for one directory.
Status createDir(z::FileSystem* fs, const std::string& dir, bool readOnly) {
  auto exists = fs->Exists(dir);
  if (!exists.ok()) return y::Wrapf(exists.status(), "Invalid Dir: {:?}", dir);
  if (*exists) return Status();
  if (readOnly) {
    return Status::NotFound(fmt::format("Cannot find directory {:?} for read-only open", dir));
  }
  return y::Wrapf(fs->CreateDir(dir, 0700), "Error Creating Dir: {:?}", dir);
}

std::string absolutePath(const std::string& dir) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  return ec ? dir : p.lexically_normal().string();
}

}  // namespace

// ---- Open ----

DB::DB(const Options& opt) : opt_(opt) {}

DB::~DB() {
  Status s = Close();
  if (!s.ok()) opt_.Errorf("while closing the database: {}", s.message());
  // No reader is left; close published the list without memtables.
  delete view_.load(std::memory_order_relaxed);
}

Result<std::unique_ptr<DB>> DB::OpenManaged(Options opt) {
  opt.managedTxns = true;
  return Open(opt);
}

Result<std::unique_ptr<DB>> DB::Open(const Options& in) {
  Options opt = in;
  VALLOW_RETURN_IF_ERROR(checkAndSetOptions(&opt));
  std::unique_ptr<DB> db(new DB(opt));
  Status s = db->open();
  if (!s.ok()) {
    // Nothing of a failed open may run its close sequence.
    db->isClosed_.store(1, std::memory_order_release);
    std::call_once(db->closeOnce_, [] {});
    return s;
  }
  return db;
}

Status DB::open() {
  VALLOW_RETURN_IF_ERROR(initCaches());
  if (!opt_.InMemory) {
    z::FileSystem* fs = z::FileSystem::Or(opt_.FS);
    VALLOW_RETURN_IF_ERROR(createDir(fs, opt_.Dir, opt_.ReadOnly));
    VALLOW_RETURN_IF_ERROR(createDir(fs, opt_.ValueDir, opt_.ReadOnly));
    if (!opt_.BypassLockGuard) {
      VALLOW_ASSIGN_OR_RETURN(dirLockGuard_,
                              DirectoryLockGuard::acquire(fs, opt_.Dir, "LOCK", opt_.ReadOnly));
      if (absolutePath(opt_.Dir) != absolutePath(opt_.ValueDir)) {
        VALLOW_ASSIGN_OR_RETURN(
            valueDirGuard_, DirectoryLockGuard::acquire(fs, opt_.ValueDir, "LOCK", opt_.ReadOnly));
      }
    }
  }
  // From here on a failure stops what was started; the guards, the files
  // and the memtables go with their owners (the destructor of this DB).
  Status s = openState();
  if (!s.ok()) {
    opt_.Errorf("Received err: {}. Cleaning up...", s.message());
    cleanup();
  }
  return s;
}

Status DB::openState() {
  Manifest mf;
  {
    auto opened = openOrCreateManifestFile(opt_);
    if (!opened.ok()) return opened.status();
    manifest_ = std::move(opened->file);
    mf = std::move(opened->manifest);
  }

  writeCh_ = std::make_unique<Chan<Request*>>(kvWriteChCapacity);
  flushChan_ = std::make_unique<Chan<MemTable*>>(static_cast<size_t>(opt_.NumMemtables));
  orc_ = newOracle(opt_);
  pub_ = std::make_unique<Publisher>();
  threshold_ = initVlogThreshold(opt_);
  txnCallbacks_ = std::make_unique<CallbackRunner>(kCallbackWorkers);

  if (opt_.InMemory) {
    opt_.SyncWrites = false;
    // Every value stays in the tree: there is no value log to hold it.
    opt_.ValueThreshold = 2147483647;
  }

  {
    auto reg = OpenKeyRegistry(opt_);
    if (!reg.ok()) return reg.status();
    registry_ = std::move(reg).value();
  }
  calculateSize();
  startSizeUpdater();

  {
    std::vector<MemTable*> replayed;
    Status s = openMemTables(opt_, registry_.get(), &replayed, &nextMemFid_);
    MemTablesChange l(this);
    imm_ = std::move(replayed);
    if (!s.ok()) return y::Wrapf(s, "while opening memtables");
  }
  if (!opt_.ReadOnly) {
    MemTable* mt = nullptr;
    // newMemTable makes the new log's name durable before it takes writes.
    Status s = newMemTable(opt_, registry_.get(), &nextMemFid_, &mt);
    if (!s.ok()) return y::Wrapf(s, "cannot create memtable");
    MemTablesChange l(this);
    mt_ = mt;
  }

  if (!opt_.ReadOnly) {
    // Enough workers for the flusher and every compactor to keep one busy,
    // up to one per core.
    const int workers = std::clamp(opt_.NumCompactors + 1, 2, table::BlockPool::DefaultWorkers());
    blockPool_ = std::make_unique<table::BlockPool>(workers, static_cast<size_t>(2 * workers));
    // Two per compactor: one merging a split while one finishes a table.
    const int cworkers = std::clamp(2 * opt_.NumCompactors, 2, kMaxCompactionWorkers);
    compactionPool_ = std::make_unique<z::TaskPool>(cworkers, static_cast<size_t>(cworkers));
  }
  {
    LevelsDeps deps;
    deps.opt = opt_;
    VALLOW_ASSIGN_OR_RETURN(deps.tableOpts, buildTableOptions());
    deps.manifest = manifest_.get();
    deps.registry = registry_.get();
    Oracle* orc = orc_.get();
    deps.discardTs = [orc] { return orc->discardAtOrBelow(); };
    deps.isClosed = [this] { return isClosed(); };
    deps.compactionPool = compactionPool_.get();
    // Compaction reports the value-log bytes of the versions it drops;
    // garbage collection picks files by them.
    deps.updateDiscardStats = [this](const std::map<uint32_t, int64_t>& stats) {
      return vlog_.updateDiscardStats(stats);
    };
    auto lc = newLevelsController(std::move(deps), mf);
    if (!lc.ok()) return lc.status();
    lc_ = std::move(lc).value();
  }
  VALLOW_RETURN_IF_ERROR(vlog_.init(opt_, registry_.get(), threshold_.get()));

  if (!opt_.ReadOnly && opt_.NumCompactors > 0) {
    closers_.compactors = z::NewCloser(0);
    lc_->startCompact(closers_.compactors.get());
  }

  const uint64_t maxVersion = MaxVersion();
  orc_->setNextTs(maxVersion);
  opt_.Infof("Set nextTxnTs to {}", maxVersion);

  {
    Status s = vlog_.open();
    if (!s.ok()) return y::Wrapf(s, "During db.vlog.open");
  }
  if (!opt_.ReadOnly) {
    // The flusher starts only once the value log is open: before a flushed
    // table goes in, it syncs the value log's files, which open() is still
    // mapping and cutting until it returns.
    startMemoryFlush();
    std::vector<MemTable*> queued;
    {
      ReaderLock l(&lock_);
      queued = imm_;
    }
    // Blocking sends: the flusher is already taking them.
    for (MemTable* m : queued) (void)flushChan_->Send(m);
  }
  // Every timestamp up to the highest on disk is done: new readers see it.
  orc_->txnMark().SetDoneUntil(maxVersion);
  orc_->readMark().SetDoneUntil(maxVersion);
  orc_->incrementNextTs();

  threshold_->Start();

  {
    Status s = initBannedNamespaces();
    if (!s.ok()) return y::Wrapf(s, "While setting banned keys");
  }

  startWriter();
  if (!opt_.InMemory) startValueGCGuard();
  startGaugePublisher();
  return Status();
}

void DB::cleanup() {
  // Joined here: it reads opt_, which dies before the closers do.
  stopGauges();
  if (closers_.updateSize) closers_.updateSize->SignalAndWait();
  if (closers_.valueGC) closers_.valueGC->SignalAndWait();
  if (closers_.memtable) {
    flushChan_->Close();
    closers_.memtable->SignalAndWait();
  }
  if (closers_.compactors) closers_.compactors->SignalAndWait();
  if (closers_.writes) {
    closers_.writes->SignalAndWait();
  }
  if (txnCallbacks_) txnCallbacks_->Drain();
  if (pub_) pub_->Stop();
  if (orc_) orc_->Stop();
  if (threshold_) threshold_->close();
  releaseMemtablesKeepingLogs();
  (void)vlog_.Close();
  if (lc_) (void)lc_->close();
  if (compactionPool_) compactionPool_->Stop();
  if (blockPool_) blockPool_->Stop();
  if (manifest_) (void)manifest_->close();
  if (registry_) (void)registry_->Close();
}

void DB::releaseMemtablesKeepingLogs() {
  std::vector<MemTable*> left;
  {
    MemTablesChange l(this);
    left = std::move(imm_);
    imm_.clear();
    // The active memtable's log holds acknowledged writes only when it has
    // entries; an empty one goes with its log.
    if (mt_ != nullptr) {
      if (mt_->sl()->Empty()) {
        mt_->DecrRef();
      } else {
        left.push_back(mt_);
      }
      mt_ = nullptr;
    }
  }
  for (MemTable* m : left) ReleaseKeepingLog(m);
}

Status DB::syncDir(const std::string& dir) {
  if (opt_.InMemory) return Status();
  return z::FileSystem::Or(opt_.FS)->SyncDir(dir);
}

// ---- Close ----

Status DB::Close() {
  bool first = false;
  std::call_once(closeOnce_, [this, &first] {
    closeErr_ = close();
    first = true;
  });
  return first ? closeErr_ : Status();
}

Status DB::close() {
  // A running drop or flatten ends first: it replaces the closers stopped
  // below.
  MutexLock bulk(&bulkMu_);
  opt_.Debugf("Closing database");
  opt_.Infof("Lifetime L0 stalled for: {}\n", y::FixedDuration(lc_->l0Stalls()));
  blockWrites_.store(1, std::memory_order_release);
  isClosed_.store(1, std::memory_order_release);
  // The state of a closing database is nobody's to watch.
  stopGauges();
  // A running collection ends (its writes are refused now); later ones are
  // rejected.
  if (closers_.valueGC) closers_.valueGC->SignalAndWait();

  // The writer finishes what it has queued. Closing the queue then turns
  // away late senders (they get ErrBlockedWrites), and whatever slipped in
  // between is written here, so that no caller is left waiting.
  if (closers_.writes) closers_.writes->SignalAndWait();
  writeCh_->Close();
  {
    std::vector<Request*> rest;
    while (auto r = writeCh_->TryRecv()) rest.push_back(*r);
    if (!rest.empty()) {
      Status s = writeRequests(rest);
      if (!s.ok()) opt_.Errorf("writeRequests: {}", s.message());
    }
  }
  // Every request has its outcome: the callbacks waiting for them end.
  txnCallbacks_->Drain();
  pub_->Stop();

  // The active memtable goes to the flusher, or (empty) away with its log.
  // Without a flusher (read-only) there is no active memtable.
  for (bool done = false; !done;) {
    {
      MemTablesChange l(this);
      if (mt_ == nullptr || !closers_.memtable) {
        done = true;
      } else if (mt_->sl()->Empty()) {
        mt_->DecrRef();
        mt_ = nullptr;
        done = true;
      } else {
        opt_.Debugf("Flushing memtable");
        if (flushChan_->TrySend(mt_)) {
          imm_.push_back(mt_);
          mt_ = nullptr;
          opt_.Debugf("pushed to flush chan\n");
          done = true;
        } else if (flushFailing_.load(std::memory_order_relaxed)) {
          // The queue may never drain: the active memtable keeps its log.
          done = true;
        }
      }
    }
    if (!done) std::this_thread::sleep_for(kRoomRetry);
  }
  if (closers_.memtable) {
    flushChan_->Close();
    closers_.memtable->SignalAndWait();
  }
  // Whatever the flusher could not turn into tables keeps its log.
  releaseMemtablesKeepingLogs();
  // The compactors stop before the levels they change are closed.
  if (closers_.compactors) closers_.compactors->SignalAndWait();
  if (opt_.CompactL0OnClose && !opt_.ReadOnly) {
    // Logged there; a failure leaves level 0 as it was, which the next
    // open compacts as usual.
    (void)compactL0OnClose(lc_.get());
  } else if (closers_.compactors && !opt_.InMemory) {
    // The flush above often brings level 0 to its trigger just as the
    // compactors stop, or while they are busy below it; left there, its
    // compaction would be the first work of the next open, under that
    // open's readers. Logged there; a failure leaves level 0 as it was.
    (void)compactL0IfDue(lc_.get());
  }

  Status first;
  auto keep = [&first](const Status& s) {
    if (first.ok() && !s.ok()) first = s;
  };
  keep(vlog_.Close());
  opt_.Infof("{}", lc_->LevelsToString());
  keep(lc_->close());
  // Nothing builds tables any more; a stream writer left open does its
  // blocks itself, and a compaction its splits.
  if (compactionPool_) compactionPool_->Stop();
  if (blockPool_) blockPool_->Stop();

  opt_.Debugf("Waiting for closer");
  if (closers_.updateSize) closers_.updateSize->SignalAndWait();
  orc_->Stop();
  threshold_->close();

  if (!opt_.InMemory) {
    if (dirLockGuard_) keep(dirLockGuard_->release());
    if (valueDirGuard_) keep(valueDirGuard_->release());
    keep(manifest_->close());
    keep(registry_->Close());
    keep(syncDir(opt_.Dir));
    keep(syncDir(opt_.ValueDir));
  }
  return y::Wrap(first, "DB.Close");
}

Status DB::Sync() {
  if (isClosed()) return ErrDBClosed;
  // Values first: a synced memtable log must not point into value-log
  // records a crash can lose. Then the log of every memtable not yet
  // flushed, the immutable ones as well as the active one.
  Status first = vlog_.sync();
  for (MemTable* mt : getMemTables()) {
    if (first.ok()) first = mt->SyncWAL();
    mt->DecrRef();
  }
  return first;
}

uint64_t DB::MaxVersion() {
  // The active memtable through what the writer published; immutable ones
  // are written no more.
  uint64_t v = writtenMaxVersion_.load(std::memory_order_relaxed);
  {
    ReaderLock l(&lock_);
    for (MemTable* m : imm_) v = std::max(v, m->maxVersion());
  }
  if (lc_) {
    for (const TableInfo& t : lc_->getTableInfo()) v = std::max(v, t.MaxVersion);
  }
  return v;
}

Status DB::Subscribe(const std::shared_ptr<Context>& ctx, Publisher::Callback cb,
                     const std::vector<vallowpb4::Match>& matches) {
  // A stopped publisher would never deliver nor end the subscription.
  if (isClosed()) return ErrDBClosed;
  return pub_->Subscribe(ctx, std::move(cb), matches);
}

// ---- The write queue ----

Result<Request*> DB::sendToWriteCh(std::vector<Entry> entries) {
  if (blockWrites_.load(std::memory_order_acquire) == 1) return ErrBlockedWrites;
  // Nothing to write into: a read-only database has no active memtable.
  if (opt_.ReadOnly) return ErrReadOnlyTxn;
  const int64_t threshold = threshold_->valueThreshold();
  int64_t count = 0, size = 0;
  for (Entry& e : entries) {
    // An end-of-transaction marker stays in the memtable's log whatever the
    // threshold: replay reads its value as the commit timestamp, and a
    // value pointer in its place would end the replay there.
    if (e.meta & bitFinTxn) e.valThreshold = std::numeric_limits<int64_t>::max();
    size += e.estimateSizeAndSetThreshold(threshold);
    count++;
  }
  y::NumBytesWrittenUserAdd(opt_.MetricsEnabled, size);
  if (count >= opt_.maxBatchCount || size >= opt_.maxBatchSize) return ErrTxnTooBig;

  Request* req = Request::Get();
  req->entries() = std::move(entries);
  if (!writeCh_->Send(req)) {
    // Closed: the database is closing and writes were blocked meanwhile.
    req->DecrRef();
    return ErrBlockedWrites;
  }
  y::NumPutsAdd(opt_.MetricsEnabled, count);
  return req;
}

Status DB::batchSet(std::vector<Entry> entries) {
  VALLOW_ASSIGN_OR_RETURN(Request * req, sendToWriteCh(std::move(entries)));
  return req->Wait();
}

Status DB::batchSetAsync(std::vector<Entry> entries, std::function<void(Status)> cb) {
  VALLOW_ASSIGN_OR_RETURN(Request * req, sendToWriteCh(std::move(entries)));
  txnCallbacks_->Run([req, cb = std::move(cb)] { cb(req->Wait()); });
  return Status();
}

// ---- The writer ----

void DB::startWriter() {
  closers_.writes = z::NewCloser(1);
  z::Closer* c = closers_.writes.get();
  c->Spawn([this, c] { doWrites(c); });
}

void DB::doWrites(z::Closer* closer) {
  const std::shared_ptr<Context>& stop = closer->HasBeenClosed();
  std::vector<Request*> group;
  group.reserve(kMaxGroup);
  for (;;) {
    // A request often follows the last group within microseconds (its
    // caller was just woken): polling briefly saves it a futex wake and
    // this task a context switch.
    for (int i = 0; i < kWriterSpins && writeCh_->sizeHint() == 0; i++) cpuRelax();
    auto first = writeCh_->Recv(stop);
    if (!first) break;  // signalled (or the queue closed)
    group.push_back(*first);
    // Everything that queued while the previous group was written forms
    // this group.
    while (group.size() < kMaxGroup) {
      auto more = writeCh_->TryRecv();
      if (!more) break;
      group.push_back(*more);
    }
    y::PendingWritesSet(opt_.MetricsEnabled, opt_.Dir, static_cast<int64_t>(group.size()));
    Status s = writeRequests(group);
    if (!s.ok()) opt_.Errorf("writeRequests: {}", s.message());
    group.clear();
    y::PendingWritesSet(opt_.MetricsEnabled, opt_.Dir, 0);
  }
  // Signalled: write whatever is still queued.
  while (auto r = writeCh_->TryRecv()) group.push_back(*r);
  if (!group.empty()) {
    Status s = writeRequests(group);
    if (!s.ok()) opt_.Errorf("writeRequests: {}", s.message());
  }
  closer->Done();
}

Status DB::writeRequests(const std::vector<Request*>& reqs) {
  if (reqs.empty()) return Status();
  // Each caller learns its own outcome: requests before `failed` reached the
  // memtable and succeeded; the one that failed and all after it get `err`.
  auto finish = [&](size_t failed, const Status& err) {
    if (failed > 0) {
      std::vector<Request*> done(reqs.begin(), reqs.begin() + static_cast<ptrdiff_t>(failed));
      opt_.Debugf("Sending updates to subscribers");
      pub_->sendUpdates(done);
    }
    size_t n = 0;
    for (size_t i = 0; i < reqs.size(); i++) {
      Request* r = reqs[i];
      n += r->entries().size();
      r->Finish(i < failed ? Status() : err);  // `r` may be reused from here on
    }
    if (err.ok()) opt_.Debugf("{} entries written", n);
  };

  opt_.Debugf("writeRequests called. Writing to value log");
  Status s = vlog_.write(reqs);
  if (!s.ok()) {
    finish(0, s);
    return s;
  }
  opt_.Debugf("Writing to memtable");
  for (size_t i = 0; i < reqs.size(); i++) {
    Request* r = reqs[i];
    if (r->entries().empty()) continue;
    MemTable* mt = nullptr;
    for (int attempt = 1;; attempt++) {
      Result<MemTable*> room = ensureRoomForWrite();
      if (room.ok()) {
        mt = *room;
        break;
      }
      if (!room.status().Is(errNoRoom)) {
        s = room.status();
        break;
      }
      if (attempt % 100 == 0) opt_.Debugf("Making room for writes");
      std::this_thread::sleep_for(kRoomRetry);
    }
    if (s.ok()) s = writeToLSM(mt, r);
    if (!s.ok()) {
      s = y::Wrapf(s, "writeRequests");
      finish(i, s);
      return s;
    }
  }
  finish(reqs.size(), Status());
  return Status();
}

Status DB::writeToLSM(MemTable* mt, Request* req) {
  if (!opt_.InMemory && req->ptrs().size() != req->entries().size()) {
    return Status::Internal(fmt::format("Ptrs and Entries don't match: {{Entries:{} Ptrs:{}}}",
                                        req->entries().size(), req->ptrs().size()));
  }
  const int64_t threshold = threshold_->valueThreshold();
  // The entries go in ascending key order: consecutive insertions then walk
  // nearby nodes of the skiplist, which are still in the cache, instead of
  // a random path each. The order only changes between end-of-transaction
  // markers, which stay last in the log after their transaction's entries;
  // equal keys keep their order (the later one wins, as before).
  std::vector<Entry>& entries = req->entries();
  // Sorted as (key, index) pairs side by side: a comparison then touches the
  // two keys' bytes only, not the entries around them. An already sorted run
  // (a writer's ascending keys) is left as it is after one pass.
  struct Keyed {
    std::string_view key;
    uint32_t index;
  };
  std::vector<Keyed> order(entries.size());
  for (uint32_t i = 0; i < order.size(); i++) order[i] = {entries[i].Key, i};
  auto less = [](const Keyed& a, const Keyed& b) { return y::CompareKeys(a.key, b.key) < 0; };
  for (size_t start = 0; start < entries.size();) {
    size_t end = start;
    while (end < entries.size() && (entries[end].meta & bitFinTxn) == 0) end++;
    const auto first = order.begin() + static_cast<ptrdiff_t>(start);
    const auto last = order.begin() + static_cast<ptrdiff_t>(end);
    if (end - start > 1 && !std::is_sorted(first, last, less)) std::stable_sort(first, last, less);
    start = end + 1;
  }
  // The encoded value pointers, which the batch below borrows.
  std::vector<std::string> ptrs;
  if (!opt_.InMemory) ptrs.resize(entries.size());
  std::vector<skl::Skiplist::KeyValue> batch;
  batch.reserve(entries.size());
  for (const Keyed& k : order) {
    const uint32_t i = k.index;
    Entry& e = entries[i];
    y::ValueStruct vs;
    vs.UserMeta = e.UserMeta;
    vs.ExpiresAt = e.ExpiresAt;
    if (opt_.InMemory || e.skipVlogAndSetThreshold(threshold)) {
      vs.Meta = e.meta & static_cast<uint8_t>(~bitValuePointer);
      vs.Value = e.Value;
    } else {
      vs.Meta = e.meta | bitValuePointer;
      ptrs[i] = req->ptrs()[i].Encode();
      vs.Value = ptrs[i];
    }
    batch.push_back({e.Key, vs});
  }
  if (Status s = mt->PutBatch(batch.data(), batch.size()); !s.ok()) {
    return y::Wrapf(s, "while writing to memTable");
  }
  // Published for MaxVersion, which may not read the active memtable's own
  // count while this task writes it. Relaxed: a lone number; only this task
  // stores it.
  const uint64_t mv = mt->maxVersion();
  if (mv > writtenMaxVersion_.load(std::memory_order_relaxed)) {
    writtenMaxVersion_.store(mv, std::memory_order_relaxed);
  }
  if (opt_.SyncWrites) return mt->SyncWAL();
  return Status();
}

Result<MemTable*> DB::ensureRoomForWrite() {
  MemTable* cur;
  {
    ReaderLock l(&lock_);
    cur = mt_;
  }
  if (cur != nullptr && !cur->isFull()) return cur;
  // Only this task adds to the flush queue while writes run, so room seen
  // here is still there below.
  if (cur != nullptr && flushChan_->size() >= flushChan_->capacity()) return errNoRoom;

  // The new memtable, its log's name durable (newMemTable), is made before
  // the lock is taken: readers wait only for the swap.
  MemTable* fresh = nullptr;
  Status s = newMemTable(opt_, registry_.get(), &nextMemFid_, &fresh);
  if (!s.ok()) return y::Wrapf(s, "cannot create new mem table");
  MemTablesChange l(this);
  if (cur != nullptr) {
    if (!flushChan_->TrySend(cur)) {
      // The flusher was stopped meanwhile (a drop): try again later.
      fresh->DecrRef();
      return errNoRoom;
    }
    opt_.Debugf("Flushing memtable, mt.size={} size of flushChan: {}\n", cur->sl()->MemSize(),
                flushChan_->size());
    imm_.push_back(cur);
  }
  mt_ = fresh;
  return fresh;
}

// ---- The flusher ----

void DB::startMemoryFlush() {
  closers_.memtable = z::NewCloser(1);
  z::Closer* c = closers_.memtable.get();
  c->Spawn([this, c] { flushMemtable(c); });
}

void DB::flushMemtable(z::Closer* closer) {
  // The flusher's table blocks go to the block pool's workers and back.
  (void)z::JoinWorkerArena();
  const std::shared_ptr<Context>& stop = closer->HasBeenClosed();
  // Set once a flush is given up at close. The memtables behind it stay
  // unflushed too: tables must be added oldest first, and each stays in imm_
  // until then, so their logs are kept and replayed at the next open.
  bool gaveUp = false;
  while (auto next = flushChan_->Recv()) {
    MemTable* mt = *next;
    if (mt == nullptr || gaveUp) continue;
    bool flushed = false;
    for (;;) {
      Status s = handleMemTableFlush(mt);
      flushFailing_.store(!s.ok(), std::memory_order_relaxed);
      if (s.ok()) {
        flushed = true;
        break;
      }
      opt_.Errorf("error flushing memtable to disk: {}, retrying", s.message());
      // At close a flush that keeps failing gives up: the memtable's log
      // stays on disk and the next open replays it.
      if (stop->WaitFor(kFlushRetry)) break;
    }
    if (!flushed) {
      gaveUp = true;
      continue;
    }
    {
      MemTablesChange l(this);
      // Memtables are flushed in the order they became immutable.
      y::AssertTruef(!imm_.empty() && imm_.front() == mt,
                     "flushed memtable is not the oldest immutable one");
      imm_.erase(imm_.begin());
    }
    // The table is durable and in the manifest: the log may go.
    mt->DecrRef();
    flushCv_.SignalAll();
  }
  closer->Done();
}

Result<table::Options> DB::buildTableOptions() {
  table::Options t;
  t.ReadOnly = opt_.ReadOnly;
  t.MetricsEnabled = opt_.MetricsEnabled;
  t.TableSize = static_cast<uint64_t>(opt_.BaseTableSize);
  t.tableCapacity = 0;
  t.ChkMode = opt_.ChecksumVerificationMode;
  t.BloomFalsePositive = opt_.BloomFalsePositive;
  t.BlockSize = opt_.BlockSize;
  auto dk = registry_->LatestDataKey();
  if (!dk.ok()) return dk.status();
  t.DataKey = *dk;
  t.Compression = opt_.Compression;
  t.ZSTDCompressionLevel = opt_.ZSTDCompressionLevel;
  t.FS = opt_.FS;
  t.BlockCache = blockCacheAdapter_.get();
  t.IndexCache = indexCacheAdapter_.get();
  t.Pool = blockPool_.get();
  return t;
}

Status DB::initCaches() {
  if (opt_.BlockCacheSize > 0) {
    cache::Config<std::string, std::shared_ptr<table::Block>> c;
    // About eight frequency counters per block the cache can hold.
    const int64_t blocks = opt_.BlockSize > 0 ? opt_.BlockCacheSize / opt_.BlockSize : 0;
    c.NumCounters = std::max<int64_t>(blocks, 1) * 8;
    c.MaxCost = opt_.BlockCacheSize;
    c.BufferItems = 64;
    c.Metrics = true;
    c.KeyToHash = table::BlockCacheKeyHash;
    // Decoded blocks waiting for admission are alive beside the admitted
    // ones: under a burst of misses a queue of full length would hold about
    // half the cache's size again. Bounded, they count against its size.
    c.MaxQueuedCost = std::max<int64_t>(opt_.BlockCacheSize / 32, int64_t{1} << 20);
    auto bc = table::BlockCacheType::New(std::move(c));
    if (!bc.ok()) return y::Wrap(bc.status(), "failed to create data cache");
    blockCache_ = std::move(bc).value();
    blockCacheAdapter_ = std::make_unique<table::BlockCacheAdapter>(blockCache_.get());
  }
  if (opt_.IndexCacheSize > 0) {
    cache::Config<uint64_t, std::shared_ptr<const std::string>> c;
    const int64_t perIndex = static_cast<int64_t>(static_cast<double>(opt_.MemTableSize) * 0.05);
    const int64_t indexes = perIndex > 0 ? opt_.IndexCacheSize / perIndex : 0;
    c.NumCounters = std::max<int64_t>(indexes, 1) * 8;
    c.MaxCost = opt_.IndexCacheSize;
    c.BufferItems = 64;
    c.Metrics = true;
    auto ic = table::IndexCacheType::New(std::move(c));
    if (!ic.ok()) return y::Wrap(ic.status(), "failed to create bf cache");
    indexCache_ = std::move(ic).value();
    indexCacheAdapter_ = std::make_unique<table::IndexCacheAdapter>(indexCache_.get());
  }
  return Status();
}

namespace {

// buildL0Table: every entry of `it` into `b`.
void buildL0Table(y::Iterator* it, table::Builder* b) {
  for (it->Rewind(); it->Valid(); it->Next()) {
    const y::ValueStruct vs = it->Value();
    uint32_t vlen = 0;
    if ((vs.Meta & bitValuePointer) && vs.Value.size() >= ValuePointer::kEncodedSize) {
      ValuePointer vp;
      vp.Decode(vs.Value);
      vlen = vp.Len;
    }
    b->Add(it->Key(), vs, vlen);
  }
}

}  // namespace

Status DB::handleMemTableFlush(MemTable* mt) {
  VALLOW_ASSIGN_OR_RETURN(table::Options topt, buildTableOptions());
  const uint64_t fid = lc_->reserveFileID();
  // On disk the table is written as it is built, under its final name: until
  // the manifest names it, a crash leaves a file the next open removes.
  std::unique_ptr<table::Builder> b =
      opt_.InMemory ? table::NewTableBuilder(topt)
                    : table::NewTableBuilder(topt, table::NewFilename(fid, opt_.Dir));
  {
    auto it = mt->sl()->NewUniIterator(false);
    buildL0Table(it.get(), b.get());
    (void)it->Close();
  }
  if (b->Empty()) {
    (void)b->Done();
    return Status();
  }
  std::shared_ptr<table::Table> tbl;
  if (opt_.InMemory) {
    auto image = b->Finish();
    if (!image.ok()) return y::Wrapf(image.status(), "error while creating table");
    auto t = table::OpenInMemoryTable(std::move(image).value(), fid, topt);
    if (!t.ok()) return y::Wrapf(t.status(), "error while creating table");
    tbl = std::move(t).value();
  } else {
    auto t = table::CreateTable(table::NewFilename(fid, opt_.Dir), b.get());
    if (!t.ok()) return y::Wrapf(t.status(), "error while creating table");
    tbl = std::move(t).value();
    // The table's directory entry is durable before the manifest names it.
    Status s = syncDir(opt_.Dir);
    if (!s.ok()) {
      (void)tbl->DecrRef();  // deletes the file: the log still has it all
      return s;
    }
  }
  // Without SyncWrites the values the table points to may not be on disk
  // yet; once the table is installed, the memtable's log goes, and a power
  // loss would leave pointers to records that never reached the disk.
  if (!opt_.InMemory) {
    if (Status v = vlog_.sync(); !v.ok()) {
      (void)tbl->DecrRef();  // deletes the file: the log still has it all
      return y::Wrapf(v, "while syncing the value log before installing table {}", fid);
    }
  }
  Status s = lc_->addLevel0Table(tbl);
  if (s.ok()) y::NumBytesFlushedAdd(opt_.MetricsEnabled, tbl->Size());
  // The levels hold their own reference; on failure this one was the last
  // and the file goes (the memtable's log still holds everything).
  Status d = tbl->DecrRef();
  if (!d.ok()) opt_.Errorf("while releasing table {}: {}", fid, d.message());
  return s;
}

void DB::waitForFlushForTest() {
  MutexLock fl(&flushMu_);
  for (;;) {
    {
      ReaderLock l(&lock_);
      if (imm_.empty()) return;
    }
    flushCv_.WaitFor(&flushMu_, std::chrono::milliseconds(5));
  }
}

size_t DB::numImmutableForTest() {
  ReaderLock l(&lock_);
  return imm_.size();
}

// ---- Reads ----

void DB::publishMemTablesLocked() {
  auto* view = new MemTableView;
  view->tables.reserve(imm_.size() + 1);
  if (mt_ != nullptr) {
    mt_->IncrRef();
    view->tables.push_back(mt_);
  }
  for (auto it = imm_.rbegin(); it != imm_.rend(); ++it) {
    (*it)->IncrRef();
    view->tables.push_back(*it);
  }
  const MemTableView* old = view_.exchange(view, std::memory_order_seq_cst);
  readEpoch_.Synchronize();
  delete old;
}

std::vector<MemTable*> DB::getMemTables() {
  std::vector<MemTable*> tables;
  ReaderLock l(&lock_);
  tables.reserve(imm_.size() + 1);
  if (mt_ != nullptr) {
    mt_->IncrRef();
    tables.push_back(mt_);
  }
  for (auto it = imm_.rbegin(); it != imm_.rend(); ++it) {
    (*it)->IncrRef();
    tables.push_back(*it);
  }
  return tables;
}

Result<ValueCopy> DB::get(std::string_view key) {
  if (isClosed()) return ErrDBClosed;
  y::NumGetsAdd(opt_.MetricsEnabled, 1);
  const uint64_t version = y::ParseTs(key);
  ValueCopy best;
  bool have = false;
  {
    // The memtables stay referenced by the view until every read that may
    // have loaded it has left the epoch; what a read keeps is copied out.
    y::ReadEpoch::Guard g = readEpoch_.Enter();
    const MemTableView* view = view_.load(std::memory_order_seq_cst);
    for (MemTable* m : view->tables) {
      y::NumMemtableGetsAdd(opt_.MetricsEnabled, 1);
      const y::ValueStruct vs = m->sl()->Get(key);
      // A miss is all zero; a version with an empty value still counts.
      if (vs.Version == 0 && vs.Meta == 0 && vs.Value.empty()) continue;
      if (vs.Version == version) {
        y::NumGetsWithResultsAdd(opt_.MetricsEnabled, 1);
        return ValueCopy::From(vs);
      }
      if (!have || vs.Version > best.Version) {
        best = ValueCopy::From(vs);
        have = true;
      }
    }
  }
  std::string buf;
  const y::ValueStruct maxVs = best.view();
  VALLOW_ASSIGN_OR_RETURN(y::ValueStruct vs, lc_->get(key, maxVs, 0, &buf));
  // A version from the tables is decoded into buf (never empty then);
  // otherwise the result is maxVs itself.
  if (buf.empty()) return best;
  // The value is the tail of its encoding in buf: keep buf's bytes for it
  // instead of copying them to a new string.
  const auto at = reinterpret_cast<uintptr_t>(vs.Value.data());
  const auto begin = reinterpret_cast<uintptr_t>(buf.data());
  if (at < begin || at + vs.Value.size() != begin + buf.size()) return ValueCopy::From(vs);
  ValueCopy out;
  out.Meta = vs.Meta;
  out.UserMeta = vs.UserMeta;
  out.ExpiresAt = vs.ExpiresAt;
  out.Version = vs.Version;
  buf.erase(0, at - begin);
  out.Value = std::move(buf);
  return out;
}

// ---- Banned namespaces ----

Status DB::isBanned(std::string_view key) const {
  if (opt_.NamespaceOffset < 0) return Status();
  const size_t off = static_cast<size_t>(opt_.NamespaceOffset);
  if (key.size() <= off + 8) return Status();
  if (bannedNamespaces_.has(y::GetBigEndian64(key.data() + off))) return ErrBannedKey;
  return Status();
}

namespace {

std::string bannedKey(uint64_t ns) {
  std::string k(bannedNsKey);
  char b[8];
  y::PutBigEndian64(b, ns);
  k.append(b, 8);
  return k;
}

}  // namespace

Status DB::BanNamespace(uint64_t ns) {
  if (opt_.NamespaceOffset < 0) return ErrNamespaceMode;
  opt_.Infof("Banning namespace: {}", ns);
  Entry e;
  e.Key = y::KeyWithTs(bannedKey(ns), 1);
  std::vector<Entry> entries;
  entries.push_back(std::move(e));
  VALLOW_RETURN_IF_ERROR(batchSet(std::move(entries)));
  bannedNamespaces_.add(ns);
  return Status();
}

Status DB::initBannedNamespaces() {
  if (opt_.NamespaceOffset < 0) return Status();
  auto visit = [this](std::string_view key, const y::ValueStruct& vs) {
    const std::string_view user = y::ParseKey(key);
    if (user.size() != bannedNsKey.size() + 8) return;
    if (isDeletedOrExpired(vs.Meta, vs.ExpiresAt)) return;
    bannedNamespaces_.add(y::GetBigEndian64(user.data() + bannedNsKey.size()));
  };
  // The memtables first, then the tables: a memtable flushed meanwhile is
  // seen in one or the other (or both).
  std::vector<MemTable*> tables = getMemTables();
  for (MemTable* m : tables) {
    auto it = m->sl()->NewUniIterator(false);
    for (it->Seek(y::KeyWithTs(bannedNsKey, std::numeric_limits<uint64_t>::max()));
         it->Valid() && y::ParseKey(it->Key()).substr(0, bannedNsKey.size()) == bannedNsKey;
         it->Next()) {
      visit(it->Key(), it->Value());
    }
    (void)it->Close();
    m->DecrRef();
  }
  std::vector<std::unique_ptr<y::Iterator>> iters;
  lc_->appendIterators(&iters, table::IterOptions{}, [](const table::Table&) { return true; });
  Status first;
  for (auto& it : iters) {
    for (it->Seek(y::KeyWithTs(bannedNsKey, std::numeric_limits<uint64_t>::max()));
         it->Valid() && y::ParseKey(it->Key()).substr(0, bannedNsKey.size()) == bannedNsKey;
         it->Next()) {
      visit(it->Key(), it->Value());
    }
    Status s = it->Close();
    if (first.ok() && !s.ok()) first = s;
  }
  return first;
}

// ---- Drops ----

Status DB::blockWrite() {
  int32_t expected = 0;
  if (!blockWrites_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return ErrBlockedWrites;
  }
  if (closers_.writes) closers_.writes->SignalAndWait();
  opt_.Infof("Writes flushed. Stopping compactions now...");
  return Status();
}

void DB::unblockWrite() {
  startWriter();
  blockWrites_.store(0, std::memory_order_release);
}

}  // namespace vallow
