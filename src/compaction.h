// Compaction planning records: key ranges, the per-level targets, the
// priorities that say which level to compact next, one planned compaction
// (CompactDef) and the status that keeps running compactions apart.
//
// A compaction is admitted only through CompactStatus::compareAndAdd, which
// refuses it when its upper or lower range overlaps a range already under
// compaction at the same level; delete() gives the ranges back when the
// compaction ends, successful or not. The set of table ids under compaction
// keeps level-0-to-level-0 compactions off tables already in use.
//
// Ownership: a CompactDef holds shared pointers to its tables and plain
// pointers to the two level handlers, which the levels controller owns and
// which outlive every compaction.
//
// Thread safety: KeyRange, Targets, CompactionPriority and CompactDef are
// plain values used by one task. CompactStatus is safe from any thread; its
// lock is taken after the level locks (upper level, lower level, status).
#ifndef VALLOW_COMPACTION_H_
#define VALLOW_COMPACTION_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace vallow {

namespace table {
class Table;
}
class LevelHandler;

// "Unable to fill tables": no table could be chosen for a compaction.
extern const Status errFillTables;

// A range of internal keys, both ends inclusive. Empty when both keys are
// empty and inf is false; inf covers every key.
struct KeyRange {
  std::string left;
  std::string right;
  bool inf = false;
  int64_t size = 0;  // carried along; always 0

  bool isEmpty() const { return left.empty() && right.empty() && !inf; }
  // "[left=%x, right=%x, inf=%v]".
  std::string String() const;
  // Grows this range to cover `kr` as well. An empty kr changes nothing.
  void extend(const KeyRange& kr);
  // An empty range overlaps everything; an empty dst overlaps nothing.
  bool overlapsWith(const KeyRange& dst) const;
  bool operator==(const KeyRange& o) const {
    return left == o.left && right == o.right && inf == o.inf;
  }
};

// The range that covers everything.
KeyRange infRange();

// The range covering every version of the smallest and the biggest user
// key of `tables`: the left key with version suffix all 0x00 (the highest
// version sorts first), the right key with all 0xFF. Empty for no tables.
KeyRange getKeyRange(const std::vector<std::shared_ptr<table::Table>>& tables);

// Per-level target sizes and the level that level 0 compacts into.
struct Targets {
  int baseLevel = 0;
  std::vector<int64_t> targetSz;  // bytes, per level: target total size
  std::vector<int64_t> fileSz;    // bytes, per level: target table size
};

struct CompactionPriority {
  int level = 0;
  double score = 0;
  double adjusted = 0;
  std::vector<std::string> dropPrefixes;
  Targets t;
};

// One planned compaction: `top` from thisLevel merges with `bot` from
// nextLevel (the same handler for level 0 into level 0 and for the last
// level into itself).
struct CompactDef {
  int compactorId = 0;
  Targets t;
  CompactionPriority p;
  LevelHandler* thisLevel = nullptr;
  LevelHandler* nextLevel = nullptr;

  std::vector<std::shared_ptr<table::Table>> top;
  std::vector<std::shared_ptr<table::Table>> bot;

  KeyRange thisRange;
  KeyRange nextRange;
  std::vector<KeyRange> splits;

  int64_t thisSize = 0;  // bytes of `top`, counted in the level's delSize
  std::vector<std::string> dropPrefixes;

  // Read-locks thisLevel, then nextLevel (once when they are the same);
  // unlockLevels releases in the reverse order.
  void lockLevels();
  void unlockLevels();

  // "{compactorId:.. thisLevel:.. nextLevel:.. top:[ids] bot:[ids] ...}".
  std::string ToString() const;
};

// The key ranges under compaction at one level and the bytes of this
// level's tables being compacted away.
struct LevelCompactStatus {
  std::vector<KeyRange> ranges;
  int64_t delSize = 0;

  bool overlapsWith(const KeyRange& kr) const;
  // Removes one registration equal to `kr`; false when none is.
  bool remove(const KeyRange& kr);
  std::string debug() const;
};

class CompactStatus {
 public:
  explicit CompactStatus(int maxLevels);
  CompactStatus(const CompactStatus&) = delete;
  CompactStatus& operator=(const CompactStatus&) = delete;

  bool overlapsWith(int level, const KeyRange& kr) EXCLUDES(mu_);
  int64_t delSize(int level) EXCLUDES(mu_);

  // Registers cd's ranges and tables unless either range overlaps one under
  // compaction at its level. Returns whether it did.
  bool compareAndAdd(const CompactDef& cd) EXCLUDES(mu_);
  // Gives back what compareAndAdd (or fillTablesL0ToL0) registered. A range
  // or table that is not registered is a broken invariant and ends the
  // process.
  void deleteDef(const CompactDef& cd) EXCLUDES(mu_);

  // For level-0-to-level-0 planning, which holds the lock while it picks.
  SharedMutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  LevelCompactStatus& levelLocked(int level) REQUIRES(mu_) { return levels_[level]; }
  bool hasTableLocked(uint64_t id) const REQUIRES_SHARED(mu_) { return tables_.count(id) > 0; }
  void addTableLocked(uint64_t id) REQUIRES(mu_) { tables_.insert(id); }

  // Test view: number of table ids and ranges registered.
  size_t numTables() EXCLUDES(mu_);
  size_t numRanges() EXCLUDES(mu_);

 private:
  SharedMutex mu_;
  std::vector<LevelCompactStatus> levels_ GUARDED_BY(mu_);
  std::set<uint64_t> tables_ GUARDED_BY(mu_);
};

}  // namespace vallow

#endif  // VALLOW_COMPACTION_H_
