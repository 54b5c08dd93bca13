/*
 * Keeps one level's tables in a locked master list and answers lookups, scans and compaction
 * queries from it. A change to the list runs under the write lock in a fixed order: adjust the
 * sizes, edit tables_, publish a copy to the read stripes and, for removals, release the
 * references after the lock is gone. Point lookups go through the published copy, while iterators
 * and range queries read the master list under its shared lock. Levels above 0 are searched by
 * bisection, which depends on their tables being sorted and disjoint; level 0 is walked from the
 * back, so that later tables come first.
 */
#include "level_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "table/concat_iterator.h"
#include "table/iterator.h"
#include "y/bloom.h"
#include "y/error.h"
#include "y/key.h"
#include "y/metrics.h"

namespace vallow {

namespace {

using TablePtr = std::shared_ptr<table::Table>;

bool bySmallest(const TablePtr& a, const TablePtr& b) {
  return y::CompareKeys(a->Smallest(), b->Smallest()) < 0;
}

// A canonical hex dump: offset, 16 bytes in hex, the printable bytes.
std::string hexDump(std::string_view b) {
  // For 18 bytes this gives two lines, at offsets 00000000 and 00000010; the second pads its 14
  // missing bytes with three blanks apiece, which keeps the text column aligned.
  std::string out;
  for (size_t off = 0; off < b.size(); off += 16) {
    fmt::format_to(std::back_inserter(out), "{:08x} ", off);
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (off + i < b.size()) {
        unsigned char c = static_cast<unsigned char>(b[off + i]);
        fmt::format_to(std::back_inserter(out), " {:02x}", c);
        ascii += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
      }
    }
    out += "  |" + ascii + "|\n";
  }
  return out;
}

// Each thread's read stripe: threads take consecutive numbers on their
// first lookup, so that up to kReadStripes readers never share one.
size_t threadStripe() {
  // The number is reduced modulo kReadStripes by readStripe, so with 32 stripes the 33rd thread,
  // numbered 32, shares stripe 0 with the first.
  static std::atomic<size_t> next{0};
  // relaxed: the number only spreads threads; it orders nothing.
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace

// Goes on after a failure, so one table's error doesn't leave the references on the rest held.
Status releaseTables(const std::vector<TablePtr>& tables) {
  Status first;
  for (const auto& t : tables) {
    Status s = t->DecrRef();
    if (first.ok() && !s.ok()) first = s;
  }
  return first;
}

LevelHandler::LevelHandler(int level, bool metricsEnabled, int numLevelZeroTablesStall)
    : level_(level),
      strLevel_(fmt::format("l{}", level)),
      metricsEnabled_(metricsEnabled),
      numLevelZeroTablesStall_(numLevelZeroTablesStall) {
  // Gives the stripes a list from the start, since get dereferences the stripe's pointer without a
  // null check.
  std::shared_ptr<const TableList> empty = std::make_shared<TableList>();
  for (ReadStripe& s : stripes_) {
    WriterLock l(&s.mu);
    s.tables = empty;
  }
}

LevelHandler::ReadStripe& LevelHandler::readStripe() {
  return stripes_[threadStripe() % kReadStripes];
}

// Builds one immutable view and hands the same pointer to all stripes. biggest[i] belongs to
// tables[i], so both are filled from tables_ in the same order.
void LevelHandler::publishLocked() {
  auto view = std::make_shared<TableList>();
  view->tables = tables_;
  view->biggest.reserve(tables_.size());
  for (const auto& t : tables_) view->biggest.push_back(table::Table::KeyPrefix(t->Biggest()));
  for (ReadStripe& s : stripes_) {
    // The stripe's previous list is freed after its lock is released.
    std::shared_ptr<const TableList> old;
    {
      WriterLock l(&s.mu);
      old = std::move(s.tables);
      s.tables = view;
    }
  }
  // Stored after the last stripe is updated, so a lookup that loads a nonzero count finds that
  // list, or a later one, in its stripe.
  published_.store(tables_.size(), std::memory_order_release);
}

// Subtracts the stale size noted by addSizesLocked instead of asking the table again, so the total
// returns to what it was before the table was added.
void LevelHandler::subtractSizesLocked(const table::Table& t) {
  totalSize_ -= t.Size();
  auto it = staleSizes_.find(t.ID());
  if (it != staleSizes_.end()) {
    totalStaleSize_ -= it->second;
    staleSizes_.erase(it);
  }
}

void LevelHandler::addSizesLocked(table::Table& t) {
  totalSize_ += t.Size();
  // Recorded per table, so that removing it subtracts what was added even
  // if the stale size cannot be read again by then. An encrypted table
  // whose index cannot be read counts no stale bytes.
  auto stale = t.StaleDataSize();
  const int64_t n = stale.ok() ? static_cast<int64_t>(*stale) : 0;
  staleSizes_[t.ID()] = n;
  totalStaleSize_ += n;
}

void LevelHandler::initTables(std::vector<TablePtr> tables) {
  WriterLock l(&mu_);
  tables_ = std::move(tables);
  totalSize_ = 0;
  totalStaleSize_ = 0;
  staleSizes_.clear();
  for (const auto& t : tables_) addSizesLocked(*t);
  // Ascending ids put the newest table at the back, where the reverse walks of get, getTableForKey
  // and appendIterators begin.
  if (level_ == 0) {
    std::sort(tables_.begin(), tables_.end(),
              [](const TablePtr& a, const TablePtr& b) { return a->ID() < b->ID(); });
  } else {
    std::sort(tables_.begin(), tables_.end(), bySmallest);
  }
  publishLocked();
}

int64_t LevelHandler::getTotalSize() {
  ReaderLock l(&mu_);
  return totalSize_;
}

int64_t LevelHandler::getTotalStaleSize() {
  ReaderLock l(&mu_);
  return totalStaleSize_;
}

int LevelHandler::numTables() {
  ReaderLock l(&mu_);
  return static_cast<int>(tables_.size());
}

// Needed after addTable on a level above 0: until the list is sorted, the bisections in get,
// getTableForKey and overlappingTables can miss a table.
void LevelHandler::sortTables() {
  WriterLock l(&mu_);
  std::sort(tables_.begin(), tables_.end(), bySmallest);
  publishLocked();
}

void LevelHandler::addTable(TablePtr t) {
  WriterLock l(&mu_);
  // The sizes and the reference come before the push, because the move leaves t null.
  addSizesLocked(*t);
  t->IncrRef();
  tables_.push_back(std::move(t));
  publishLocked();
}

bool LevelHandler::tryAddLevel0Table(TablePtr t) {
  // Only flushes add to level 0 this way; another level here is a caller
  // bug.
  y::AssertTrue(level_ == 0);
  // The count and the append share one write lock, so two flushes can't both take the last place.
  // With a stall number of 15, a level of 14 tables accepts one more and then refuses.
  WriterLock l(&mu_);
  if (static_cast<int>(tables_.size()) >= numLevelZeroTablesStall_) return false;
  addSizesLocked(*t);
  t->IncrRef();
  tables_.push_back(std::move(t));
  publishLocked();
  return true;
}

// Tables are matched by id, but the release covers all of toDel, whether or not an id was found.
// The caller must therefore pass only tables that this level holds, or a reference it doesn't own
// is dropped.
Status LevelHandler::deleteTables(const std::vector<TablePtr>& toDel) {
  std::set<uint64_t> ids;
  for (const auto& t : toDel) ids.insert(t->ID());
  {
    WriterLock l(&mu_);
    std::vector<TablePtr> kept;
    kept.reserve(tables_.size());
    for (auto& t : tables_) {
      if (ids.count(t->ID())) {
        subtractSizesLocked(*t);
      } else {
        kept.push_back(std::move(t));
      }
    }
    tables_ = std::move(kept);
    publishLocked();
  }
  // The level's references go only once no reader can reach the tables
  // through the level any more.
  return releaseTables(toDel);
}

// Removal and addition happen under one write lock and one publish, so a reader of the list sees
// either the old tables or the new ones, not a gap between them. The caller's own references on
// toAdd stay with the caller.
Status LevelHandler::replaceTables(const std::vector<TablePtr>& toDel,
                                   const std::vector<TablePtr>& toAdd) {
  std::set<uint64_t> ids;
  for (const auto& t : toDel) ids.insert(t->ID());
  {
    WriterLock l(&mu_);
    std::vector<TablePtr> next;
    next.reserve(tables_.size() + toAdd.size());
    for (auto& t : tables_) {
      if (ids.count(t->ID())) {
        subtractSizesLocked(*t);
      } else {
        next.push_back(std::move(t));
      }
    }
    for (const auto& t : toAdd) {
      addSizesLocked(*t);
      t->IncrRef();
      next.push_back(t);
    }
    std::sort(next.begin(), next.end(), bySmallest);
    tables_ = std::move(next);
    publishLocked();
  }
  return releaseTables(toDel);
}

std::vector<TablePtr> LevelHandler::getTableForKey(std::string_view key) {
  ReaderLock l(&mu_);
  std::vector<TablePtr> out;
  if (level_ == 0) {
    out.reserve(tables_.size());
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
      (*it)->IncrRef();
      out.push_back(*it);
    }
    return out;
  }
  // With biggest keys c, f and m, a search for d picks the table ending at f. That table may begin
  // after d, so a result here doesn't mean the key is present.
  auto it = std::lower_bound(
      tables_.begin(), tables_.end(), key,
      [](const TablePtr& t, std::string_view k) { return y::CompareKeys(t->Biggest(), k) < 0; });
  if (it != tables_.end()) {
    (*it)->IncrRef();
    out.push_back(*it);
  }
  return out;
}

// Looks in all level 0 tables, since their ranges overlap and the newest version may be in any of
// them, but in at most one table of a deeper level. An empty level or a plain miss returns a
// FoundValue with found false, not an error.
Result<FoundValue> LevelHandler::get(std::string_view key, uint32_t hash) {
  if (published_.load(std::memory_order_acquire) == 0) return FoundValue{};
  int64_t bloomHits = 0;
  int64_t reads = 0;
  FoundValue best;
  std::string other;  // a further level-0 hit, kept only when newer
  Status err;
  // Read under the stripe's lock: the list it holds keeps its tables'
  // level references (and so their files) until the lock is released.
  auto lookup = [&](table::Table& t) {
    if (t.DoesNotHave(hash)) {
      ++bloomHits;
      return true;
    }
    ++reads;
    uint64_t version = 0;
    // The first hit is written straight into the result, later ones into a spare buffer that is
    // swapped in if newer. Hits with versions 5, 9 and 7 leave 9 in best, and the 7 stays in the
    // spare.
    std::string* dst = best.found ? &other : &best.encoded;
    Result<bool> r = t.Get(key, &version, dst);
    // A damaged block stops the lookup: a lookup that could not read a
    // table must not answer "not found".
    if (!r.ok()) {
      err = y::Wrapf(r.status(), "while reading table {}", t.ID());
      return false;
    }
    // The comparison is strict, so on equal versions the table visited first wins, which in level
    // 0 is the later one in the list.
    if (*r && (!best.found || version > best.version)) {
      if (dst != &best.encoded) best.encoded.swap(other);
      best.found = true;
      best.version = version;
    }
    return true;
  };
  {
    ReadStripe& s = readStripe();
    ReaderLock l(&s.mu);
    const TableList& list = *s.tables;
    const std::vector<TablePtr>& tables = list.tables;
    if (level_ == 0) {
      for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        if (!lookup(**it)) break;
      }
    } else {
      // The first table whose biggest key is at or after `key`. Prefixes
      // keep the key order (a smaller user key never has a bigger prefix),
      // so unequal prefixes decide a step alone.
      const bool use_prefix = key.size() >= y::kTsSize;
      const uint64_t q = use_prefix ? table::Table::KeyPrefix(key) : 0;
      size_t lo = 0, hi = tables.size();
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        bool before;
        // With prefixes 3, 7, 7, 9 and q = 7, the search starts at index 2, where the tie needs a
        // full comparison. If that table ends before the key, index 3 is decided by 9 against 7
        // alone, and the search stops at 3.
        if (use_prefix && list.biggest[mid] != q) {
          before = list.biggest[mid] < q;
        } else {
          before = y::CompareKeys(tables[mid]->Biggest(), key) < 0;
        }
        if (before) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      // lo equals the size when the key is past the last biggest key, and then no table is read.
      // The return value can be ignored because there is no next table, and a failure is kept in
      // err.
      if (lo < tables.size()) (void)lookup(*tables[lo]);
    }
  }
  // Counted after the stripe's lock is released and before the error return, so a failed lookup
  // still reports its reads.
  if (bloomHits > 0) y::NumLSMBloomHitsAdd(metricsEnabled_, strLevel_, bloomHits);
  if (reads > 0) y::NumLSMGetsAdd(metricsEnabled_, strLevel_, reads);
  if (!err.ok()) return err;
  return best;
}

