// LevelsController: the LSM tree below the memtables, MaxLevels levels of
// tables (one LevelHandler each).
//
// At open it reconciles the directory with the manifest (a table the
// manifest names must have its file; a table file the manifest does not
// name is removed) and opens every manifest table, three at a time. It then
// accepts flushed tables into level 0 (addLevel0Table, stalling the flush
// while level 0 is full), answers point lookups level by level (get), hands
// out iterators, reports tables and levels, plans compactions and runs the
// compactor schedule (compaction.cc), and closes the levels, keeping every
// table file.
//
// Ownership: the database owns the controller; the controller owns the
// level handlers and, through them, one reference on every table. The
// manifest file and the key registry are the database's and must outlive
// the controller.
//
// Thread safety: every public method is safe from any thread. Each level's
// lock guards its tables; the compaction status has its own lock, taken
// after level locks (upper level first). nextFileID and the stall total are
// atomic.
#ifndef VALLOW_LEVELS_H_
#define VALLOW_LEVELS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "compaction.h"
#include "level_handler.h"
#include "options.h"
#include "table/options.h"
#include "y/value.h"
#include "z/closer.h"

namespace vallow {

namespace z {
class TaskPool;
}
class KeyRegistry;
class ManifestFile;
struct Manifest;

// "DB Closed": the database is closed (or closing) and serves no reads.
extern const Status ErrDBClosed;

// One table, as the info command prints it.
struct TableInfo {
  uint64_t ID = 0;
  int Level = 0;
  std::string Left;   // smallest key
  std::string Right;  // biggest key
  uint32_t KeyCount = 0;
  uint32_t OnDiskSize = 0;
  uint32_t StaleDataSize = 0;
  uint32_t UncompressedSize = 0;
  uint64_t MaxVersion = 0;
  int IndexSz = 0;
  int BloomFilterSize = 0;
};

// One level, as the info command prints it.
struct LevelInfo {
  int Level = 0;
  int NumTables = 0;
  int64_t Size = 0;
  int64_t TargetSize = 0;
  int64_t TargetFileSize = 0;
  bool IsBaseLevel = false;
  double Score = 0;
  double Adjusted = 0;
  int64_t StaleDatSize = 0;
};

// What the controller takes from its database.
struct LevelsDeps {
  Options opt;
  // The database's table options (caches, block size, checksum mode, bloom
  // filter); ReadOnly, Compression and DataKey are set per table, and FS is
  // opt.FS (the tables' files go through the database's file system).
  table::Options tableOpts;
  // Records table changes; null only for an in-memory database.
  ManifestFile* manifest = nullptr;
  // Data keys of encrypted tables; null when nothing is encrypted.
  KeyRegistry* registry = nullptr;
  // The oracle's discardAtOrBelow; null reads as 0 (nothing discardable).
  std::function<uint64_t()> discardTs;
  // Takes the value-log bytes (by value-log file id) that a compaction
  // dropped, for the value log's discard statistics; null drops them.
  std::function<Status(const std::map<uint32_t, int64_t>&)> updateDiscardStats;
  // Whether the database is closed; null reads as open.
  std::function<bool()> isClosed;
  // Wall clock for table ages; null is the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Runs the key splits of compactions and the writing of their tables;
  // not owned, and must outlive every compaction. Null gives each
  // compaction a small pool of its own.
  z::TaskPool* compactionPool = nullptr;
};

// Runs one planned compaction (merging, building, recording, installing).
using CompactionRunner = std::function<Status(int compactorId, int level, CompactDef* cd)>;

class LevelsController {
 public:
  LevelsController(const LevelsController&) = delete;
  LevelsController& operator=(const LevelsController&) = delete;
  ~LevelsController();

  // The id for a new table file; ids are never reused.
  uint64_t reserveFileID() { return nextFileID_.fetch_add(1, std::memory_order_relaxed); }

  // Records `t` in the manifest (a CREATE at level 0; not for an in-memory
  // table) and installs it at level 0, waiting while level 0 holds
  // NumLevelZeroTablesStall tables and a compactor runs that can make room
  // (with no compactor running it installs at once and warns). A manifest
  // error installs nothing. The caller keeps its own reference on t.
  Status addLevel0Table(std::shared_ptr<table::Table> t);

