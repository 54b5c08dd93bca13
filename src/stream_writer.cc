#include "stream_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/wait_group.h"
#include "compaction.h"
#include "db.h"
#include "entry.h"
#include "levels.h"
#include "manifest.h"
#include "meta.h"
#include "pb/vallowpb4.pb.h"
#include "request.h"
#include "table/builder.h"
#include "value_log.h"
#include "y/error.h"
#include "y/hex_dump.h"
#include "y/key.h"
#include "y/value.h"
#include "z/file_system.h"
#include "z/histogram.h"

namespace vallow {

// Entries of one stream from one Write call, with one value pointer per
// entry (zero for a value kept inline).
struct StreamWriter::StreamBatch {
  // One record of the batch; its key (internal) lies in `data`, and so does
  // its value when it is copied; a borrowed value lies in the caller's
  // buffer at `borrowed`.
  struct Rec {
    uint32_t keyAt = 0, keyLen = 0;
    uint32_t valueAt = 0, valueLen = 0;
    const char* borrowed = nullptr;
    uint64_t expiresAt = 0;
    uint8_t meta = 0;
    uint8_t userMeta = 0;
    // Set by Write for a value that went to the value log (Len non-zero);
    // zero for an inline one.
    ValuePointer ptr;
  };
  // The bytes of all records back to back: one allocation per batch rather
  // than two per entry.
  std::string data;
  std::vector<Rec> recs;
  // In Write only: the values that go to the value log, as views into the
  // caller's buffer, with the index of their record.
  std::vector<ValueLog::BulkValue> large;
  std::vector<size_t> largeAt;
  // Set when a value is borrowed from the caller's buffer: the stream task
  // reports here once it has added every entry (the builder copies or
  // writes out what it keeps), and the buffer may go.
  WaitGroup* borrows = nullptr;
  bool borrowing = false;

  std::string_view key(const Rec& r) const {
    return std::string_view(data).substr(r.keyAt, r.keyLen);
  }
  std::string_view value(const Rec& r) const {
    if (r.borrowed != nullptr) return std::string_view(r.borrowed, r.valueLen);
    return std::string_view(data).substr(r.valueAt, r.valueLen);
  }
  // Empties the batch; its buffers keep their memory.
  void clear() {
    data.clear();
    recs.clear();
    large.clear();
    largeAt.clear();
    borrows = nullptr;
    borrowing = false;
  }
};

namespace {

// The fields of one marshalled KV record, as views into the record. The
// stream writer reads each record once and copies only what it keeps, so it
// decodes the wire form itself instead of materialising a message (which
// would copy every key and value, 16 KiB values included, once more).
struct KVView {
  std::string_view key, value, userMeta, meta;
  uint64_t version = 0;
  uint64_t expiresAt = 0;
  uint32_t streamId = 0;
  bool streamDone = false;
};

bool readVarint(std::string_view* in, uint64_t* v) {
  uint64_t out = 0;
  for (int shift = 0; shift < 64 && !in->empty(); shift += 7) {
    const auto b = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    out |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80u) == 0) {
      *v = out;
      return true;
    }
  }
  return false;
}

// Decodes `rec` (the KV message's wire form) into *kv; false when it is
// malformed. As for any message, a field given twice keeps its last value
// and unknown fields are skipped.
bool decodeKV(std::string_view rec, KVView* kv) {
  *kv = KVView{};
  while (!rec.empty()) {
    uint64_t tag;
    if (!readVarint(&rec, &tag)) return false;
    const uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0: {  // varint
        uint64_t v;
        if (!readVarint(&rec, &v)) return false;
        if (field == 4) kv->version = v;
        if (field == 5) kv->expiresAt = v;
        if (field == 10) kv->streamId = static_cast<uint32_t>(v);
        if (field == 11) kv->streamDone = v != 0;
        break;
      }
      case 2: {  // length-delimited
        uint64_t n;
        if (!readVarint(&rec, &n) || n > rec.size()) return false;
        const std::string_view b = rec.substr(0, n);
        rec.remove_prefix(n);
        if (field == 1) kv->key = b;
        if (field == 2) kv->value = b;
        if (field == 3) kv->userMeta = b;
        if (field == 6) kv->meta = b;
        break;
      }
      case 1:  // fixed64
        if (rec.size() < 8) return false;
        rec.remove_prefix(8);
        break;
      case 5:  // fixed32
        if (rec.size() < 4) return false;
        rec.remove_prefix(4);
        break;
      default:  // groups are not used by any of our messages
        return false;
    }
    if (field == 0) return false;
  }
  return true;
}

