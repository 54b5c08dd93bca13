#include "stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "compaction.h"
#include "db.h"
#include "iterator.h"
#include "levels.h"
#include "meta.h"
#include "skl/iterator.h"
#include "skl/skiplist.h"
#include "txn.h"
#include "y/error.h"
#include "y/key.h"
#include "y/y.h"
#include "z/allocator.h"
#include "z/calloc.h"
#include "z/closer.h"
#include "z/histogram.h"

namespace vallow {

namespace {

// Capacity of a producer's output buffer, and the payload length past which
// it is handed to the sender.
constexpr int64_t kProducerBufSize = 32 << 20;
constexpr uint64_t kProducerSendAt = (16 << 20) - 1;
constexpr size_t kIterAllocSize = 1 << 20;
constexpr int kNumRanges = 16;
constexpr size_t kMinSplits = 32;
// Every this many skiplist entries, one memtable key becomes a split.
constexpr int kMemtableSampleEvery = 10000;
constexpr auto kProgressEvery = std::chrono::seconds(5);

std::string Hex(std::string_view b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// Sizes for the progress line: one decimal with the IEC unit, whole bytes
// below 10 bytes.
std::string OneDecimalIBytes(uint64_t n) {
  if (n < 10) return fmt::format("{} B", n);
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  int unit = 0;
  while (v >= 1024 && unit < 6) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

// The user-key part of a range bound (bounds are internal keys; memtable
// and table keys always carry the 8-byte version suffix).
std::string_view BoundUserKey(std::string_view bound) {
  return bound.size() < y::kTsSize ? bound : y::ParseKey(bound);
}

bool HasPrefix(std::string_view key, std::string_view prefix) {
  return key.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---- RateMonitor ----

RateMonitor::RateMonitor() : lastCapture_(std::chrono::steady_clock::now()) {}

void RateMonitor::Capture(uint64_t total) { Capture(total, std::chrono::steady_clock::now()); }

void RateMonitor::Capture(uint64_t total, std::chrono::steady_clock::time_point now) {
  const double secs = std::chrono::duration<double>(now - lastCapture_).count();
  const double delta = static_cast<double>(total) - static_cast<double>(lastTotal_);
  double rate = secs > 0 ? delta / secs : 0;
  rates_[idx_] = std::max(rate, 0.0001);
  idx_ = (idx_ + 1) % kSamples;
  lastTotal_ = total;
  lastCapture_ = now;
}

uint64_t RateMonitor::Rate() const {
  double sum = 0;
  int n = 0;
  for (double r : rates_) {
    if (r < 0.0001) continue;
    sum += r;
    ++n;
  }
  if (n == 0) return 0;
  return static_cast<uint64_t>(sum / n);
}

// ---- Record framing ----

void KVToBuffer(const vallowpb4::KV& kv, z::Buffer* buf) {
  const size_t sz = kv.ByteSizeLong();
  std::span<char> dst = buf->SliceAllocate(sz);
  // Invariant: a KV built in memory always serializes into its own size.
  if (!kv.SerializeToArray(dst.data(), static_cast<int>(sz))) {
    y::Fatal("KVToBuffer: unable to marshal a KV record");
  }
}

Status BufferToKVList(const z::Buffer& buf, vallowpb4::KVList* out) {
  return buf.SliceIterate([out](std::string_view rec) -> Status {
    vallowpb4::KV* kv = out->add_kv();
    if (!kv->ParseFromArray(rec.data(), static_cast<int>(rec.size()))) {
      out->mutable_kv()->RemoveLast();
      return Status::Corruption(
          fmt::format("unable to parse a KV record of {} bytes in a stream buffer", rec.size()));
    }
    return Status();
  });
}

// ---- DB entry points ----

std::unique_ptr<Stream> DB::NewStream() {
  // Invariant of the embedding program: a managed database reads at the
  // application's timestamps only.
  if (opt_.managedTxns) y::Fatal("This API can not be called in managed mode.");
  return std::unique_ptr<Stream>(new Stream(this, 0));
}

std::unique_ptr<Stream> DB::NewStreamAt(uint64_t readTs) {
  // Invariant of the embedding program: read timestamps are the
  // application's only in managed mode.
  if (!opt_.managedTxns) y::Fatal("This API can only be called in managed mode.");
  return std::unique_ptr<Stream>(new Stream(this, readTs));
}

Result<std::vector<KeyRange>> DB::Ranges(std::string_view prefix, int numRanges) {
  if (isClosed()) return ErrDBClosed;
  const std::vector<TableInfo> tables = lc_->getTableInfo();

  // Split keys are kept only when their user key has the prefix: an
  // internal key may begin with the prefix through its version bytes.
  std::vector<std::string> splits;
  for (const TableInfo& t : tables) {
    if (t.Level == opt_.MaxLevels - 1 && HasPrefix(BoundUserKey(t.Right), prefix)) {
      splits.push_back(t.Right);
    }
  }
  if (splits.size() < kMinSplits) {
    const int numTables = tables.empty() ? 1 : static_cast<int>(tables.size());
    const int perTable = std::max(1, static_cast<int>(kMinSplits) / numTables);
    Result<std::vector<std::string>> ks = lc_->keySplits(perTable, prefix);
    if (!ks.ok()) return ks.status();
    splits.clear();
    for (std::string& k : *ks) {
      if (HasPrefix(BoundUserKey(k), prefix)) splits.push_back(std::move(k));
    }
  }

  // Held to the end: the memtables sampled must not rotate meanwhile.
  WriterLock l(&lock_);
  if (splits.size() < kMinSplits) {
    std::vector<MemTable*> mts = imm_;
    if (mt_ != nullptr) mts.push_back(mt_);
    for (MemTable* mt : mts) {
      std::unique_ptr<skl::Iterator> it = mt->sl()->NewIterator();
      int i = 0;
      for (it->SeekToFirst(); it->Valid(); it->Next(), ++i) {
        if (i % kMemtableSampleEvery != 0) continue;
        std::string_view k = it->Key();
        if (HasPrefix(BoundUserKey(k), prefix)) splits.emplace_back(k);
      }
      (void)it->Close();
    }
  }
  std::sort(splits.begin(), splits.end());

  std::vector<KeyRange> ranges;
  ranges.reserve(splits.size() + 1);
  std::string left;
  for (std::string& s : splits) {
    KeyRange kr;
    kr.left = std::move(left);
    kr.right = s;
    ranges.push_back(std::move(kr));
    left = std::move(s);
  }
  KeyRange last;
  last.left = std::move(left);
  ranges.push_back(std::move(last));

  int64_t total = 0;
  for (const TableInfo& t : tables) {
    for (KeyRange& kr : ranges) {
      if (kr.left.empty() || kr.right.empty()) continue;
      if (y::CompareKeys(kr.left, t.Right) > 0 || y::CompareKeys(kr.right, t.Left) < 0) continue;
      kr.size += t.UncompressedSize;
      total += t.UncompressedSize;
    }
  }
  if (total == 0 || numRanges <= 0) return ranges;

  const int64_t target = total / numRanges;
  std::vector<KeyRange> merged;
  for (KeyRange& kr : ranges) {
    if (!merged.empty() && merged.back().size + kr.size <= target) {
      merged.back().right = std::move(kr.right);
      merged.back().size += kr.size;
      continue;
    }
    merged.push_back(std::move(kr));
  }
  return merged;
}

// ---- Stream ----

// The queues and tasks of one Orchestrate. Producers and the sender share
// only the queues, the context and the atomics of the Stream.
struct Stream::Run {
  std::shared_ptr<Context> ctx;
  Chan<KeyRange> rangeCh{3};
  Chan<z::Buffer> kvChan{32};
  // Producer buffers the sender is done with, emptied, for producers to
  // reuse: taking a fresh 32 MiB region for every hand-off costs more in
  // page faults than the records do. Only buffers that never grew are kept.
  std::unique_ptr<Chan<z::Buffer>> freeBufs;

  z::Buffer takeBuffer() {
    if (std::optional<z::Buffer> b = freeBufs->TryRecv()) return std::move(*b);
    return z::Buffer::NewBuffer(kProducerBufSize, "Stream.ProduceKVs");
  }
  // Keeps `b` for reuse when there is room; frees it otherwise.
  void recycle(z::Buffer b) {
    if (b.curSz() != kProducerBufSize) return;
    b.Reset();
    (void)freeBufs->TrySend(std::move(b));
  }
  // Producers' errors; capacity NumGo, so a put never blocks.
  std::unique_ptr<Chan<Status>> errCh;
  // The error Send returned, if it did; set by the sender only, read after
  // the sender has been joined.
  Status sendErr;
  Status senderResult;
  // The first KeyToList error when such errors end the stream (backups);
  // set by the producer that met it before it cancels ctx.
  Mutex mu;
  Status keyErr GUARDED_BY(mu);
};

Stream::Stream(DB* db, uint64_t readTs)
    : NumGo(db->opt().NumGoroutines), db_(db), readTs_(readTs) {}

Stream::~Stream() = default;

Status Stream::ToList(std::string_view key, Iterator* itr, vallowpb4::KVList* out) {
  const bool keepOne = db_->opt().NumVersionsToKeep == 1;
  for (; itr->Valid(); itr->Next()) {
    Item* item = itr->Item();
    if (item->IsDeletedOrExpired() || item->Key() != key) break;
    vallowpb4::KV* kv = out->add_kv();
    kv->set_key(key.data(), key.size());
    if (Status s = item->ValueCopy(kv->mutable_value()); !s.ok()) {
      out->Clear();
      return s;
    }
    kv->set_version(item->Version());
    kv->set_expires_at(item->ExpiresAt());
    const char um = static_cast<char>(item->UserMeta());
    kv->set_user_meta(&um, 1);
    if (keepOne || item->DiscardEarlierVersions()) break;
  }
  return Status();
}

Status Stream::Orchestrate(const std::shared_ptr<Context>& parent) {
  if (!Send) return Status::InvalidArgument("Stream.Send must be set");
  if (NumGo < 1)
    return Status::InvalidArgument(fmt::format("Stream.NumGo must be at least 1, got {}", NumGo));
  if (!KeyToList) {
    KeyToList = [this](std::string_view key, Iterator* itr, vallowpb4::KVList* out) {
      return ToList(key, itr, out);
    };
  }

  Result<std::vector<KeyRange>> rr = db_->Ranges(Prefix, kNumRanges);
  if (!rr.ok()) return rr.status();
  std::vector<KeyRange> ranges = std::move(rr).value();
  // Invariants of range splitting: at least one range, open at both ends.
  y::AssertTrue(!ranges.empty());
  y::AssertTrue(ranges.front().left.empty());
  y::AssertTrue(ranges.back().right.empty());

  Run run;
  run.ctx = Context::WithCancel(parent);
  run.errCh = std::make_unique<Chan<Status>>(static_cast<size_t>(NumGo));
  run.freeBufs = std::make_unique<Chan<z::Buffer>>(static_cast<size_t>(NumGo) + 1);

  z::Closer rangeTask(1);
  rangeTask.Spawn([this, &run, &rangeTask, r = std::move(ranges)]() mutable {
    produceRanges(&run, std::move(r));
    rangeTask.Done();
  });

  z::Closer producers(NumGo);
  for (int i = 0; i < NumGo; ++i) {
    producers.Spawn([this, &run, &producers, i] {
      Status s = produceKVs(&run, i);
      if (!s.ok()) (void)run.errCh->TrySend(std::move(s));
      producers.Done();
    });
  }

  z::Closer sender(1);
  sender.Spawn([this, &run, &sender] {
    run.senderResult = streamKVs(&run);
    if (!run.senderResult.ok()) run.ctx->Cancel();
    sender.Done();
  });

  producers.Wait();
  // No producer takes ranges any more; a range task still waiting for room
  // gives up.
  run.rangeCh.Close();
  run.kvChan.Close();
  rangeTask.Wait();

  std::optional<Status> producerErr = run.errCh->TryRecv();
  if (producerErr) run.ctx->Cancel();
  sender.Wait();
  run.ctx->Cancel();
  // Buffers the sender did not take are freed with the queue.
  while (run.kvChan.TryRecv()) {
  }

  // A Send error cancels the producers still running, whose errors then
  // only echo it: the cause is what the caller needs.
  if (!run.sendErr.ok()) return run.sendErr;
  {
    MutexLock l(&run.mu);
    if (!run.keyErr.ok()) return run.keyErr;
  }
  if (producerErr) return *producerErr;
  return run.senderResult;
}

void Stream::produceRanges(Run* run, std::vector<KeyRange> ranges) {
  db_->opt().Infof("Number of ranges found: {}\n", ranges.size());
  std::sort(ranges.begin(), ranges.end(),
            [](const KeyRange& a, const KeyRange& b) { return a.size > b.size; });
  for (size_t i = 0; i < ranges.size(); ++i) {
    db_->opt().Infof("Sent range {} for iteration: [{}, {}) of size: {}\n", i, Hex(ranges[i].left),
                     Hex(ranges[i].right), z::IBytes(static_cast<uint64_t>(ranges[i].size)));
    if (!run->rangeCh.Send(std::move(ranges[i]), run->ctx).ok()) break;
  }
  run->rangeCh.Close();
}

Status Stream::produceKVs(Run* run, int threadId) {
  // Relaxed: the count only feeds the progress line.
  numProducers_.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<int32_t>* n;
    ~Leave() { n->fetch_sub(1, std::memory_order_relaxed); }
  } leave{&numProducers_};

  std::unique_ptr<Txn> txn =
      readTs_ > 0 ? db_->NewTransactionAt(readTs_, false) : db_->NewTransaction(false);
  z::Buffer out = run->takeBuffer();
  Status err;
  for (;;) {
    Status why;
    std::optional<KeyRange> kr = run->rangeCh.Recv(run->ctx, &why);
    if (!kr) {
      if (why.Is(ErrChanClosed)) break;
      err = why;
      break;
    }
    if (Status s = iterateRange(run, txn.get(), threadId, *kr, &out); !s.ok()) {
      err = s;
      break;
    }
  }
  txn->Discard();
  return err;
}

Status Stream::iterateRange(Run* run, Txn* txn, int threadId, const KeyRange& kr, z::Buffer* out) {
  IteratorOptions iopt = DefaultIteratorOptions();
  iopt.PrefetchValues = false;
  iopt.AllVersions = true;
  iopt.Prefix = Prefix;
  iopt.SinceTs = SinceTs;
  std::unique_ptr<Iterator> itr = txn->NewIterator(iopt);
  std::unique_ptr<z::Allocator> alloc = z::Allocator::New(kIterAllocSize, "Stream.Iterate");
  itr->ThreadId = threadId;
  itr->Alloc = alloc.get();
  int64_t lastScanned = 0;

  // Relaxed: ids only need to be distinct.
  const uint32_t streamId = nextStreamId_.fetch_add(1, std::memory_order_relaxed) + 1;

  // A key belongs to the range whose bounds' user keys enclose it:
  // leftUser <= key < rightUser. Comparing user keys, not internal keys,
  // puts every key in exactly one range even when a bound falls between two
  // versions of one key.
  const std::string_view leftUser = BoundUserKey(kr.left);
  const std::string_view rightUser = BoundUserKey(kr.right);
  // A bound below the prefix would make the iterator stop at once.
  itr->Seek(leftUser < std::string_view(Prefix) ? std::string_view(Prefix) : leftUser);

  Status err;
  std::string lastKey;
  bool haveLast = false;
  vallowpb4::KVList list;
  while (itr->Valid()) {
    Item* item = itr->Item();
    if (haveLast && item->Key() == lastKey) {
      itr->Next();
      continue;
    }
    lastKey.assign(item->Key());
    haveLast = true;
    if (!kr.right.empty() && std::string_view(lastKey) >= rightUser) break;
    if (ChooseKey && !ChooseKey(item)) continue;

    alloc->Reset();
    std::span<char> kc = alloc->Copy(item->Key());
    const std::string_view key(kc.data(), kc.size());
    list.Clear();
    if (Status s = KeyToList(key, itr.get(), &list); !s.ok()) {
      db_->opt().Warningf("While reading key: {}, got error: {}", Hex(key), s.ToString());
      if (!keyErrorsEnd_) continue;
      {
        MutexLock l(&run->mu);
        if (run->keyErr.ok()) run->keyErr = s;
      }
      run->ctx->Cancel();
      err = s;
      break;
    }
    for (vallowpb4::KV& kv : *list.mutable_kv()) {
      kv.set_stream_id(streamId);
      KVToBuffer(kv, out);
      if (out->LenNoPadding() > kProducerSendAt) {
        err = sendBuffer(run, itr.get(), out, &lastScanned);
        if (!err.ok()) break;
      }
    }
    if (!err.ok()) break;
  }
  // An iterator that stopped on a damaged source is not the end of the
  // range: the keys after it would be missing from the stream.
  if (err.ok()) err = itr->status();
  if (err.ok()) {
    if (doneMarkers_) {
      vallowpb4::KV done;
      done.set_stream_id(streamId);
      done.set_stream_done(true);
      KVToBuffer(done, out);
    }
    err = sendBuffer(run, itr.get(), out, &lastScanned);
  }
  Status cs = itr->Close();
  itr->Alloc = nullptr;
  if (err.ok()) err = cs;
  return err;
}

Status Stream::sendBuffer(Run* run, Iterator* itr, z::Buffer* out, int64_t* lastScanned) {
  z::Buffer next = run->takeBuffer();
  std::swap(*out, next);
  if (Status s = run->kvChan.Send(std::move(next), run->ctx); !s.ok()) {
    // ErrChanClosed cannot happen: the queue closes after every producer
    // ended. A done context is the only way out here.
    return s.Is(ErrChanClosed) ? run->ctx->Err() : s;
  }
  const int64_t now = itr->scanned();
  scanned_.fetch_add(static_cast<uint64_t>(now - *lastScanned), std::memory_order_relaxed);
  *lastScanned = now;
  return Status();
}

Status Stream::streamKVs(Run* run) {
  const auto [onDisk, uncompressed] = db_->EstimateSize(Prefix);
  const uint64_t expected = static_cast<uint64_t>(static_cast<double>(uncompressed) * 1.2);
  db_->opt().Infof("{} Streaming about {} of uncompressed data ({} on disk)\n", LogPrefix,
                   z::IBytes(expected), z::IBytes(onDisk));

  const auto start = std::chrono::steady_clock::now();
  auto nextTick = start + kProgressEvery;
  RateMonitor sentRate, scanRate;
  uint64_t bytesSent = 0;

  for (;;) {
    auto waitCtx = Context::WithDeadline(run->ctx, nextTick);
    Status why;
    std::optional<z::Buffer> buf = run->kvChan.Recv(waitCtx, &why);
    if (buf) {
      if (Status s = sendBatch(run, std::move(*buf), &bytesSent); !s.ok()) return s;
      if (run->ctx->Done()) return run->ctx->Err();
      continue;
    }
    if (why.Is(ErrChanClosed)) break;
    if (run->ctx->Done()) return run->ctx->Err();
    // The tick.
    nextTick = std::chrono::steady_clock::now() + kProgressEvery;
    const uint64_t scanned = scanned_.load(std::memory_order_relaxed);
    sentRate.Capture(bytesSent);
    scanRate.Capture(scanned);
    db_->opt().Infof("{} [{}] Scan ({}): ~{}/{} at {}/sec. Sent: {} at {}/sec. jemalloc: {}\n",
                     LogPrefix, y::FixedDuration(std::chrono::steady_clock::now() - start),
                     numProducers_.load(std::memory_order_relaxed), OneDecimalIBytes(scanned),
                     z::IBytes(expected), z::IBytes(scanRate.Rate()), OneDecimalIBytes(bytesSent),
                     z::IBytes(sentRate.Rate()),
                     z::IBytes(static_cast<uint64_t>(z::NumAllocBytes())));
  }
  db_->opt().Infof("{} Sent data of size {}\n", LogPrefix, z::IBytes(bytesSent));
  return Status();
}

Status Stream::sendBatch(Run* run, z::Buffer batch, uint64_t* bytesSent) {
  while (batch.LenNoPadding() <= MaxSize) {
    std::optional<z::Buffer> more = run->kvChan.TryRecv();
    if (!more) break;
    std::span<char> b = more->Bytes();
    batch.Write(std::string_view(b.data(), b.size()));
    run->recycle(std::move(*more));
  }
  if (batch.IsEmpty()) return Status();
  *bytesSent += batch.LenNoPadding();
  Status s = Send(&batch);
  run->recycle(std::move(batch));
  if (!s.ok()) {
    db_->opt().Warningf("Error while sending: {}\n", s.ToString());
    run->sendErr = s;
  }
  return s;
}

}  // namespace vallow
