#include "iterator.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "db.h"
#include "levels.h"
#include "memtable.h"
#include "meta.h"
#include "skl/iterator.h"
#include "table/merge_iterator.h"
#include "table/table.h"
#include "txn.h"
#include "y/bloom.h"
#include "y/error.h"
#include "y/key.h"
#include "y/metrics.h"

namespace vallow {

namespace {

using TablePtr = std::shared_ptr<table::Table>;

// Background fetch tasks per iterator, at most: value-log reads are copies
// out of a mapping, so a few tasks hide page faults without a thread per
// item.
constexpr int kMaxFetchTasks = 4;

}  // namespace

// ---- IteratorOptions ----

int IteratorOptions::compareToPrefix(std::string_view key) const {
  std::string_view user = y::ParseKey(key);
  if (user.size() > Prefix.size()) user = user.substr(0, Prefix.size());
  return user.compare(Prefix);
}

bool IteratorOptions::pickTable(table::Table& t) const {
  if (SinceTs > 0 && t.MaxVersion() < SinceTs) return false;
  if (Prefix.empty()) return true;
  if (compareToPrefix(t.Smallest()) > 0) return false;
  if (compareToPrefix(t.Biggest()) < 0) return false;
  if (prefixIsKey && t.DoesNotHave(y::Hash(Prefix))) return false;
  return true;
}

std::vector<TablePtr> IteratorOptions::pickTables(const std::vector<TablePtr>& tables) const {
  auto sinceFilter = [this](std::vector<TablePtr> out) {
    if (SinceTs > 0) {
      std::erase_if(out, [this](const TablePtr& t) { return t->MaxVersion() < SinceTs; });
    }
    return out;
  };
  if (Prefix.empty()) return sinceFilter(tables);
  // The first table whose biggest key is at or above the prefix.
  auto first = std::partition_point(tables.begin(), tables.end(), [this](const TablePtr& t) {
    return compareToPrefix(t->Biggest()) < 0;
  });
  if (first == tables.end()) return {};
  if (!prefixIsKey) {
    // Up to the first table whose smallest key is above the prefix.
    auto last = std::partition_point(first, tables.end(), [this](const TablePtr& t) {
      return compareToPrefix(t->Smallest()) <= 0;
    });
    return sinceFilter(std::vector<TablePtr>(first, last));
  }
  const uint32_t hash = y::Hash(Prefix);
  std::vector<TablePtr> out;
  for (auto it = first; it != tables.end(); ++it) {
    if (compareToPrefix((*it)->Smallest()) > 0) break;
    if (!(*it)->DoesNotHave(hash)) out.push_back(*it);
  }
  return sinceFilter(std::move(out));
}

// ---- ValueFetcher ----

ValueFetcher::~ValueFetcher() {
  {
    MutexLock l(&mu_);
    stop_ = true;
  }
  work_.SignalAll();
  closer_.Wait();
  // closer_'s destructor joins the tasks, which have all returned.
}

void ValueFetcher::start(Item* item) {
  bool spawn = false;
  {
    MutexLock l(&mu_);
    item->pending_ = true;
    queue_.push_back(item);
    // Another task only while every task has work queued for it.
    if (tasks_ < kMaxFetchTasks && static_cast<size_t>(tasks_) < queue_.size()) {
      tasks_++;
      spawn = true;
    }
  }
  work_.Signal();
  if (spawn) {
    closer_.AddRunning(1);
    closer_.Spawn([this] {
      run();
      closer_.Done();
    });
  }
}

void ValueFetcher::wait(const Item* item) {
  MutexLock l(&mu_);
  while (item->pending_) done_.Wait(&mu_);
}

void ValueFetcher::run() {
  for (;;) {
    Item* item = nullptr;
    {
      MutexLock l(&mu_);
      while (queue_.empty() && !stop_) work_.Wait(&mu_);
      if (queue_.empty()) return;  // stopping, nothing left to fetch
      item = queue_.front();
      queue_.pop_front();
    }
    // The item is not touched by its iterator while pending_ is set.
    item->prefetchValue();
    {
      MutexLock l(&mu_);
      item->pending_ = false;
    }
    done_.SignalAll();
  }
}

// ---- Txn's iterator entry points ----

std::unique_ptr<Iterator> Txn::NewIterator(IteratorOptions opt) {
  // Invariant of the embedding program: iterators are made only on open
  // transactions (they read its pending writes and read timestamp).
  if (discarded_) y::Fatal(ErrDiscardedTxn.message());
  return std::unique_ptr<Iterator>(new Iterator(this, std::move(opt)));
}

std::unique_ptr<Iterator> Txn::NewKeyIterator(std::string_view key, IteratorOptions opt) {
  // Invariant of the embedding program: a key iterator's prefix is its key.
  if (!opt.Prefix.empty()) y::Fatal("opt.Prefix should be nil for NewKeyIterator.");
  opt.Prefix.assign(key.data(), key.size());
  opt.prefixIsKey = true;
  opt.AllVersions = true;
  return NewIterator(std::move(opt));
}

// ---- Iterator ----

Iterator::Iterator(Txn* txn, IteratorOptions opt)
    : txn_(txn), db_(txn->db()), readTs_(txn->ReadTs()), opt_(std::move(opt)) {
  // Counted before anything can fail, so that Close always balances it.
  txn_->numIterators().fetch_add(1, std::memory_order_relaxed);
  if (db_->isClosed()) {
    // A shutdown is no misuse: the iterator is empty and says why.
    err_ = ErrDBClosed;
    return;
  }
  y::NumIteratorsCreatedAdd(db_->opt().MetricsEnabled, 1);
  std::vector<MemTable*> tables = db_->getMemTables();
  db_->vlog()->incrIteratorCount();
  vlogCounted_ = true;

  std::vector<std::unique_ptr<y::Iterator>> iters;
  if (std::unique_ptr<PendingWritesIterator> pw = txn_->newPendingWritesIterator(opt_.Reverse)) {
    iters.push_back(std::move(pw));
  }
  for (MemTable* m : tables) iters.push_back(m->sl()->NewUniIterator(opt_.Reverse));
  const IteratorOptions* o = &opt_;
  db_->lc()->appendIterators(&iters, table::IterOptions{.reversed = opt_.Reverse},
                             TablesPicker([o](int level, const std::vector<TablePtr>& ts) {
                               if (level > 0) return o->pickTables(ts);
                               std::vector<TablePtr> out;
                               for (const TablePtr& t : ts) {
                                 if (o->pickTable(*t)) out.push_back(t);
                               }
                               return out;
                             }));
  // The skiplist iterators hold references of their own.
  for (MemTable* m : tables) m->DecrRef();
  iitr_ = table::NewMergeIterator(std::move(iters), opt_.Reverse);
}

Iterator::~Iterator() { (void)Close(); }

bool Iterator::stopIfClosed() {
  if (!err_.ok()) return true;
  if (!db_->isClosed()) return false;
  err_ = ErrDBClosed;
  dropItems();
  return true;
}

vallow::Item* Iterator::newItem() {
  if (!waste_.empty()) {
    vallow::Item* item = waste_.back();
    waste_.pop_back();
    return item;
  }
  items_.push_back(std::make_unique<vallow::Item>());
  vallow::Item* item = items_.back().get();
  item->db_ = db_;
  return item;
}

void Iterator::fill(vallow::Item* item) {
  const std::string_view key = iitr_->Key();
  const y::ValueStruct vs = iitr_->Value();
  item->meta_ = vs.Meta;
  item->userMeta_ = vs.UserMeta;
  item->expiresAt_ = vs.ExpiresAt;
  item->version_ = y::ParseTs(key);
  item->key_.assign(y::ParseKey(key));
  item->vptr_.assign(vs.Value.data(), vs.Value.size());
  item->val_.clear();
  item->err_ = Status();
  item->prefetched_ = false;
  item->fetcher_ = nullptr;
}

void Iterator::place(vallow::Item* item) {
  // Inline values are already in the item; only value-log reads go to the
  // fetch tasks.
  if (opt_.PrefetchValues && item->inValueLog()) {
    if (!fetcher_) fetcher_ = std::make_unique<ValueFetcher>();
    item->fetcher_ = fetcher_.get();
    fetcher_->start(item);
  }
  if (item_ == nullptr) {
    item_ = item;
  } else {
    data_.push_back(item);
  }
}

void Iterator::recycle(vallow::Item* item) {
  item->waitFetch();
  waste_.push_back(item);
}

void Iterator::dropItems() {
  if (item_ != nullptr) recycle(item_);
  item_ = nullptr;
  for (vallow::Item* item : data_) recycle(item);
  data_.clear();
}

bool Iterator::hasPrefix() const {
  if (opt_.Prefix.empty()) return true;
  // Reverse: the keys above the prefix are skipped by parseItem; the walk
  // ends below it.
  if (opt_.Reverse) return opt_.compareToPrefix(iitr_->Key()) >= 0;
  // One key: the walk ends at the first other key, not at the end of the
  // keys it prefixes.
  if (opt_.prefixIsKey) return y::ParseKey(iitr_->Key()) == opt_.Prefix;
  return y::ParseKey(iitr_->Key()).starts_with(opt_.Prefix);
}

bool Iterator::parseItem() {
  y::Iterator* mi = iitr_.get();
  const std::string_view key = mi->Key();
  const bool internal = key.starts_with(vallowPrefix);
  if (internal && !opt_.InternalAccess) {
    mi->Next();
    return false;
  }
  const uint64_t version = y::ParseTs(key);
  if (version > readTs_ || (opt_.SinceTs > 0 && version <= opt_.SinceTs)) {
    mi->Next();
    return false;
  }
  if (!internal && !db_->isBanned(key).ok()) {
    mi->Next();
    return false;
  }
  // Reverse with a prefix starts at or after the prefix's keys: those
  // above them are passed over.
  if (opt_.Reverse && !opt_.Prefix.empty() && opt_.compareToPrefix(key) > 0) {
    mi->Next();
    return false;
  }
  if (opt_.AllVersions) {
    vallow::Item* item = newItem();
    fill(item);
    mi->Next();
    place(item);
    return true;
  }
  if (!opt_.Reverse) {
    if (!lastKey_.empty() && y::SameKey(lastKey_, key)) {
      mi->Next();
      return false;
    }
    // Set before the delete check: a deleted newest version hides the
    // older ones.
    lastKey_.assign(key.data(), key.size());
  }
  for (;;) {
    const y::ValueStruct vs = mi->Value();
    if (isDeletedOrExpired(vs.Meta, vs.ExpiresAt)) {
      mi->Next();
      return false;
    }
    vallow::Item* item = newItem();
    fill(item);
    mi->Next();
    if (!opt_.Reverse) {
      place(item);
      return true;
    }
    if (!mi->Valid()) {
      // Reverse: a failed source may have held a newer version of this
      // key, so the candidate is not known to be the visible one.
      if (!mi->status().ok()) {
        recycle(item);
        return false;
      }
      place(item);
      return true;
    }
    // Reverse: versions arrive oldest first; a newer visible one replaces
    // the candidate.
    const std::string_view next = mi->Key();
    if (y::ParseKey(next) == item->key_ && y::ParseTs(next) <= readTs_) {
      recycle(item);
      continue;
    }
    place(item);
    return true;
  }
}

void Iterator::prefetch() {
  const int target = opt_.PrefetchValues && opt_.PrefetchSize > 1 ? opt_.PrefetchSize : 2;
  int count = 0;
  while (iitr_->Valid() && hasPrefix()) {
    if (parseItem() && ++count == target) break;
  }
}

void Iterator::Seek(std::string_view key) {
  if (!iitr_) return;
  if (stopIfClosed()) return;
  if (!key.empty()) txn_->addReadKey(key);
  dropItems();
  lastKey_.clear();
  if (!key.empty()) {
    // Reverse: version 0 is the greatest internal key of `key`, so all its
    // versions are at or before it.
    iitr_->Seek(y::KeyWithTs(key, opt_.Reverse ? 0 : readTs_));
  } else if (opt_.Prefix.empty()) {
    iitr_->Rewind();
  } else if (!opt_.Reverse) {
    iitr_->Seek(y::KeyWithTs(opt_.Prefix, readTs_));
  } else if (opt_.prefixIsKey) {
    iitr_->Seek(y::KeyWithTs(opt_.Prefix, 0));  // one key: its greatest internal key
  } else {
    // Reverse: from the first key above every key with the prefix (the
    // prefix itself at version 0 would pass over its longer keys), or
    // from the end when no key is above them.
    std::string above = opt_.Prefix;
    while (!above.empty() && static_cast<unsigned char>(above.back()) == 0xff) above.pop_back();
    if (above.empty()) {
      iitr_->Rewind();
    } else {
      above.back() = static_cast<char>(static_cast<unsigned char>(above.back()) + 1);
      iitr_->Seek(y::KeyWithTs(above, std::numeric_limits<uint64_t>::max()));
    }
  }
  prefetch();
}

void Iterator::Next() {
  if (!iitr_ || item_ == nullptr) return;
  item_->waitFetch();
  scanned_ +=
      static_cast<int64_t>(item_->key_.size() + item_->val_.size() + item_->vptr_.size() + 2);
  recycle(item_);
  item_ = nullptr;
  if (stopIfClosed()) return;
  if (!data_.empty()) {
    item_ = data_.front();
    data_.pop_front();
  }
  while (iitr_->Valid() && hasPrefix()) {
    if (parseItem()) break;
  }
}

bool Iterator::Valid() const {
  if (item_ == nullptr) return false;
  if (opt_.prefixIsKey) return item_->key_ == opt_.Prefix;
  return std::string_view(item_->key_).starts_with(opt_.Prefix);
}

bool Iterator::ValidForPrefix(std::string_view prefix) const {
  return Valid() && std::string_view(item_->key_).starts_with(prefix);
}

vallow::Item* Iterator::Item() {
  txn_->addReadKey(item_->key_);
  return item_;
}

Status Iterator::status() const {
  if (Valid()) return Status();
  if (!err_.ok()) return err_;
  if (iitr_) return iitr_->status();
  return Status();
}

Status Iterator::Close() {
  if (closed_) return Status();
  closed_ = true;
  Status first = status();
  auto keep = [&first](Status s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  if (iitr_) keep(iitr_->Close());
  dropItems();
  // Every fetch has ended (each item was waited for); stop the tasks.
  fetcher_.reset();
  for (auto& item : items_) item->fetcher_ = nullptr;
  if (vlogCounted_) keep(db_->vlog()->decrIteratorCount());
  txn_->numIterators().fetch_sub(1, std::memory_order_release);
  return first;
}

}  // namespace vallow