// Inline values of this size or more are not copied by Write: the stream
// tasks read them from the caller's buffer, and Write waits for them. Below
// it the copy is cheap and lets the caller parse its next buffer while the
// streams build.
constexpr size_t kBorrowBytes = 1 << 10;

// Value-log bytes after which a load starts their writeback.
constexpr uint64_t kWritebackBytes = 8 << 20;

Status closedStream(uint32_t id) {
  return Status::InvalidArgument(fmt::format("write performed on closed stream: {}", id));
}

}  // namespace

// The writer of one stream: a task that takes the stream's batches from a
// queue of 3 and adds their entries to one table builder, sending each full
// builder off to be written. Owned by the StreamWriter; the task and
// Done() only touch this writer, the shared throttle and the table tasks.
class StreamWriter::SortedWriter {
 public:
  SortedWriter(StreamWriter* sw, table::Options opts, int level, uint32_t streamId)
      : sw_(sw), opts_(std::move(opts)), level_(level), streamId_(streamId), reqCh_(3) {
    newBuilder();
    closer_.Spawn([this] { run(); });
  }
  SortedWriter(const SortedWriter&) = delete;
  SortedWriter& operator=(const SortedWriter&) = delete;
  ~SortedWriter() { stop(); }

  // Queues a batch, waiting while 3 are queued. Returns the error the task
  // met on an earlier batch (the batch is then dropped).
  Status send(StreamBatch batch) {
    Status err = firstError();
    if (!err.ok()) return err;
    // Invariant: the queue is closed only by stop(), after which the
    // StreamWriter no longer sends to this writer.
    y::AssertTrue(reqCh_.Send(std::move(batch)));
    return Status();
  }

  // Closes the queue and waits for the task, which first processes every
  // batch still queued. Idempotent.
  void stop() {
    reqCh_.Close();
    closer_.Wait();
  }

  // After stop(): sends the builder as the final table when it holds a key.
  // Returns the first error of the stream (its task's, the send's).
  Status done() {
    Status err = firstError();
    if (!err.ok()) return err;
    if (builder_ == nullptr) return Status();
    if (builder_->Empty()) {
      (void)builder_->Done();
      builder_.reset();
      return Status();
    }
    return sendBuilder(true);
  }

  uint32_t streamId() const { return streamId_; }

 private:
  void run() {
    while (std::optional<StreamBatch> b = reqCh_.Recv()) {
      // After a failure the stream is over: later batches are only drained.
      if (firstError().ok()) {
        Status s = process(&*b);
        if (!s.ok()) setError(s);
      }
      WaitGroup* borrows = b->borrows;
      sw_->giveBatch(std::move(*b));
      // Nothing of this batch refers to the caller's buffer any more.
      if (borrows != nullptr) borrows->Done();
    }
    closer_.Done();
  }