void LevelHandler::appendIterators(std::vector<std::unique_ptr<y::Iterator>>* iters,
                                   table::IterOptions opt, const TableFilter& pick) {
  ReaderLock l(&mu_);
  if (level_ == 0) {
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
      if (pick && !pick(**it)) continue;
      iters->push_back((*it)->NewIterator(opt));
    }
    return;
  }
  std::vector<TablePtr> picked;
  for (const auto& t : tables_) {
    if (!pick || pick(*t)) picked.push_back(t);
  }
  if (picked.empty()) return;
  // A reversed scan begins at the biggest keys, so the tables are handed over last to first.
  if (opt.reversed) std::reverse(picked.begin(), picked.end());
  iters->push_back(table::NewConcatIterator(std::move(picked), opt));
}

void LevelHandler::appendIterators(std::vector<std::unique_ptr<y::Iterator>>* iters,
                                   table::IterOptions opt, const TablesPicker& pick) {
  ReaderLock l(&mu_);
  // The picker runs under the shared list lock, so it must not call methods of this level that
  // take that lock.
  std::vector<TablePtr> picked = pick(level_, tables_);
  if (level_ == 0) {
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
      iters->push_back((*it)->NewIterator(opt));
    }
    return;
  }
  if (picked.empty()) return;
  if (opt.reversed) std::reverse(picked.begin(), picked.end());
  iters->push_back(table::NewConcatIterator(std::move(picked), opt));
}

