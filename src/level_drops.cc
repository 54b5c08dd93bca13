// The bulk drops of the levels controller: every table at once (dropTree)
// and the keys under given prefixes (dropPrefixes).
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compaction.h"
#include "levels.h"
#include "manifest.h"
#include "table/iterator.h"
#include "table/table.h"
#include "y/key.h"

namespace vallow {

namespace {

using TablePtr = std::shared_ptr<table::Table>;

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string joinPrefixes(const std::vector<std::string>& prefixes) {
  std::string out = "[";
  for (size_t i = 0; i < prefixes.size(); i++) {
    if (i > 0) out += ' ';
    for (unsigned char c : prefixes[i]) out += fmt::format("{:02x}", c);
  }
  return out + "]";
}

}  // namespace

bool containsPrefix(table::Table* t, std::string_view prefix) {
  const std::string_view smallest = y::ParseKey(t->Smallest());
  const std::string_view biggest = y::ParseKey(t->Biggest());
  if (hasPrefix(smallest, prefix) || hasPrefix(biggest, prefix)) return true;
  // Neither end begins with prefix: every key beginning with it sorts
  // before a smallest key at or after prefix, and after a biggest key at or
  // before it.
  if (prefix <= smallest || prefix >= biggest) return false;
  std::unique_ptr<table::Iterator> it = t->NewIterator(table::IterOptions{});
  // The newest possible version of prefix as a user key sorts first.
  it->Seek(y::KeyWithTs(prefix, std::numeric_limits<uint64_t>::max()));
  bool found = it->Valid() ? hasPrefix(y::ParseKey(it->Key()), prefix) : false;
  if (!it->status().ok()) found = true;
  (void)it->Close();
  return found;
}

Result<int> LevelsController::dropTree() {
  std::vector<std::vector<TablePtr>> byLevel(levels_.size());
  size_t total = 0;
  for (size_t i = 0; i < levels_.size(); i++) {
    ReaderLock l(&levels_[i]->mu());
    byLevel[i] = levels_[i]->tablesLocked();
    total += byLevel[i].size();
  }
  if (total == 0) return 0;

  // Recorded first: after a crash or a failed append the manifest still
  // names every table, and every file is still there.
  std::vector<vallowpb4::ManifestChange> changes;
  for (const auto& level : byLevel) {
    for (const auto& t : level) {
      if (!t->IsInmemory()) changes.push_back(newDeleteChange(t->ID()));
    }
  }
  if (deps_.manifest != nullptr && !changes.empty()) {
    VALLOW_RETURN_IF_ERROR(deps_.manifest->addChanges(changes));
  }

  // deleteTables empties the level (sizes included) under its write lock,
  // then releases the level's reference on each table, deleting the files
  // no reader holds any more.
  Status first;
  for (size_t i = 0; i < levels_.size(); i++) {
    if (byLevel[i].empty()) continue;
    Status s = levels_[i]->deleteTables(byLevel[i]);
    if (first.ok() && !s.ok()) first = s;
  }
  if (!first.ok()) return first;
  return static_cast<int>(total);
}

Status LevelsController::dropPrefixes(const std::vector<std::string>& prefixes) {
  const Options& opt = deps_.opt;
  const auto mayHold = [&prefixes](table::Table* t) {
    for (const auto& p : prefixes) {
      if (containsPrefix(t, p)) return true;
    }
    return false;
  };

  for (int level = numLevels() - 1; level >= 1; level--) {
    LevelHandler* h = levels_[static_cast<size_t>(level)].get();
    std::vector<std::vector<TablePtr>> groups;
    {
      ReaderLock l(&h->mu());
      std::vector<TablePtr> group;
      for (const auto& t : h->tablesLocked()) {
        if (mayHold(t.get())) {
          group.push_back(t);
        } else if (!group.empty()) {
          groups.push_back(std::move(group));
          group.clear();
        }
      }
      if (!group.empty()) groups.push_back(std::move(group));
    }
    if (groups.empty()) continue;

    opt.Infof("Dropping prefix at level {} ({} tableGroups)", level, groups.size());
    opt.Debugf("Compaction level: {} Drop Prefixes: {}", level, joinPrefixes(prefixes));
    for (auto& group : groups) {
      CompactDef cd;
      cd.compactorId = -1;
      cd.thisLevel = h;
      cd.nextLevel = h;
      cd.bot = std::move(group);
      cd.dropPrefixes = prefixes;
      cd.t = levelTargets();
      cd.t.baseLevel = level;
      cd.p.level = level;
      cd.p.dropPrefixes = prefixes;
      cd.p.t = cd.t;
      cd.thisRange = getKeyRange(cd.bot);
      cd.nextRange = cd.thisRange;
      Status s = runCompactDef(-1, level, &cd);
      if (!s.ok()) {
        opt.Warningf("While running compact def: {}. Error: {}", cd.ToString(), s.ToString());
        return s;
      }
    }
  }

  if (levels_[0]->numTables() > 0) {
    CompactionPriority p;
    p.level = 0;
    p.score = 1.74;
    p.adjusted = 0;
    p.dropPrefixes = prefixes;
    Status s = doCompact(174, p);
    if (!s.ok()) {
      opt.Errorf("While compacting level 0: {}", s.ToString());
      // The keys flushed into level 0 are still there: the drop is not done.
      return s;
    }
  }
  return Status();
}

}  // namespace vallow