  Status process(StreamBatch* b) {
    std::string ptr;
    for (const StreamBatch::Rec& r : b->recs) {
      y::ValueStruct vs;
      vs.UserMeta = r.userMeta;
      vs.ExpiresAt = r.expiresAt;
      uint32_t vlogLen = 0;
      // Write decided where the value goes.
      if (r.ptr.Len == 0) {
        vs.Meta = r.meta & static_cast<uint8_t>(~bitValuePointer);
        vs.Value = b->value(r);
      } else {
        vs.Meta = r.meta | bitValuePointer;
        ptr = r.ptr.Encode();
        vs.Value = ptr;
        vlogLen = r.ptr.Len;
      }
      VALLOW_RETURN_IF_ERROR(add(b->key(r), vs, vlogLen));
    }
    return Status();
  }

  Status add(std::string_view key, const y::ValueStruct& vs, uint32_t vlogLen) {
    const bool havePrev = !lastKey_.empty();
    if (havePrev && y::CompareKeys(key, lastKey_) <= 0) {
      return Status::InvalidArgument(fmt::format("keys not in sorted order (last key: {}, key: {})",
                                                 y::HexDump(lastKey_), y::HexDump(key)));
    }
    // A new table starts only at a new user key, so that every version of
    // a key lies in one table.
    if (havePrev && !y::SameKey(key, lastKey_) && builder_->ReachedCapacity()) {
      VALLOW_RETURN_IF_ERROR(sendBuilder(false));
    }
    lastKey_.assign(key);
    builder_->Add(key, vs, vlogLen);
    return Status();
  }

  // Hands the builder to a table task once the throttle admits it (or
  // returns an earlier table's failure); starts a new builder unless final.
  Status sendBuilder(bool final) {
    VALLOW_RETURN_IF_ERROR(sw_->throttle_.Do());
    sw_->createTableAsync(std::move(builder_), fid_, level_, streamId_);
    if (!final) newBuilder();
    return Status();
  }

  // The next table's builder. On disk it writes the table's file as the
  // stream goes: written and synced by its table task, named in the
  // manifest only by Flush (a crash before leaves a file the next open
  // removes).
  void newBuilder() {
    const Options& o = sw_->db_->opt();
    fid_ = sw_->db_->lc()->reserveFileID();
    builder_ = o.InMemory ? table::NewTableBuilder(opts_)
                          : table::NewTableBuilder(opts_, table::NewFilename(fid_, o.Dir));
  }

  Status firstError() EXCLUDES(errMu_) {
    MutexLock l(&errMu_);
    return err_;
  }
  void setError(const Status& s) EXCLUDES(errMu_) {
    MutexLock l(&errMu_);
    if (err_.ok()) err_ = s;
  }

  StreamWriter* const sw_;
  const table::Options opts_;
  const int level_;
  const uint32_t streamId_;
  // The task's alone while it runs; done()'s after stop().
  std::unique_ptr<table::Builder> builder_;
  uint64_t fid_ = 0;  // the table builder_ builds
  std::string lastKey_;
  Chan<StreamBatch> reqCh_;
  Mutex errMu_;
  Status err_ GUARDED_BY(errMu_);  // the first failure of the task
  z::Closer closer_{1};            // the request task; last: joined first
};

StreamWriter::StreamWriter(DB* db) : db_(db), throttle_(kStreamWriterThrottle) {}

StreamWriter::~StreamWriter() {
  bool pending;
  {
    MutexLock l(&writeLock_);
    pending = !finished_ && done_ != nullptr;
  }
  if (pending) Cancel();
}

std::unique_ptr<StreamWriter> DB::NewStreamWriter() { return std::make_unique<StreamWriter>(this); }

void StreamWriter::runDone() {
  if (done_) {
    std::function<void()> d = std::move(done_);
    done_ = nullptr;
    d();
  }
}

Status DB::dropAllForLoad(std::function<void()>* resume) {
  *resume = [] {};
  if (isClosed()) return ErrBlockedWrites;
  // Held only while the drop runs: the load keeps writes blocked, which
  // refuses other drops, until the resume action runs.
  if (!bulkMu_.try_lock()) return ErrBlockedWrites;
  std::function<void()> inner;
  Status s = dropAll(&inner);
  bulkMu_.unlock();
  *resume = [this, inner = std::move(inner)] {
    if (!inner) return;
    MutexLock l(&bulkMu_);
    inner();
  };
  return s;
}

