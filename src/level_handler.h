// LevelHandler: the tables of one LSM level.
//
// Level 0 holds whole flushed memtables, whose key ranges overlap, in the
// order they were added (ascending id after open). Every deeper level holds
// tables sorted by smallest key with disjoint ranges (validate() checks it).
//
// Ownership: the level holds one table reference (IncrRef/DecrRef) on each
// of its tables and a shared pointer that keeps the object alive. A table
// leaves the level only through deleteTables/replaceTables, which drop the
// level's reference after the change is visible; readers that took their
// own reference under the lock keep the table (and its file) until they
// release it.
//
// Thread safety: the read-write lock guards the table list and the sizes.
// Iterators and reports take it shared, flushes, compactions and drops
// exclusively. Point lookups take neither: each reads a copy of the table
// list kept per stripe of reading threads under that stripe's own lock, so
// that lookups on different threads write no shared lock word. Every
// change of the list republishes it into all stripes, each under its
// stripe's lock (after the list lock, never the other way round), before
// the level drops any table's reference: a lookup that still sees an old
// list holds its stripe's lock, which the republishing waits for. No other
// lock is taken while holding the list lock; compaction planning takes the
// upper level's lock before the lower one's, and both before the
// compaction-status lock.
#ifndef VALLOW_LEVEL_HANDLER_H_
#define VALLOW_LEVEL_HANDLER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "compaction.h"
#include "table/table.h"
#include "y/bloom.h"
#include "y/iterator.h"
#include "y/key.h"

namespace vallow {

// A version of a key found in the tables, with a private copy of its
// encoded value (y::ValueStruct encoding).
struct FoundValue {
  bool found = false;
  uint64_t version = 0;
  std::string encoded;
};

// Chooses the tables an iterator reads; null accepts every table.
using TableFilter = std::function<bool(const table::Table&)>;
// Chooses from one level's tables (in the level's order: level 0 by
// ascending id, others by smallest key) those an iterator reads, keeping
// their order. It may bisect the sorted, disjoint list of a level above 0.
using TablesPicker = std::function<std::vector<std::shared_ptr<table::Table>>(
    int level, const std::vector<std::shared_ptr<table::Table>>& tables)>;

class LevelHandler {
 public:
  // `numLevelZeroTablesStall` bounds level 0 in tryAddLevel0Table.
  LevelHandler(int level, bool metricsEnabled, int numLevelZeroTablesStall);
  LevelHandler(const LevelHandler&) = delete;
  LevelHandler& operator=(const LevelHandler&) = delete;

  int level() const { return level_; }
  // "l%d" of the level, the key of the per-level metrics.
  const std::string& strLevel() const { return strLevel_; }

  // Takes over `tables` with the one reference each that the caller holds;
  // sorts level 0 by ascending id and other levels by smallest key.
  void initTables(std::vector<std::shared_ptr<table::Table>> tables) EXCLUDES(mu_);

  int64_t getTotalSize() EXCLUDES(mu_);
  int64_t getTotalStaleSize() EXCLUDES(mu_);
  int numTables() EXCLUDES(mu_);

  // Sorts by smallest key (after addTable of a stream writer).
  void sortTables() EXCLUDES(mu_);
  // Appends without sorting, taking a reference.
  void addTable(std::shared_ptr<table::Table> t) EXCLUDES(mu_);
  // Level 0 only. False (nothing changed) while the level holds the stall
  // number of tables or more; otherwise appends, taking a reference.
  bool tryAddLevel0Table(std::shared_ptr<table::Table> t) EXCLUDES(mu_);

  // Drops the tables of `toDel` (by id) from the level, then releases the
  // level's reference on each; the first release error is returned.
  Status deleteTables(const std::vector<std::shared_ptr<table::Table>>& toDel) EXCLUDES(mu_);
  // Drops `toDel`, adds `toAdd` (taking a reference on each) and sorts by
  // smallest key; then releases the level's reference on each of `toDel`.
  Status replaceTables(const std::vector<std::shared_ptr<table::Table>>& toDel,
                       const std::vector<std::shared_ptr<table::Table>>& toAdd) EXCLUDES(mu_);

  // Tables that may hold `key`, each with a reference taken: level 0 all of
  // them, newest first; other levels the first whose biggest key is at or
  // after `key`, or none. The caller releases them (releaseTables).
  std::vector<std::shared_ptr<table::Table>> getTableForKey(std::string_view key) EXCLUDES(mu_);