  // The newest version of key's user key at or below key's version (the
  // read timestamp), searched from `startLevel` down, if it is newer than
  // `maxVs` (what the memtables found); otherwise maxVs itself. A value
  // found here is decoded into `*buf`, which the result then views.
  // REQUIRES: buf is not what maxVs.Value views.
  Result<y::ValueStruct> get(std::string_view key, const y::ValueStruct& maxVs, int startLevel,
                             std::string* buf);

  // Appends the iterators of every level, level 0 first (see
  // LevelHandler::appendIterators).
  void appendIterators(std::vector<std::unique_ptr<y::Iterator>>* iters, table::IterOptions opt,
                       const TableFilter& pick);
  void appendIterators(std::vector<std::unique_ptr<y::Iterator>>* iters, table::IterOptions opt,
                       const TablesPicker& pick);

  // Every table of every level, by level, then by id.
  std::vector<TableInfo> getTableInfo();
  // Per level the counts, sizes, targets and compaction scores.
  std::vector<LevelInfo> getLevelInfo();
  // The newline-led summary of the levels, ending "Level Done\n".
  std::string LevelsToString();
  // KeySplits of every table, concatenated and sorted; the first table that
  // cannot give its splits fails it.
  Result<std::vector<std::string>> keySplits(int numPerTable, std::string_view prefix);
  // Block checksums of every table, level by level; the first error.
  Status verifyChecksum();
  // The ordering invariants of every level.
  Status validate();
  // Closes every level; the tables' files stay.
  Status close();

  LevelHandler* level(int i) { return levels_[i].get(); }
  int numLevels() const { return static_cast<int>(levels_.size()); }
  CompactStatus& cstatus() { return cstatus_; }
  // Total time flushes waited on a full level 0, in whole milliseconds.
  std::chrono::nanoseconds l0Stalls() const {
    return std::chrono::nanoseconds(l0stallsMs_.load(std::memory_order_relaxed));
  }

  // Compaction planning (compaction.cc).
  // The per-level targets. The base size is at least what level 0 brings
  // in one compaction (NumLevelZeroTables flushed tables) and grows with the
  // last level (compaction.cc says how), so that no level smaller than that
  // batch sits between level 0 and the rest only to pass its bytes on.
  Targets levelTargets();
  std::vector<CompactionPriority> pickCompactLevels(std::vector<CompactionPriority>* buffer);
  bool fillTables(CompactDef* cd);
  bool fillTablesL0(CompactDef* cd);
  bool fillTablesL0ToLbase(CompactDef* cd);
  bool fillTablesL0ToL0(CompactDef* cd);
  // `tables`: a copy of the last level's list. REQUIRES: cd's levels locked.
  bool fillMaxLevelTables(std::vector<std::shared_ptr<table::Table>> tables, CompactDef* cd);
  // Orders the upper-level candidates of cd (levels above the last) by the
  // bytes of cd's lower level that each one overlaps per byte of its own,
  // least first; ties go to the oldest MaxVersion. REQUIRES: cd's levels
  // locked.
  void sortByOverlap(std::vector<std::shared_ptr<table::Table>>* tables, CompactDef* cd);
  // Whether any level from `level` down has a table overlapping `tables`.
  bool checkOverlap(const std::vector<std::shared_ptr<table::Table>>& tables, int level);

  // The compactor schedule: NumCompactors tasks on `closer` (counted on it
  // here with AddRunning), each picking and running compactions until the
  // closer signals. REQUIRES: the closer is signalled and waited for before
  // the controller is closed or destroyed.
  void startCompact(z::Closer* closer);
  void runCompactor(int id, z::Closer* closer);
  // One round of compactor `id`: walks the priorities; the first that
  // compacts ends the round. `prios` is the compactor's reused buffer.
  void runOnce(int id, std::vector<CompactionPriority>* prios);
  // Plans one compaction from priority p and runs it; errFillTables when
  // nothing could be chosen. The status is cleared of it on every way out.
  Status doCompact(int id, CompactionPriority p);
  // Executes a planned compaction: the one place where planning hands over
  // to execution (merging `top` and `bot`, building, recording and
  // installing the new tables). It checks the targets and calls the runner,
  // which newLevelsController sets to the compaction executor
  // (compaction_exec.h).
  // Errors: "Filesizes cannot be zero. Targets are not set"; NotSupported
  // without a runner; the runner's.
  Status runCompactDef(int id, int level, CompactDef* cd);
  // Sets how planned compactions run (tests replace the executor). Without
  // one, doCompact fails and startCompact starts no task. REQUIRES: before startCompact, and not
  // while a doCompact runs.
  void setCompactionRunner(CompactionRunner runner) { runner_ = std::move(runner); }