Status DB::prepareIncrementalForLoad(std::function<void()>* resume, int* loadLevel) {
  *resume = [] {};
  *loadLevel = -1;
  if (isClosed()) return ErrBlockedWrites;
  // Held while the preparation runs, as for dropAllForLoad.
  if (!bulkMu_.try_lock()) return ErrBlockedWrites;
  std::function<void()> inner;
  Status s = [&]() -> Status {
    bulkMu_.AssertHeld();  // called right here, under the lock
    VALLOW_RETURN_IF_ERROR(prepareToDrop(&inner));
    if (stopCompactions()) {
      // Run with bulkMu_ held (the wrapper below takes it).
      inner = [this, r = std::move(inner)] {
        bulkMu_.AssertHeld();
        startCompactions();
        r();
      };
    }
    // The loaded tables go above every table, so entries still in a
    // memtable (which would land in level 0, above the load, at the next
    // flush) would break the order of the levels.
    {
      ReaderLock l(&lock_);
      bool hasData = mt_ != nullptr && !mt_->sl()->Empty();
      for (MemTable* m : imm_) hasData = hasData || !m->sl()->Empty();
      if (hasData) {
        return Status::FailedPrecondition(
            "Unable to do incremental writes because MemTable has data");
      }
    }
    auto firstNonEmpty = [this] {
      for (int i = 0; i < lc_->numLevels(); i++) {
        if (lc_->level(i)->numTables() > 0) return i;
      }
      return -1;
    };
    int top = firstNonEmpty();
    if (top == 0) {
      // Level 0 has no level above it: move everything down first.
      Status f = flatten(3);
      if (!f.ok()) return y::Wrap(f, "error during flatten in StreamWriter");
      // A flatten leaves a level 0 that is the only level with tables and
      // under its compaction score where it is; the load needs it empty
      // (level 0 would sit above the loaded tables), so it is compacted
      // into the base level regardless of its score.
      for (int round = 0; round < 8 && lc_->level(0)->numTables() > 0; round++) {
        CompactionPriority p;
        p.level = 0;
        p.score = 1.71;
        f = lc_->doCompact(175, p);
        if (!f.ok()) return y::Wrap(f, "error during flatten in StreamWriter");
      }
      // Where the data went depends on the size of the tree (the base
      // level); the load goes right above it, never into or below a level
      // that holds data.
      top = firstNonEmpty();
      if (top == 0) {
        return Status::Internal("error during flatten in StreamWriter: level 0 still holds tables");
      }
    }
    *loadLevel = top < 0 ? -1 : top - 1;
    return Status();
  }();
  bulkMu_.unlock();
  *resume = [this, inner = std::move(inner)] {
    if (!inner) return;
    MutexLock l(&bulkMu_);
    inner();
  };
  return s;
}

Status StreamWriter::PrepareIncremental() {
  MutexLock l(&writeLock_);
  if (finished_ || done_ != nullptr) {
    return Status::FailedPrecondition("StreamWriter: already prepared");
  }
  std::function<void()> resume;
  int loadLevel = -1;
  Status s = db_->prepareIncrementalForLoad(&resume, &loadLevel);
  done_ = std::move(resume);
  if (!s.ok()) {
    runDone();
    return s;
  }
  // prevLevel_ stays 0 for an empty tree: the streams then fill the last
  // level, as after Prepare.
  if (loadLevel >= 0) prevLevel_ = loadLevel + 1;
  return Status();
}

Status StreamWriter::Prepare() {
  MutexLock l(&writeLock_);
  if (finished_ || done_ != nullptr) {
    return Status::FailedPrecondition("StreamWriter: already prepared");
  }
  dropFloor_ = db_->MaxVersion();
  std::function<void()> resume;
  Status s = db_->dropAllForLoad(&resume);
  done_ = std::move(resume);
  // A failed drop resumes the database at once: no load follows.
  if (!s.ok()) runDone();
  dropped_ = s.ok();
  return s;
}