// For tables a-c, e-g and i-k, the range f to j gives {1, 3}: index 1 is the first to end at or
// after f, and index 3 is past the last that starts by j. A range falling in a gap, such as d to
// d, gives the empty {1, 1}. The indexes hold only while the caller keeps the lock.
std::pair<int, int> LevelHandler::overlappingTables(const KeyRange& kr) const {
  if (kr.left.empty() || kr.right.empty()) return {0, 0};
  auto left = std::lower_bound(
      tables_.begin(), tables_.end(), kr.left,
      [](const TablePtr& t, const std::string& k) { return y::CompareKeys(t->Biggest(), k) < 0; });
  auto right = std::upper_bound(
      tables_.begin(), tables_.end(), kr.right,
      [](const std::string& k, const TablePtr& t) { return y::CompareKeys(t->Smallest(), k) > 0; });
  return {static_cast<int>(left - tables_.begin()), static_cast<int>(right - tables_.begin())};
}

Status LevelHandler::validate() {
  if (level_ == 0) return Status();
  ReaderLock l(&mu_);
  const int n = static_cast<int>(tables_.size());
  for (int j = 1; j < n; ++j) {
    const auto& prev = tables_[j - 1];
    const auto& cur = tables_[j];
    // Equality fails too: neighbours may not share a boundary key, version included.
    if (y::CompareKeys(prev->Biggest(), cur->Smallest()) >= 0) {
      return Status::Corruption(fmt::format(
          "Inter: Biggest(j-1)[{}] \n{}\n vs Smallest(j)[{}]: \n{}\n: level={} j={} numTables={}",
          prev->ID(), hexDump(prev->Biggest()), cur->ID(), hexDump(cur->Smallest()), level_, j, n));
    }
    if (y::CompareKeys(cur->Smallest(), cur->Biggest()) > 0) {
      return Status::Corruption(fmt::format("Intra: \n{}\n vs \n{}\n: level={} j={} numTables={}",
                                            hexDump(cur->Smallest()), hexDump(cur->Biggest()),
                                            level_, j, n));
    }
  }
  return Status();
}

Status LevelHandler::close() {
  std::vector<TablePtr> tables;
  {
    WriterLock l(&mu_);
    // The list is emptied and published before the tables are closed, so no lookup can still be
    // reading one through a stripe.
    tables.swap(tables_);
    publishLocked();
    totalSize_ = 0;
    totalStaleSize_ = 0;
    staleSizes_.clear();
  }
  Status first;
  for (const auto& t : tables) {
    Status s = t->Close();
    if (first.ok() && !s.ok()) first = s;
  }
  return y::Wrap(first, "levelHandler.close");
}

std::vector<TablePtr> LevelHandler::refTables() {
  ReaderLock l(&mu_);
  // Taken under the same lock as the copy, so a concurrent deleteTables can't release the level's
  // reference in between.
  for (const auto& t : tables_) t->IncrRef();
  return tables_;
}

}  // namespace vallow