  // Bulk drops (level_drops.cc). REQUIRES of both: writes are blocked and
  // the compactors are stopped (the database's drops see to it); each
  // level's lock is taken only briefly.
  //
  // Deletes every table and returns how many there were. One manifest change
  // set records the deletions first: if it cannot be appended, every table
  // stays. The next file id is left as it is (ids are never reused).
  Result<int> dropTree();
  // Drops every key that begins with one of `prefixes` from the tables:
  // from the last level up, each run of consecutive tables that may hold
  // such keys is compacted into the same level without them (tables wholly
  // under a prefix are deleted unread); then level 0 is compacted into the
  // base level with the prefixes dropped. Each compaction records its change
  // in the manifest before it installs it, so a failure leaves every table
  // either as it was or rewritten. Errors: the first failed group
  // compaction (groups before it stay done), or the failed level-0
  // compaction (the keys it was to drop are still readable then).
  Status dropPrefixes(const std::vector<std::string>& prefixes);

  const LevelsDeps& deps() const { return deps_; }

 private:
  friend Result<std::unique_ptr<LevelsController>> newLevelsController(LevelsDeps deps,
                                                                       const Manifest& mf);
  explicit LevelsController(LevelsDeps deps);
  Status openTables(const Manifest& mf);
  // Raises the flushed-table size the level targets use to `bytes`.
  void noteFlushedTable(int64_t bytes);
  std::chrono::system_clock::time_point now() const;
  uint64_t discardTs() const;

  LevelsDeps deps_;
  std::atomic<uint64_t> nextFileID_{1};
  // Nanoseconds, each stall rounded to whole milliseconds before it is
  // added. Relaxed: a statistic.
  std::atomic<int64_t> l0stallsMs_{0};
  // Compactor tasks started and not yet ended; a full level 0 stalls flushes
  // only while this is above 0.
  std::atomic<int> compactorsRunning_{0};
  std::atomic<bool> warnedNoCompactor_{false};
  // Bytes of the largest table a flush added to level 0, or of the largest
  // level-0 table found at open; 0 until then. The largest, so that a
  // partly full memtable flushed by a sync or a close does not shrink the
  // level targets. Relaxed: only sizes the level targets, which may lag a
  // flush.
  std::atomic<int64_t> flushBytes_{0};
  // The flushed-table size the level targets take while flushBytes_ is 0:
  // MemTableSize when the tree had tables but level 0 had none at open (a
  // flush writes about a memtable's bytes at most), else 0. Set at open,
  // before any compactor or caller can read it, and never changed.
  int64_t flushGuess_ = 0;
  std::vector<std::unique_ptr<LevelHandler>> levels_;
  CompactStatus cstatus_;
  CompactionRunner runner_;
};

// Whether table `t` may hold a key whose user key begins with `prefix`:
// decided from its smallest and biggest keys where they suffice, otherwise
// by seeking a table iterator (through the block cache) to the newest
// version of `prefix`. A read error answers true: the compaction that
// follows reads the table again and reports it.
bool containsPrefix(table::Table* t, std::string_view prefix);

// Builds the controller for the tables that `mf` (the replayed manifest)
// names. See the class comment for what an open checks and removes.
Result<std::unique_ptr<LevelsController>> newLevelsController(LevelsDeps deps, const Manifest& mf);

// The ids of the table files ("%06d.sst") in `dir`, listed through `fs`
// (null: the default), ascending.
Result<std::vector<uint64_t>> getIDMap(const std::string& dir, z::FileSystem* fs = nullptr);

}  // namespace vallow

#endif  // VALLOW_LEVELS_H_