Result<std::unique_ptr<StreamWriter::SortedWriter>> StreamWriter::newSortedWriter(
    uint32_t streamId) {
  VALLOW_ASSIGN_OR_RETURN(table::Options opts, db_->buildTableOptions());
  // The streams fill the last level at once: tables of its target size.
  const Options& o = db_->opt();
  for (int i = 2; i < o.MaxLevels; i++) {
    opts.TableSize *= static_cast<uint64_t>(o.TableSizeMultiplier);
  }
  return std::make_unique<SortedWriter>(this, std::move(opts), prevLevel_ - 1, streamId);
}

Status StreamWriter::Write(const z::Buffer& buf) {
  if (buf.IsEmpty()) return Status();

  // The batches of this call that borrow from `buf` and are still with
  // their stream tasks. Declared first: on every way out, Write returns only
  // once no stream task reads `buf` any more.
  WaitGroup borrows;
  struct WaitAtExit {
    WaitGroup& g;
    ~WaitAtExit() { g.Wait(); }
  } waitAtExit{borrows};
  std::map<uint32_t, StreamBatch> batches;
  std::vector<uint32_t> closing;
  std::map<uint32_t, bool> closedHere;
  uint64_t maxVersion = 0;
  // Values at or above the threshold go to the value log straight from the
  // caller's buffer; the threshold is fixed on each entry so that the
  // stream task agrees.
  const bool inMemory = db_->opt().InMemory;
  const int64_t threshold = db_->threshold()->valueThreshold();
  std::vector<int64_t> sizes;  // every value's, for the threshold statistics
  {
    KVView kv;
    // The batch of the previous record: records of one stream come in runs.
    uint32_t lastId = 0;
    StreamBatch* last = nullptr;
    Status s = buf.SliceIterate([&](std::string_view rec) -> Status {
      if (!decodeKV(rec, &kv)) {
        return Status::Corruption("while parsing a KV record of a stream: malformed record");
      }
      const uint32_t id = kv.streamId;
      if (!closedHere.empty() && closedHere.count(id)) return closedStream(id);
      if (kv.streamDone) {
        closedHere[id] = true;
        closing.push_back(id);
        return Status();
      }
      if (kv.version > maxVersion) maxVersion = kv.version;
      if (last == nullptr || id != lastId) {
        auto [it, fresh] = batches.try_emplace(id);
        last = &it->second;
        lastId = id;
        if (fresh) {
          *last = takeBatch();
          // About this buffer's share per stream, to spare most regrowth
          // (reserved, not touched: only what is used costs memory).
          const size_t want = std::min<size_t>(buf.LenNoPadding() / 4, 64 << 20);
          if (last->data.capacity() < want) last->data.reserve(want);
        }
      }
      // Batches of one call stay far below 4 GiB: a buffer is a stream's
      // batch of a few MiB.
      if (last->data.size() + kv.key.size() + kv.value.size() + y::kTsSize > UINT32_MAX) {
        return Status::InvalidArgument("while parsing a KV record of a stream: buffer too large");
      }
      StreamBatch::Rec& r = last->recs.emplace_back();
      r.keyAt = static_cast<uint32_t>(last->data.size());
      y::AppendKeyWithTs(&last->data, kv.key, kv.version);
      r.keyLen = static_cast<uint32_t>(last->data.size()) - r.keyAt;
      r.userMeta = kv.userMeta.empty() ? 0 : static_cast<uint8_t>(kv.userMeta[0]);
      r.meta = kv.meta.empty() ? 0 : static_cast<uint8_t>(kv.meta[0]);
      r.expiresAt = kv.expiresAt;
      sizes.push_back(static_cast<int64_t>(kv.value.size()));
      if (!inMemory && static_cast<int64_t>(kv.value.size()) >= threshold) {
        // The key's view is taken once the batch's bytes no longer move.
        last->large.push_back(ValueLog::BulkValue{{}, kv.value, r.expiresAt, r.meta, r.userMeta});
        last->largeAt.push_back(last->recs.size() - 1);
      } else if (kv.value.size() >= kBorrowBytes) {
        r.borrowed = kv.value.data();
        r.valueLen = static_cast<uint32_t>(kv.value.size());
        last->borrowing = true;
      } else {
        r.valueAt = static_cast<uint32_t>(last->data.size());
        r.valueLen = static_cast<uint32_t>(kv.value.size());
        last->data.append(kv.value);
      }
      return Status();
    });
    if (!s.ok()) return s;
  }

  MutexLock l(&writeLock_);
  if (finished_ || done_ == nullptr) {
    return Status::FailedPrecondition("StreamWriter: Write needs a successful Prepare first");
  }
  // Streams already closed by an earlier call take nothing more.
  for (auto& [id, b] : batches) {
    auto it = writers_.find(id);
    if (it != writers_.end() && it->second == nullptr) return closedStream(id);
  }
  for (uint32_t id : closing) {
    auto it = writers_.find(id);
    if (it != writers_.end() && it->second == nullptr) return closedStream(id);
  }

  if (maxVersion > maxVersion_) maxVersion_ = maxVersion;
  // The streams write into the last level.
  if (!batches.empty() && prevLevel_ == 0) prevLevel_ = db_->lc()->numLevels();

  if (!batches.empty()) {
    // The large values go to the value log first, from this task: writes
    // are blocked, so nothing else appends to it.
    bool wrote = false;
    for (auto& [id, b] : batches) {
      if (b.large.empty()) continue;
      for (size_t i = 0; i < b.large.size(); i++) b.large[i].key = b.key(b.recs[b.largeAt[i]]);
      std::vector<ValuePointer> ptrs(b.large.size());
      VALLOW_RETURN_IF_ERROR(db_->vlog()->writeValues(b.large, &ptrs));
      for (size_t i = 0; i < b.large.size(); i++) b.recs[b.largeAt[i]].ptr = ptrs[i];
      b.large.clear();
      b.largeAt.clear();
      wrote = true;
    }
    db_->threshold()->update(std::move(sizes));
    // The load ends with one sync of everything: let the disk take the
    // values meanwhile instead of all of them then.
    if (wrote) db_->vlog()->startWriteback(kWritebackBytes);
  }

  for (auto& [id, b] : batches) {
    std::unique_ptr<SortedWriter>& w = writers_[id];
    if (w == nullptr) {
      auto nw = newSortedWriter(id);
      if (!nw.ok()) return y::Wrapf(nw.status(), "failed to create writer with ID {}", id);
      w = std::move(nw).value();
    }
    const bool borrowing = b.borrowing;
    if (borrowing) {
      borrows.Add(1);
      b.borrows = &borrows;
    }
    Status s = w->send(std::move(b));
    if (!s.ok()) {
      if (borrowing) borrows.Done();  // not queued: dropped here
      return s;
    }
  }

  for (uint32_t id : closing) {
    auto it = writers_.find(id);
    if (it == writers_.end()) {
      db_->opt().Warningf("Trying to close stream: {}, but no sorted writer found for it", id);
      continue;
    }
    it->second->stop();
    Status s = it->second->done();
    it->second.reset();  // the closed stream's empty reference
    if (!s.ok()) return s;
  }
  return Status();
}