  // The newest version of key's user key at or below key's version in this
  // level. Tables whose bloom filter rules the key out are not read. A table
  // that fails while it is read fails the lookup.
  Result<FoundValue> get(std::string_view key) { return get(key, y::Hash(y::ParseKey(key))); }
  // As get(key), with `hash` = y::Hash(y::ParseKey(key)) computed once by a
  // caller that looks in every level.
  Result<FoundValue> get(std::string_view key, uint32_t hash);

  // Appends this level's iterators: level 0 one table iterator per accepted
  // table, newest first; other levels one concatenating iterator over the
  // accepted tables (nothing when none is), all with options `opt`.
  void appendIterators(std::vector<std::unique_ptr<y::Iterator>>* iters, table::IterOptions opt,
                       const TableFilter& pick) EXCLUDES(mu_);
  // As above, with the tables chosen by `pick` from the whole level list.
  void appendIterators(std::vector<std::unique_ptr<y::Iterator>>* iters, table::IterOptions opt,
                       const TablesPicker& pick) EXCLUDES(mu_);

  // The half-open index range [left, right) of tables overlapping kr;
  // (0, 0) when either end of kr is empty.
  std::pair<int, int> overlappingTables(const KeyRange& kr) const REQUIRES_SHARED(mu_);

  // Checks that the tables of a level above 0 are sorted and disjoint.
  Status validate() EXCLUDES(mu_);

  // Releases the level's references through Table::Close: mappings and
  // cache entries go, files stay. The level is empty afterwards.
  Status close() EXCLUDES(mu_);

  // The lock, for compaction planning (which reads tablesLocked()).
  SharedMutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  const std::vector<std::shared_ptr<table::Table>>& tablesLocked() const REQUIRES_SHARED(mu_) {
    return tables_;
  }
  int64_t totalSizeLocked() const REQUIRES_SHARED(mu_) { return totalSize_; }

  // A copy of the table list, each with a reference taken (for reports and
  // checksum walks); release with releaseTables.
  std::vector<std::shared_ptr<table::Table>> refTables() EXCLUDES(mu_);

 private:
  // The table list as point lookups read it: one copy shared by every
  // stripe, replaced whole (never changed in place) by publishLocked.
  struct TableList {
    std::vector<std::shared_ptr<table::Table>> tables;
    // table::Table::KeyPrefix of each table's biggest key: the search for
    // the table that may hold a key reads this array and follows a table
    // pointer to its biggest key only where the 8-byte prefixes are equal.
    std::vector<uint64_t> biggest;
  };
  static constexpr int kReadStripes = 32;
  struct alignas(64) ReadStripe {
    SharedMutex mu;
    std::shared_ptr<const TableList> tables GUARDED_BY(mu);
  };
  // The stripe of the calling thread.
  ReadStripe& readStripe();
  // Puts a copy of tables_ into every stripe; called after each change of
  // tables_ and before the level releases references of tables it dropped.
  void publishLocked() REQUIRES(mu_);

  void subtractSizesLocked(const table::Table& t) REQUIRES(mu_);
  void addSizesLocked(table::Table& t) REQUIRES(mu_);

  mutable SharedMutex mu_;
  std::vector<std::shared_ptr<table::Table>> tables_ GUARDED_BY(mu_);
  int64_t totalSize_ GUARDED_BY(mu_) = 0;
  int64_t totalStaleSize_ GUARDED_BY(mu_) = 0;
  // Each table's share of totalStaleSize_, by id.
  std::map<uint64_t, int64_t> staleSizes_ GUARDED_BY(mu_);
  ReadStripe stripes_[kReadStripes];
  // The number of tables in the stripes' list, stored after each publish.
  // A lookup that loads 0 skips the level without taking a stripe lock:
  // the levels above the base level of a settled tree are empty, and each
  // such level otherwise cost a lock, an unlock and a list load per read.
  // Release/acquire: a reader that saw a change elsewhere made after a
  // publish (the upper level or the memtable dropping what moved here is
  // done after this level's publish) also sees this count. A reader that
  // loads 0 while a publish is under way acts as if it read the level just
  // before it, which is safe because data only moves down the levels and
  // leaves its old place after its new one has it.
  std::atomic<size_t> published_{0};
  const int level_;
  const std::string strLevel_;
  const bool metricsEnabled_;
  const int numLevelZeroTablesStall_;
};

// DecrRef of each table; the first error is returned.
Status releaseTables(const std::vector<std::shared_ptr<table::Table>>& tables);

}  // namespace vallow

#endif  // VALLOW_LEVEL_HANDLER_H_
