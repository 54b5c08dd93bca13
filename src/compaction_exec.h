// Compaction execution: runs one planned compaction (CompactDef) of a
// LevelsController, and the reports built on the tree.
//
// A compaction merges `top` (upper level) with `bot` (lower level) into new
// tables of the lower level, in parallel key splits. It drops what no
// reader can see any more: versions at or below the oracle's discard
// timestamp beyond NumVersionsToKeep or behind a bitDiscardEarlierVersions
// entry, deletion markers and expired entries when no deeper level may
// still hold older versions, and keys under dropped prefixes. Merge-operator
// entries are always kept. The value-log bytes of dropped pointers are
// reported through LevelsDeps::updateDiscardStats once the result is
// installed (a failed compaction drops nothing).
//
// Durability: the new tables are written and synced, their directory is
// synced, and the change (CREATE of each new table, DELETE of each input)
// is appended to the manifest before the levels change. Any failure up to
// and including that append leaves the levels as they were and deletes the
// new tables' files; input files go only when the last reader releases
// them, after the levels no longer name them. An iterator that stops on an
// error (a damaged block) fails the compaction: no key is ever dropped
// because it could not be read.
//
// Thread safety: every function here is safe from any thread; compactions
// on disjoint ranges (as the compaction status admits them) run at once.
#ifndef VALLOW_COMPACTION_EXEC_H_
#define VALLOW_COMPACTION_EXEC_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "compaction.h"
#include "pb/vallowpb4.pb.h"

namespace vallow {

namespace table {
class Table;
}
class LevelsController;

// Makes the executor below the way `lc` runs its planned compactions.
// newLevelsController installs it; tests may replace it.
void installCompactionExecutor(LevelsController* lc);

// Executes the planned compaction `cd` of compactor `id` from `level`:
// splits, merges, builds, records in the manifest and installs. REQUIRES:
// cd's targets are set (LevelsController::runCompactDef checks them) and
// cd->splits is empty.
Status executeCompactDef(LevelsController* lc, int id, int level, CompactDef* cd);

// The key splits of a compaction between two different levels: one split
// per `width` lower tables (width = ceil(bot / 5), at least 3), each ending
// after the last version of its last table's biggest user key, the final
// one unbounded. Nothing for no lower tables.
void addSplits(CompactDef* cd);

// The manifest change of a finished compaction: a CREATE per new table at
// the lower level, then a DELETE per upper table (in-memory tables are
// never recorded) and per lower table.
std::vector<vallowpb4::ManifestChange> buildChangeSet(
    const CompactDef& cd, const std::vector<std::shared_ptr<table::Table>>& newTables);

// Whether `cd` moves its one upper table down a level unchanged instead of
// rewriting it: a compaction from a level above 0 into the next level, not
// the last one, with nothing in that level overlapping the table and no
// prefixes to drop.
bool canMoveDown(const LevelsController& lc, const CompactDef& cd);

// The manifest change of such a move: a DELETE of the table, then its
// CREATE at the lower level with its data key and compression.
std::vector<vallowpb4::ManifestChange> buildMoveChangeSet(const CompactDef& cd);

// Each table id as "%05d", then a final ".".
std::vector<std::string> tablesToString(const std::vector<std::shared_ptr<table::Table>>& tables);

// The level-0 compaction of a closing database (compactor id 173, score
// 1.73): "Unable to fill tables" is ignored, another error is logged as a
// warning and returned. REQUIRES: the compactors have stopped.
Status compactL0OnClose(LevelsController* lc);

// The level-0 compaction of a closing database when the compactors would
// start it next: level 0 at or over NumLevelZeroTables tables and its
// priority, after the base level's, at least 1 (an overfull base level
// goes first, and then the next open does both). Never a merge of level 0
// into itself. OK when nothing is due; another error is logged as a
// warning and returned. REQUIRES: the compactors have stopped.
Status compactL0IfDue(LevelsController* lc);

// On-disk and uncompressed bytes of the tables whose smallest and biggest
// keys both begin with `prefix`; a table only partly under it is not
// counted.
std::pair<uint64_t, uint64_t> estimateSize(LevelsController* lc, std::string_view prefix);

}  // namespace vallow

#endif  // VALLOW_COMPACTION_EXEC_H_