StreamWriter::StreamBatch StreamWriter::takeBatch() {
  MutexLock l(&spareMu_);
  if (spare_.empty()) return StreamBatch();
  StreamBatch b = std::move(spare_.back());
  spare_.pop_back();
  spareBytes_ -= b.data.capacity();
  return b;
}

void StreamWriter::giveBatch(StreamBatch b) {
  b.clear();
  MutexLock l(&spareMu_);
  if (spareBytes_ + b.data.capacity() > kSpareBatchBytes) return;  // freed here
  spareBytes_ += b.data.capacity();
  spare_.push_back(std::move(b));
}

void StreamWriter::dropSpareBatches() {
  std::vector<StreamBatch> spare;
  MutexLock l(&spareMu_);
  spare.swap(spare_);
  spareBytes_ = 0;
}

void StreamWriter::createTableAsync(std::unique_ptr<table::Builder> builder, uint64_t fid,
                                    int level, uint32_t streamId) {
  tableTasks_.AddRunning(1);
  table::Builder* b = builder.release();
  tableTasks_.Spawn([this, b, fid, level, streamId] {
    std::unique_ptr<table::Builder> owned(b);
    Status s = createTable(owned.get(), fid, level, streamId);
    owned.reset();
    throttle_.Done(s);
    tableTasks_.Done();
  });
}

