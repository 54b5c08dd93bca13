#include "txn.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "callback_runner.h"
#include "db.h"
#include "meta.h"
#include "request.h"
#include "y/error.h"
#include "y/hex_dump.h"
#include "y/key.h"

namespace vallow {

const Status ErrReadOnlyTxn = Status::Sentinel(
    Code::kFailedPrecondition, "No sets or deletes are allowed in a read-only transaction");
const Status ErrDiscardedTxn = Status::Sentinel(
    Code::kFailedPrecondition, "This transaction has been discarded. Create a new one");
const Status ErrEmptyKey = Status::Sentinel(Code::kInvalidArgument, "Key cannot be empty");
const Status ErrInvalidKey =
    Status::Sentinel(Code::kInvalidArgument, "Key is using a reserved !vallow! prefix");
const Status ErrConflict = Status::Sentinel(Code::kAborted, "Transaction Conflict. Please retry");
const Status ErrKeyNotFound = Status::Sentinel(Code::kNotFound, "Key not found");
const Status ErrUnclosedIterator =
    Status::Sentinel(Code::kFailedPrecondition, "Unclosed iterator at time of Txn.Discard.");

namespace {

// The batch estimate a transaction starts with: the end marker as the write
// queue counts it, its key ("!vallow!txn" and an 8-byte version), a decimal
// commit timestamp of up to 20 digits and 2 meta bytes. Less, and an entry
// accepted here could make the commit too big once timestamps grow.
constexpr int64_t kTxnStartSize = static_cast<int64_t>(txnKey.size()) + 8 + 20 + 2;
// How much of an oversized key or value the size error shows.
constexpr size_t kMaxDumpBytes = 1024;

// `b` between double quotes, with quotes, backslashes and unprintable bytes
// escaped, so that any key prints as one readable line.
std::string Quote(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : b) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += ch;
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Status exceedsSizeError(std::string_view what, int64_t limit, std::string_view data) {
  return Status::InvalidArgument(fmt::format("{} with size {} exceeded {} limit. {}:\n{}", what,
                                             data.size(), limit, what,
                                             y::HexDump(data.substr(0, kMaxDumpBytes))));
}

Entry txnEndMarker(uint64_t commitTs) {
  Entry e;
  e.Key = y::KeyWithTs(txnKey, commitTs);
  e.Value = std::to_string(commitTs);
  e.meta = bitFinTxn;
  // Inline whatever the value threshold: the marker's value is shorter than
  // this one.
  e.valThreshold = std::numeric_limits<int64_t>::max();
  return e;
}

// ---- Txn ----

Txn::Txn(DB* db, bool update, bool managed, bool writeOnly)
    : db_(db),
      size_(kTxnStartSize),
      count_(1),  // room for the end marker
      writeOnly_(writeOnly),
      update_(update && !db->opt().ReadOnly),
      managed_(managed) {
  if (managed_) return;
  // A write-only transaction reads nothing: it need not wait for earlier
  // commits to be applied.
  Result<uint64_t> ts = db_->orc()->readTs(/*waitForCommits=*/!writeOnly_, &orcTxn_);
  if (ts.ok()) {
    orcTxn_.readTs = *ts;
    return;
  }
  // The oracle registered no read timestamp: there is none to release.
  orcTxn_.doneRead.store(true, std::memory_order_relaxed);
  // A stopped oracle means the database has closed.
  startErr_ = ts.status().Is(y::ErrWaterMarkStopped) ? ErrDBClosed : ts.status();
}

Txn::~Txn() { Discard(); }

Status Txn::Set(std::string_view key, std::string_view value) {
  return modify(NewEntry(key, value));
}

Status Txn::SetEntry(Entry e) { return modify(std::move(e)); }

Status Txn::Delete(std::string_view key) {
  Entry e;
  e.Key.assign(key.data(), key.size());
  e.meta = bitDelete;
  return modify(std::move(e));
}

Status Txn::checkSize(Entry* e) {
  const int64_t count = count_ + 1;
  // Ten bytes per entry for its header beyond key and value.
  const int64_t size =
      size_ + e->estimateSizeAndSetThreshold(db_->threshold()->valueThreshold()) + 10;
  if (count >= db_->opt().maxBatchCount || size >= db_->opt().maxBatchSize) return ErrTxnTooBig;
  count_ = count;
  size_ = size;
  return Status();
}

Status Txn::modify(Entry&& e) {
  const Options& opt = db_->opt();
  if (!update_) return ErrReadOnlyTxn;
  if (discarded_) return ErrDiscardedTxn;
  if (!startErr_.ok()) return startErr_;
  if (e.Key.empty()) return ErrEmptyKey;
  if (std::string_view(e.Key).starts_with(vallowPrefix)) return ErrInvalidKey;
  if (static_cast<int64_t>(e.Key.size()) > kMaxKeySize) {
    return exceedsSizeError("Key", kMaxKeySize, e.Key);
  }
  if (static_cast<int64_t>(e.Value.size()) > opt.ValueLogFileSize) {
    return exceedsSizeError("Value", opt.ValueLogFileSize, e.Value);
  }
  if (opt.InMemory) {
    const int64_t threshold = db_->threshold()->valueThreshold();
    if (static_cast<int64_t>(e.Value.size()) > threshold) {
      return exceedsSizeError("Value", threshold, e.Value);
    }
  }
  if (Status s = db_->isBanned(e.Key); !s.ok()) return s;
  if (Status s = checkSize(&e); !s.ok()) return s;

  if (opt.DetectConflicts) orcTxn_.conflictKeys.insert(KeyFingerprint(e.Key));
  if (writeOnly_) {
    // Nothing reads these writes before the commit: a key given twice is
    // sorted out there, and only when the keys did not come in ascending
    // order (the usual bulk load is already sorted).
    if (writeListAscending_ && !writeList_.empty() && !(writeList_.back().Key < e.Key)) {
      writeListAscending_ = false;
    }
    writeList_.push_back(std::move(e));
    return Status();
  }
  auto it = pendingWrites_.find(e.Key);
  if (it == pendingWrites_.end()) {
    std::string key = e.Key;
    auto [added, inserted] = pendingWrites_.emplace(std::move(key), std::move(e));
    (void)inserted;  // the key was not there: always inserted
    pendingOrder_.push_back(&added->second);
    return Status();
  }
  // Two writes of one key at different versions (managed writers) are both
  // written; at the same version the last one wins.
  if (it->second.version != e.version) duplicateWrites_.push_back(std::move(it->second));
  it->second = std::move(e);
  return Status();
}

void Txn::reserveWrites(size_t expected) {
  writeList_.reserve(expected);
  if (db_->opt().DetectConflicts) orcTxn_.conflictKeys.reserve(expected);
}

void Txn::dedupWriteList() {
  const size_t n = writeList_.size();
  // Open addressing over indices into writeList_, at most half full; each
  // slot holds the latest write so far of one key.
  constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  const size_t mask = cap - 1;
  std::vector<uint32_t> slots(cap, kEmpty);
  std::vector<bool> dropped(n, false);
  bool any = false;
  for (size_t i = 0; i < n; i++) {
    const std::string& key = writeList_[i].Key;
    size_t h = std::hash<std::string_view>()(key) & mask;
    for (;; h = (h + 1) & mask) {
      const uint32_t j = slots[h];
      if (j == kEmpty) break;
      if (writeList_[j].Key == key) {
        // The same rule as pendingWrites_: a write of another version
        // (managed writers) stays, one of the same version is replaced.
        if (writeList_[j].version == writeList_[i].version) {
          dropped[j] = true;
          any = true;
        }
        break;
      }
    }
    slots[h] = static_cast<uint32_t>(i);
  }
  if (!any) return;
  size_t out = 0;
  for (size_t i = 0; i < n; i++) {
    if (dropped[i]) continue;
    if (out != i) writeList_[out] = std::move(writeList_[i]);
    out++;
  }
  writeList_.resize(out);
}

void Txn::addReadKey(std::string_view key) {
  if (!update_) return;
  const uint64_t fp = KeyFingerprint(key);
  MutexLock l(&readsLock_);
  orcTxn_.reads.push_back(fp);
}

Result<Item> Txn::Get(std::string_view key) {
  if (key.empty()) return ErrEmptyKey;
  if (discarded_) return ErrDiscardedTxn;
  if (!startErr_.ok()) return startErr_;
  if (Status s = db_->isBanned(key); !s.ok()) return s;

  Item item;
  if (update_) {
    auto it = pendingWrites_.find(key);
    if (it != pendingWrites_.end()) {
      const Entry& e = it->second;
      if (isDeletedOrExpired(e.meta, e.ExpiresAt)) return ErrKeyNotFound;
      // Own writes are not recorded as reads: they cannot conflict.
      item.key_.assign(key.data(), key.size());
      item.vptr_ = e.Value;
      item.version_ = orcTxn_.readTs;
      item.meta_ = e.meta;
      item.userMeta_ = e.UserMeta;
      item.expiresAt_ = e.ExpiresAt;
      item.db_ = db_;
      return item;
    }
    addReadKey(key);
  }

  Result<ValueCopy> r = db_->get(y::KeyWithTs(key, orcTxn_.readTs));
  if (!r.ok()) return y::Wrapf(r.status(), "DB::Get key: {}", Quote(key));
  ValueCopy& vs = r.value();
  if (!vs.found() || isDeletedOrExpired(vs.Meta, vs.ExpiresAt)) return ErrKeyNotFound;
  item.key_.assign(key.data(), key.size());
  item.vptr_ = std::move(vs.Value);
  item.version_ = vs.Version;
  item.meta_ = vs.Meta;
  item.userMeta_ = vs.UserMeta;
  item.expiresAt_ = vs.ExpiresAt;
  item.db_ = db_;
  return item;
}

void Txn::Discard() {
  if (discarded_) return;
  // Invariant of the embedding program: every iterator is closed before its
  // transaction ends (they read the pending writes and the read timestamp).
  if (numIterators_.load(std::memory_order_acquire) > 0) {
    y::Fatal("Unclosed iterator at time of Txn.Discard.");
  }
  discarded_ = true;
  if (!managed_) db_->orc()->doneRead(&orcTxn_);
}

Status Txn::commitPrecheck(bool* keepTogether) const {
  if (discarded_) {
    return Status::FailedPrecondition("Trying to commit a discarded txn");
  }
  if (!startErr_.ok()) return startErr_;
  *keepTogether = true;
  for (const Entry* e : pendingOrder_) {
    if (e->version != 0) {
      *keepTogether = false;
      break;
    }
  }
  for (const Entry& e : writeList_) {
    if (e.version != 0) {
      *keepTogether = false;
      break;
    }
  }
  if (*keepTogether && managed_ && orcTxn_.commitTs == 0) {
    return Status::InvalidArgument("CommitTs cannot be zero. Please use commitAt instead");
  }
  return Status();
}

Status Txn::PendingCommit::wait() {
  Status s = req->Wait();  // releases the caller's reference
  req = nullptr;
  if (normal) orc->doneCommit(commitTs);
  return s;
}

Result<Txn::PendingCommit> Txn::commitAndSend(bool keepTogether) {
  // A closed database takes no commit timestamps: its oracle has stopped.
  if (db_->isClosed()) return ErrBlockedWrites;
  if (writeOnly_ && !writeListAscending_) dedupWriteList();
  if (managed_ && orcTxn_.commitTs == 0 && !keepTogether) {
    // Writes that carry their own versions and no commit timestamp: the
    // oracle records the batch at its newest version. A commit timestamp of 0
    // would sit below any discard horizon and be refused.
    for (const auto& [key, e] : pendingWrites_)
      orcTxn_.commitTs = std::max(orcTxn_.commitTs, e.version);
    for (const Entry& e : duplicateWrites_)
      orcTxn_.commitTs = std::max(orcTxn_.commitTs, e.version);
    for (const Entry& e : writeList_) orcTxn_.commitTs = std::max(orcTxn_.commitTs, e.version);
  }
  Oracle* orc = db_->orc();
  // Held from the commit timestamp until the request is queued: requests
  // enter the write queue in commit-timestamp order.
  MutexLock order(&orc->writeChLock());
  Result<CommitTs> cts = orc->newCommitTs(&orcTxn_);
  if (!cts.ok()) return cts.status();
  if (cts.value().conflict) return ErrConflict;
  const uint64_t commitTs = cts.value().ts;

  for (Entry* e : pendingOrder_) {
    if (e->version == 0) {
      e->version = commitTs;
    } else {
      keepTogether = false;
    }
  }
  for (Entry& e : duplicateWrites_) {
    if (e.version == 0) {
      e.version = commitTs;
    } else {
      keepTogether = false;
    }
  }
  for (Entry& e : writeList_) {
    if (e.version == 0) {
      e.version = commitTs;
    } else {
      keepTogether = false;
    }
  }

  // The user key becomes the internal key in place: the version is
  // appended to the bytes the entry already owns.
  auto stamp = [keepTogether](Entry& e) {
    y::AppendKeyWithTs(&e.Key, {}, e.version);
    if (keepTogether) e.meta |= bitTxn;
  };
  std::vector<Entry> entries;
  if (writeOnly_) {
    for (Entry& e : writeList_) stamp(e);
    entries = std::move(writeList_);
    writeList_.clear();  // a moved-from vector is valid but unspecified
  } else {
    entries.reserve(pendingWrites_.size() + duplicateWrites_.size() + 1);
    for (Entry* e : pendingOrder_) {
      stamp(*e);
      entries.push_back(std::move(*e));
    }
    for (Entry& e : duplicateWrites_) {
      stamp(e);
      entries.push_back(std::move(e));
    }
    pendingOrder_.clear();
    pendingWrites_.clear();
    duplicateWrites_.clear();
  }
  if (keepTogether) {
    // Invariant: a commit timestamp is never 0 (normal mode starts at 1;
    // commitPrecheck refuses 0 in managed mode).
    y::AssertTrue(commitTs != 0);
    entries.push_back(txnEndMarker(commitTs));
  }

  const bool normal = !managed_;
  Result<Request*> req = db_->sendToWriteCh(std::move(entries));
  if (!req.ok()) {
    // Readers must not wait for a commit that will not come.
    if (normal) orc->doneCommit(commitTs);
    return req.status();
  }
  return PendingCommit{req.value(), orc, commitTs, normal};
}

Status Txn::Commit() {
  // A commit ends the transaction, and an open iterator still reads its
  // pending writes (which the commit rewrites): refused, the transaction
  // stays open.
  if (numIterators_.load(std::memory_order_acquire) > 0) return ErrUnclosedIterator;
  if (!hasPendingWrites()) {
    Discard();
    return Status();
  }
  bool keepTogether = true;
  if (Status s = commitPrecheck(&keepTogether); !s.ok()) return s;
  Result<PendingCommit> pc = commitAndSend(keepTogether);
  Status s = pc.ok() ? pc.value().wait() : pc.status();
  Discard();
  return s;
}

void Txn::CommitWith(std::function<void(Status)> cb) {
  // Invariant of the embedding program: CommitWith always gets a callback.
  if (!cb) y::Fatal("Nil callback provided to CommitWith");
  if (numIterators_.load(std::memory_order_acquire) > 0) {
    cb(ErrUnclosedIterator);  // as Commit: refused, the transaction stays open
    return;
  }
  CallbackRunner* runner = db_->txnCallbacks();
  if (!hasPendingWrites()) {
    runner->Run([cb = std::move(cb)] { cb(Status()); });
    Discard();
    return;
  }
  bool keepTogether = true;
  if (Status s = commitPrecheck(&keepTogether); !s.ok()) {
    cb(s);
    return;
  }
  Result<PendingCommit> pc = commitAndSend(keepTogether);
  if (!pc.ok()) {
    runner->Run([cb = std::move(cb), err = pc.status()] { cb(err); });
  } else {
    runner->Run([cb = std::move(cb), p = pc.value()]() mutable { cb(p.wait()); });
  }
  Discard();
}

Status Txn::CommitAt(uint64_t commitTs, std::function<void(Status)> cb) {
  // Invariant of the embedding program: commit timestamps are the
  // application's only in managed mode.
  if (!managed_) y::Fatal("Cannot use CommitAt with managedDB=false. Use Commit instead.");
  orcTxn_.commitTs = commitTs;
  if (!cb) return Commit();
  CommitWith(std::move(cb));
  return Status();
}

std::unique_ptr<PendingWritesIterator> Txn::newPendingWritesIterator(bool reversed) const {
  if (!update_ || pendingWrites_.empty()) return nullptr;
  std::vector<const Entry*> entries;
  entries.reserve(pendingWrites_.size());
  for (const auto& [key, e] : pendingWrites_) entries.push_back(&e);
  return std::make_unique<PendingWritesIterator>(std::move(entries), orcTxn_.readTs, reversed);
}

// ---- DB's transaction entry points ----

std::unique_ptr<Txn> DB::NewTransaction(bool update) {
  return std::unique_ptr<Txn>(new Txn(this, update, false));
}

std::unique_ptr<Txn> DB::newTransaction(bool update, bool isManaged) {
  return std::unique_ptr<Txn>(new Txn(this, update, isManaged));
}

std::unique_ptr<Txn> DB::NewTransactionAt(uint64_t readTs, bool update) {
  // Invariant of the embedding program: read timestamps are the
  // application's only in managed mode.
  if (!opt_.managedTxns) {
    y::Fatal("Cannot use NewTransactionAt with managedDB=false. Use NewTransaction instead.");
  }
  auto txn = std::unique_ptr<Txn>(new Txn(this, update, true));
  txn->orcTxn_.readTs = readTs;
  return txn;
}

Status DB::SetDiscardTs(uint64_t ts) {
  // Invariant of the embedding program: the discard horizon is the
  // application's only in managed mode.
  if (!opt_.managedTxns) y::Fatal("Cannot use SetDiscardTs with managedDB=false.");
  return orc_->setDiscardTs(ts);
}

Status DB::View(const std::function<Status(Txn*)>& fn) {
  if (isClosed()) return ErrDBClosed;
  std::unique_ptr<Txn> txn = opt_.managedTxns
                                 ? NewTransactionAt(std::numeric_limits<uint64_t>::max(), false)
                                 : NewTransaction(false);
  Status s = fn(txn.get());
  txn->Discard();
  return s;
}

Status DB::Update(const std::function<Status(Txn*)>& fn) {
  if (isClosed()) return ErrDBClosed;
  // Invariant of the embedding program: managed databases commit with
  // CommitAt.
  if (opt_.managedTxns) y::Fatal("Update can only be used with managedDB=false.");
  std::unique_ptr<Txn> txn = NewTransaction(true);
  Status s = fn(txn.get());
  if (s.ok()) s = txn->Commit();
  txn->Discard();
  return s;
}

}  // namespace vallow