Status StreamWriter::createTable(table::Builder* b, uint64_t fid, int level, uint32_t streamId) {
  if (b->Empty()) {
    (void)b->Done();
    return Status();
  }
  const Options& o = db_->opt();
  std::shared_ptr<table::Table> tbl;
  if (o.InMemory) {
    auto image = b->Finish();
    if (!image.ok()) return image.status();
    auto t = table::OpenInMemoryTable(std::move(image).value(), fid, b->Opts());
    if (!t.ok()) return t.status();
    tbl = std::move(t).value();
  } else {
    // Written and synced now; named in the manifest only by Flush.
    auto t = table::CreateTable(table::NewFilename(fid, o.Dir), b);
    if (!t.ok()) return t.status();
    tbl = std::move(t).value();
  }
  o.Infof("Table created: {} at level: {} for stream: {}. Size: {}\n", fid, level, streamId,
          z::IBytes(tbl->OnDiskSize()));
  MutexLock l(&builtMu_);
  built_.push_back(Built{std::move(tbl), level, streamId});
  return Status();
}

void StreamWriter::discardBuilt() {
  std::vector<Built> built;
  {
    MutexLock l(&builtMu_);
    built.swap(built_);
  }
  for (Built& b : built) {
    Status s = b.table->DecrRef();  // the last reference: the file goes
    if (!s.ok()) db_->opt().Errorf("while removing table {}: {}", b.table->ID(), s.message());
  }
}

Status StreamWriter::checkDisjoint(std::vector<Built>* built) {
  std::sort(built->begin(), built->end(), [](const Built& a, const Built& b) {
    if (a.level != b.level) return a.level < b.level;
    return y::CompareKeys(a.table->Smallest(), b.table->Smallest()) < 0;
  });
  for (size_t i = 1; i < built->size(); i++) {
    const Built& prev = (*built)[i - 1];
    const Built& cur = (*built)[i];
    if (prev.level != cur.level) continue;
    if (y::CompareKeys(prev.table->Biggest(), cur.table->Smallest()) >= 0) {
      return Status::InvalidArgument(fmt::format(
          "streams {} and {} overlap (key: {}, key: {}): streams must cover disjoint key ranges",
          prev.streamId, cur.streamId, y::HexDump(prev.table->Biggest()),
          y::HexDump(cur.table->Smallest())));
    }
  }
  return Status();
}

void StreamWriter::advanceOracle() {
  Oracle* orc = db_->orc();
  // Everything up to the current read timestamp is already visible.
  const uint64_t readTs = orc->nextTs() > 0 ? orc->nextTs() - 1 : 0;
  if (readTs > maxVersion_) maxVersion_ = readTs;
  // The oracle is advanced in place rather than replaced: transactions
  // reach it by pointer. No commit is in flight (writes are blocked), so
  // the commit mark may jump; a reader still registered below holds the
  // read mark where it is, as it should.
  orc->setNextTs(maxVersion_);
  orc->txnMark().Done(maxVersion_);
  orc->readMark().Done(maxVersion_);
  orc->incrementNextTs();
}

Status StreamWriter::Flush() {
  MutexLock l(&writeLock_);
  if (finished_ || done_ == nullptr) {
    return Status::FailedPrecondition("StreamWriter: Flush needs a successful Prepare first");
  }
  finished_ = true;
  Status result = [&]() -> Status {
    writeLock_.AssertHeld();  // called right here, under the lock
    Status first;
    for (auto& [id, w] : writers_) {
      if (w) w->stop();
    }
    for (auto& [id, w] : writers_) {
      if (!w) continue;
      Status s = w->done();
      if (first.ok() && !s.ok()) first = s;
    }
    if (!first.ok()) return first;

    if (!db_->orc()->isManaged()) advanceOracle();

    VALLOW_RETURN_IF_ERROR(throttle_.Finish());

    std::vector<Built> built;
    {
      MutexLock bl(&builtMu_);
      built.swap(built_);
    }
    auto release = [&] {
      for (Built& b : built) (void)b.table->DecrRef();
    };
    if (Status d = checkDisjoint(&built); !d.ok()) {
      release();
      return d;
    }
    // Streams must cover disjoint key ranges. A load that breaks this is
    // refused here, before anything is recorded, rather than installed as
    // a level that fails its validation.
    const Options& o = db_->opt();
    if (!o.InMemory) {
      // Durable before the manifest names the tables: the values they
      // point to and the tables' directory entries.
      Status s = db_->vlog()->sync();
      z::FileSystem* fs = z::FileSystem::Or(o.FS);
      if (s.ok() && o.ValueDir != o.Dir) s = fs->SyncDir(o.ValueDir);
      if (s.ok()) s = fs->SyncDir(o.Dir);
      std::vector<vallowpb4::ManifestChange> changes;
      changes.reserve(built.size());
      for (const Built& b : built) {
        changes.push_back(
            newCreateChange(b.table->ID(), b.level, b.table->KeyID(), b.table->CompressionType()));
      }
      // One change set: the whole load is recorded, or none of it.
      if (s.ok() && !changes.empty()) s = db_->lc()->deps().manifest->addChanges(changes);
      if (!s.ok()) {
        release();
        return s;
      }
    }
    for (Built& b : built) db_->lc()->level(b.level)->addTable(b.table);
    release();  // the levels hold their own references now
    for (int i = 0; i < db_->lc()->numLevels(); i++) db_->lc()->level(i)->sortTables();
    return db_->lc()->validate();
  }();
  if (!result.ok()) {
    // Stop whatever is left so that no task outlives the load.
    for (auto& [id, w] : writers_) {
      if (w) w->stop();
    }
    Status s = throttle_.Finish();
    (void)s;
    tableTasks_.Wait();
    discardBuilt();
  }
  writers_.clear();
  dropSpareBatches();
  runDone();
  // Once writes are accepted again. A load that failed after its drop has
  // dropped all the same.
  if (dropped_) {
    Status d = db_->recordDrop(dropFloor_);
    if (result.ok() && !d.ok()) result = y::Wrap(d, "cannot record the drop");
  }
  return result;
}

void StreamWriter::Cancel() {
  MutexLock l(&writeLock_);
  if (finished_) return;
  finished_ = true;
  for (auto& [id, w] : writers_) {
    if (w) w->stop();
  }
  writers_.clear();
  dropSpareBatches();
  Status s = throttle_.Finish();
  if (!s.ok()) db_->opt().Errorf("error in throttle.Finish: {}", s.message());
  tableTasks_.Wait();
  discardBuilt();
  runDone();
  if (dropped_) {
    if (Status d = db_->recordDrop(dropFloor_); !d.ok())
      db_->opt().Errorf("cannot record the drop: {}", d.message());
  }
}

}  // namespace vallow
