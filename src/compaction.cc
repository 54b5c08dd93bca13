#include "compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "level_handler.h"
#include "levels.h"
#include "table/table.h"
#include "y/error.h"
#include "y/key.h"
#include "z/worker_arena.h"

namespace vallow {

const Status errFillTables = Status::Sentinel(Code::kAborted, "Unable to fill tables");

namespace {

using TablePtr = std::shared_ptr<table::Table>;

std::string hex(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

std::string tableIDs(const std::vector<TablePtr>& tables) {
  std::string out;
  for (const auto& t : tables) {
    if (!out.empty()) out += ' ';
    out += std::to_string(t->ID());
  }
  return out;
}

// A table's stale bytes; one whose index cannot be read (an encrypted table
// whose index fails its checks) counts none and is not rewritten for them.
uint32_t staleSize(const TablePtr& t) {
  auto s = t->StaleDataSize();
  return s.ok() ? *s : 0;
}

// Level-0 tables at least this old may be merged into one level-0 table.
constexpr std::chrono::seconds kL0ToL0MinAge{10};
// Last-level tables are rewritten only when this old and this stale.
constexpr std::chrono::hours kMaxLevelMinAge{1};
constexpr uint32_t kMaxLevelMinStale = 10 << 20;
// A level-0-to-level-0 compaction writes one table, however big.
constexpr int64_t kUnsplitTableSize = 4294967295;

}  // namespace

// ---- KeyRange ----

KeyRange infRange() {
  KeyRange kr;
  kr.inf = true;
  return kr;
}

std::string KeyRange::String() const {
  return fmt::format("[left={}, right={}, inf={}]", hex(left), hex(right), inf);
}

void KeyRange::extend(const KeyRange& kr) {
  if (kr.isEmpty()) return;
  if (isEmpty()) {
    *this = kr;
    return;
  }
  if (left.empty() || (!kr.left.empty() && y::CompareKeys(kr.left, left) < 0)) left = kr.left;
  if (right.empty() || (!kr.right.empty() && y::CompareKeys(kr.right, right) > 0)) {
    right = kr.right;
  }
  if (kr.inf) inf = true;
}

bool KeyRange::overlapsWith(const KeyRange& dst) const {
  if (isEmpty()) return true;
  if (dst.isEmpty()) return false;
  if (inf || dst.inf) return true;
  if (y::CompareKeys(left, dst.right) > 0) return false;
  if (y::CompareKeys(right, dst.left) < 0) return false;
  return true;
}

KeyRange getKeyRange(const std::vector<TablePtr>& tables) {
  if (tables.empty()) return KeyRange();
  std::string_view smallest = tables[0]->Smallest();
  std::string_view biggest = tables[0]->Biggest();
  for (size_t i = 1; i < tables.size(); ++i) {
    if (y::CompareKeys(tables[i]->Smallest(), smallest) < 0) smallest = tables[i]->Smallest();
    if (y::CompareKeys(tables[i]->Biggest(), biggest) > 0) biggest = tables[i]->Biggest();
  }
  KeyRange kr;
  kr.left = std::string(y::ParseKey(smallest)) + std::string(y::kTsSize, '\0');
  kr.right = std::string(y::ParseKey(biggest)) + std::string(y::kTsSize, '\xff');
  return kr;
}

// ---- CompactDef ----

// The analysis cannot follow locks taken through the handlers' accessors
// here; planning pairs every lockLevels with an unlockLevels.
void CompactDef::lockLevels() NO_THREAD_SAFETY_ANALYSIS {
  thisLevel->mu().lock_shared();
  if (nextLevel != thisLevel) nextLevel->mu().lock_shared();
}

void CompactDef::unlockLevels() NO_THREAD_SAFETY_ANALYSIS {
  if (nextLevel != thisLevel) nextLevel->mu().unlock_shared();
  thisLevel->mu().unlock_shared();
}

std::string CompactDef::ToString() const {
  return fmt::format(
      "{{compactorId:{} thisLevel:{} nextLevel:{} top:[{}] bot:[{}] thisRange:{} nextRange:{} "
      "splits:{} thisSize:{} dropPrefixes:{}}}",
      compactorId, thisLevel ? thisLevel->level() : -1, nextLevel ? nextLevel->level() : -1,
      tableIDs(top), tableIDs(bot), thisRange.String(), nextRange.String(), splits.size(), thisSize,
      dropPrefixes.size());
}

// ---- LevelCompactStatus / CompactStatus ----

bool LevelCompactStatus::overlapsWith(const KeyRange& kr) const {
  for (const auto& r : ranges) {
    if (r.overlapsWith(kr)) return true;
  }
  return false;
}

bool LevelCompactStatus::remove(const KeyRange& kr) {
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    if (*it == kr) {
      ranges.erase(it);
      return true;
    }
  }
  return false;
}

std::string LevelCompactStatus::debug() const {
  std::string out;
  for (const auto& r : ranges) out += r.String();
  return out;
}

CompactStatus::CompactStatus(int maxLevels) : levels_(maxLevels) {}

bool CompactStatus::overlapsWith(int level, const KeyRange& kr) {
  ReaderLock l(&mu_);
  return levels_[level].overlapsWith(kr);
}

int64_t CompactStatus::delSize(int level) {
  ReaderLock l(&mu_);
  return levels_[level].delSize;
}

bool CompactStatus::compareAndAdd(const CompactDef& cd) {
  WriterLock l(&mu_);
  const int tl = cd.thisLevel->level();
  // Definitions are made only for the controller's own levels.
  y::AssertTruef(tl < static_cast<int>(levels_.size()), "Got level {}. Max levels: {}", tl,
                 levels_.size());
  LevelCompactStatus& thisLevel = levels_[tl];
  LevelCompactStatus& nextLevel = levels_[cd.nextLevel->level()];
  if (thisLevel.overlapsWith(cd.thisRange)) return false;
  if (nextLevel.overlapsWith(cd.nextRange)) return false;
  thisLevel.ranges.push_back(cd.thisRange);
  nextLevel.ranges.push_back(cd.nextRange);
  thisLevel.delSize += cd.thisSize;
  for (const auto& t : cd.top) tables_.insert(t->ID());
  for (const auto& t : cd.bot) tables_.insert(t->ID());
  return true;
}

void CompactStatus::deleteDef(const CompactDef& cd) {
  WriterLock l(&mu_);
  const int tl = cd.thisLevel->level();
  // Definitions are made only for the controller's own levels.
  y::AssertTruef(tl < static_cast<int>(levels_.size()), "Got level {}. Max levels: {}", tl,
                 levels_.size());
  LevelCompactStatus& thisLevel = levels_[tl];
  LevelCompactStatus& nextLevel = levels_[cd.nextLevel->level()];
  thisLevel.delSize -= cd.thisSize;
  bool found = thisLevel.remove(cd.thisRange);
  if (!cd.nextRange.isEmpty()) found = nextLevel.remove(cd.nextRange) && found;
  if (!found) {
    std::printf("Looking for: %s in this level %d.\n", cd.thisRange.String().c_str(), tl);
    std::printf("This Level:\n%s\n", thisLevel.debug().c_str());
    std::printf("\n");
    std::printf("Looking for: %s in next level %d.\n", cd.nextRange.String().c_str(),
                cd.nextLevel->level());
    std::printf("Next Level:\n%s\n", nextLevel.debug().c_str());
    std::fflush(stdout);
    // Every admitted compaction registered these ranges; a missing one means
    // the status no longer describes the running compactions.
    y::AssertTruef(false, "keyRange not found");
  }
  for (const auto* list : {&cd.top, &cd.bot}) {
    for (const auto& t : *list) {
      // Registered with the ranges above.
      y::AssertTruef(tables_.erase(t->ID()) == 1, "table {} not under compaction", t->ID());
    }
  }
}

size_t CompactStatus::numTables() {
  ReaderLock l(&mu_);
  return tables_.size();
}

size_t CompactStatus::numRanges() {
  ReaderLock l(&mu_);
  size_t n = 0;
  for (const auto& l : levels_) n += l.ranges.size();
  return n;
}

// ---- Planning ----

Targets LevelsController::levelTargets() {
  const Options& opt = deps_.opt;
  const int L = numLevels();
  Targets t;
  t.targetSz.assign(L, 0);
  t.fileSz.assign(L, 0);

  // Level 0 merges all its tables into the base level at once, and with
  // keys spread evenly each of them covers the whole base level: every
  // level-0 compaction rewrites all of it, B bytes of level 0 (the batch:
  // NumLevelZeroTables flushed tables) costing base-level bytes. Each move
  // from the base level into the last one costs last-level bytes in turn, in
  // proportion to the ratio of the two sizes. Below the base level size
  // option alone (10 MiB against batches of hundreds), the base level would
  // be far smaller than the batch: a level that only passes level 0's bytes
  // on, one more write of each, and a ratio to the last level that stays at
  // the multiplier. So the base size is at least the batch and, while the
  // last level is within a multiplier squared of it, the geometric mean of
  // the batch and the last level, which makes the two rewrite costs equal
  // (their sum is then least); beyond that, the multiplier times the batch,
  // from where the levels go on in steps of the multiplier. A flushed
  // table's size is the largest seen (see flushBytes_); before the first
  // flush of a tree whose level 0 was empty at open, it is taken to be a
  // whole memtable (see flushGuess_), and in a tree that was empty at open
  // the batch is unknown and the option alone counts.
  int64_t flushed = flushBytes_.load(std::memory_order_relaxed);
  if (flushed == 0) flushed = flushGuess_;
  const int64_t batch = flushed * opt.NumLevelZeroTables;
  const double lastBytes = static_cast<double>(levels_[L - 1]->getTotalSize());
  const double mean = std::sqrt(static_cast<double>(batch) * lastBytes);
  const double most = static_cast<double>(batch) * opt.LevelSizeMultiplier;
  const int64_t floorSize = std::max(batch, static_cast<int64_t>(std::min(mean, most)));
  const int64_t baseSize = std::max(opt.BaseLevelSize, floorSize);

  // Table sizes follow the base level the option alone gives, so a larger
  // base target does not make the tables of the levels below it smaller.
  int tableBase = 0;
  int64_t dbSize = levels_[L - 1]->getTotalSize();
  for (int i = L - 1; i > 0; --i) {
    const int64_t level = dbSize;
    t.targetSz[i] = std::max(level, baseSize);
    if (t.baseLevel == 0 && t.targetSz[i] <= baseSize) t.baseLevel = i;
    if (tableBase == 0 && level <= opt.BaseLevelSize) tableBase = i;
    dbSize /= opt.LevelSizeMultiplier;
  }
  // A tree so big that even level 1's target passes the base size: level 0
  // still needs a level to compact into, and level 1 is the one that keeps
  // the others at their targets.
  if (t.baseLevel == 0) t.baseLevel = 1;
  if (tableBase == 0) tableBase = 1;

  for (int i = 0; i < L; ++i) {
    if (i == 0) {
      t.fileSz[i] = opt.MemTableSize;
    } else if (i <= tableBase) {
      t.fileSz[i] = opt.BaseTableSize;
    } else {
      t.fileSz[i] = t.fileSz[i - 1] * opt.TableSizeMultiplier;
    }
  }

  // Skip empty levels: level 0 goes straight to the first level with data.
  for (int i = t.baseLevel + 1; i < L - 1; ++i) {
    if (levels_[i]->getTotalSize() > 0) break;
    t.baseLevel = i;
  }
  const int b = t.baseLevel;
  if (b < L - 1 && levels_[b]->getTotalSize() == 0 &&
      levels_[b + 1]->getTotalSize() < t.targetSz[b + 1]) {
    t.baseLevel++;
  }
  return t;
}

std::vector<CompactionPriority> LevelsController::pickCompactLevels(
    std::vector<CompactionPriority>* buffer) {
  const Targets t = levelTargets();
  const int L = numLevels();
  // The caller's buffer lends its storage for the scores of every level.
  std::vector<CompactionPriority> prios;
  if (buffer != nullptr) prios.swap(*buffer);
  prios.clear();

  auto add = [&](int level, double score) {
    CompactionPriority p;
    p.level = level;
    p.score = score;
    p.adjusted = score;
    p.t = t;
    prios.push_back(std::move(p));
  };
  add(0, static_cast<double>(levels_[0]->numTables()) / deps_.opt.NumLevelZeroTables);
  for (int i = 1; i < L; ++i) {
    int64_t sz = levels_[i]->getTotalSize() - cstatus_.delSize(i);
    add(i, static_cast<double>(sz) / static_cast<double>(t.targetSz[i]));
  }

  // An overflowing lower level lowers the upper level's priority (compacting
  // into it would only make it worse); an underfull one raises it.
  constexpr double kMinScore = 0.01;
  int prev = 0;
  for (int level = t.baseLevel; level < L; ++level) {
    if (prios[prev].adjusted >= 1) {
      if (prios[level].score >= kMinScore) {
        prios[prev].adjusted /= prios[level].adjusted;
      } else {
        prios[prev].adjusted /= kMinScore;
      }
    }
    prev = level;
  }

  std::vector<CompactionPriority> out;
  out.reserve(L);
  for (auto& p : prios) {
    // The last level is compacted only by the last-level schedule.
    if (p.score >= 1 && p.level < L - 1) out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CompactionPriority& a, const CompactionPriority& b) {
                     return a.adjusted > b.adjusted;
                   });
  if (buffer != nullptr) buffer->swap(prios);
  return out;
}

bool LevelsController::fillTablesL0(CompactDef* cd) {
  if (fillTablesL0ToLbase(cd)) return true;
  return fillTablesL0ToL0(cd);
}

bool LevelsController::fillTablesL0ToLbase(CompactDef* cd) NO_THREAD_SAFETY_ANALYSIS {
  // levelTargets never names level 0 as the base level.
  y::AssertTruef(cd->nextLevel->level() != 0, "Base level can't be zero.");
  if (cd->p.adjusted > 0 && cd->p.adjusted < 1) return false;
  cd->lockLevels();
  struct Unlock {
    CompactDef* cd;
    ~Unlock() { cd->unlockLevels(); }
  } unlock{cd};

  const auto& top = cd->thisLevel->tablesLocked();
  if (top.empty()) return false;
  std::vector<TablePtr> out;
  if (!cd->dropPrefixes.empty()) {
    out = top;
  } else {
    // The oldest tables, as long as each overlaps what is taken so far: a
    // newer table may not go down while an older one with the same keys
    // stays above it.
    KeyRange kr;
    for (const auto& t : top) {
      KeyRange dkr = getKeyRange({t});
      if (!kr.overlapsWith(dkr)) break;
      out.push_back(t);
      kr.extend(dkr);
    }
  }
  cd->thisRange = getKeyRange(out);
  cd->top = std::move(out);
  auto [left, right] = cd->nextLevel->overlappingTables(cd->thisRange);
  const auto& next = cd->nextLevel->tablesLocked();
  cd->bot.assign(next.begin() + left, next.begin() + right);
  cd->nextRange = cd->bot.empty() ? cd->thisRange : getKeyRange(cd->bot);
  return cstatus_.compareAndAdd(*cd);
}

bool LevelsController::fillTablesL0ToL0(CompactDef* cd) {
  // Only one compactor merges level 0 into itself, so two such merges never
  // race for the same tables.
  if (cd->compactorId != 0) return false;
  cd->nextLevel = levels_[0].get();
  cd->nextRange = KeyRange();
  cd->bot.clear();
  // The caller made cd for level 0.
  y::AssertTrue(cd->thisLevel->level() == 0 && cd->nextLevel->level() == 0);

  LevelHandler* l0 = levels_[0].get();
  ReaderLock ll(&l0->mu());
  WriterLock cl(&cstatus_.mu());
  const auto now = this->now();
  std::vector<TablePtr> out;
  for (const auto& t : l0->tablesLocked()) {
    if (t->Size() >= 2 * cd->t.fileSz[0]) continue;
    if (now - t->CreatedAt() < kL0ToL0MinAge) continue;
    if (cstatus_.hasTableLocked(t->ID())) continue;
    out.push_back(t);
  }
  if (out.size() < 4) return false;
  cd->thisRange = infRange();
  cd->top = std::move(out);
  cstatus_.levelLocked(0).ranges.push_back(cd->thisRange);
  for (const auto& t : cd->top) cstatus_.addTableLocked(t->ID());
  cd->t.fileSz[0] = kUnsplitTableSize;
  return true;
}

bool LevelsController::fillTables(CompactDef* cd) NO_THREAD_SAFETY_ANALYSIS {
  cd->lockLevels();
  struct Unlock {
    CompactDef* cd;
    ~Unlock() { cd->unlockLevels(); }
  } unlock{cd};

  std::vector<TablePtr> tables = cd->thisLevel->tablesLocked();
  if (tables.empty()) return false;
  if (cd->thisLevel->level() == numLevels() - 1) return fillMaxLevelTables(std::move(tables), cd);

  // The table whose move down rewrites the fewest lower-level bytes per
  // byte it moves: with keys spread evenly that is where the upper level
  // has gathered the most data over the fewest lower tables.
  sortByOverlap(&tables, cd);
  for (const auto& t : tables) {
    cd->thisSize = t->Size();
    cd->thisRange = getKeyRange({t});
    if (cstatus_.overlapsWith(cd->thisLevel->level(), cd->thisRange)) continue;
    cd->top = {t};
    auto [left, right] = cd->nextLevel->overlappingTables(cd->thisRange);
    const auto& next = cd->nextLevel->tablesLocked();
    cd->bot.assign(next.begin() + left, next.begin() + right);
    if (cd->bot.empty()) {
      cd->nextRange = cd->thisRange;
      if (cstatus_.compareAndAdd(*cd)) return true;
      continue;
    }
    cd->nextRange = getKeyRange(cd->bot);
    if (cstatus_.overlapsWith(cd->nextLevel->level(), cd->nextRange)) continue;
    if (cstatus_.compareAndAdd(*cd)) return true;
  }
  cd->top.clear();
  cd->bot.clear();
  return false;
}

// The caller holds cd's level locks through lockLevels, which the analysis
// cannot follow.
void LevelsController::sortByOverlap(std::vector<TablePtr>* tables,
                                     CompactDef* cd) NO_THREAD_SAFETY_ANALYSIS {
  // Bytes of the lower level before each of its tables, to sum the tables
  // a range overlaps in constant time.
  const auto& next = cd->nextLevel->tablesLocked();
  std::vector<int64_t> before(next.size() + 1, 0);
  for (size_t i = 0; i < next.size(); ++i) before[i + 1] = before[i] + next[i]->Size();
  struct Scored {
    double ratio;
    TablePtr t;
  };
  std::vector<Scored> scored;
  scored.reserve(tables->size());
  for (auto& t : *tables) {
    auto [left, right] = cd->nextLevel->overlappingTables(getKeyRange({t}));
    const double overlap = static_cast<double>(before[right] - before[left]);
    scored.push_back({overlap / static_cast<double>(std::max<int64_t>(t->Size(), 1)), t});
  }
  // Least rewritten per byte moved down first; among equals the oldest
  // data, which has the most versions to drop.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.ratio != b.ratio) return a.ratio < b.ratio;
    return a.t->MaxVersion() < b.t->MaxVersion();
  });
  for (size_t i = 0; i < scored.size(); ++i) (*tables)[i] = std::move(scored[i].t);
}

bool LevelsController::fillMaxLevelTables(std::vector<TablePtr> tables, CompactDef* cd) {
  // `tables` is the level's list, in key order; candidates go by stale
  // bytes, most first (sortByStaleDataSize).
  std::vector<TablePtr> sorted = tables;
  std::stable_sort(sorted.begin(), sorted.end(), [](const TablePtr& a, const TablePtr& b) {
    return staleSize(a) > staleSize(b);
  });
  if (sorted.empty() || staleSize(sorted[0]) == 0) return false;

  const uint64_t discard = discardTs();
  const auto now = this->now();
  const int lvl = cd->thisLevel->level();
  cd->bot.clear();
  for (const auto& t : sorted) {
    // Only versions no reader can see any more are worth a rewrite.
    if (t->MaxVersion() > discard) continue;
    if (now - t->CreatedAt() < kMaxLevelMinAge) continue;
    if (staleSize(t) < kMaxLevelMinStale) continue;
    cd->thisSize = t->Size();
    cd->thisRange = getKeyRange({t});
    cd->nextRange = cd->thisRange;
    if (cstatus_.overlapsWith(lvl, cd->thisRange)) continue;
    cd->top = {t};
    const int64_t needSz = cd->t.fileSz[lvl];
    if (t->Size() < needSz) {
      // Neighbours in key order join while the output stays below one
      // table of the level's size.
      auto pos = std::find(tables.begin(), tables.end(), t);
      int64_t total = t->Size();
      for (auto it = pos + 1; it != tables.end(); ++it) {
        total += (*it)->Size();
        if (total >= needSz) break;
        cd->bot.push_back(*it);
        cd->nextRange.extend(getKeyRange({*it}));
      }
    }
    if (cstatus_.compareAndAdd(*cd)) return true;
    cd->top.clear();
    cd->bot.clear();
    cd->nextRange = KeyRange();
  }
  return false;
}

bool LevelsController::checkOverlap(const std::vector<TablePtr>& tables, int level) {
  KeyRange kr = getKeyRange(tables);
  for (int i = level; i < numLevels(); ++i) {
    LevelHandler* lh = levels_[i].get();
    ReaderLock l(&lh->mu());
    auto [left, right] = lh->overlappingTables(kr);
    if (right - left > 0) return true;
  }
  return false;
}

// ---- Schedule ----

Status LevelsController::runCompactDef(int id, int level, CompactDef* cd) {
  if (cd->t.fileSz.empty()) {
    return Status::InvalidArgument("Filesizes cannot be zero. Targets are not set");
  }
  if (!runner_) return Status::NotSupported("no compaction runner is set");
  return runner_(id, level, cd);
}

Status LevelsController::doCompact(int id, CompactionPriority p) {
  const int l = p.level;
  // Priorities are made from this controller's levels.
  y::AssertTrue(l < numLevels());
  if (p.t.fileSz.empty()) p.t = levelTargets();

  CompactDef cd;
  cd.compactorId = id;
  cd.p = p;
  cd.t = p.t;
  cd.thisLevel = levels_[l].get();
  cd.dropPrefixes = p.dropPrefixes;

  if (l == 0) {
    cd.nextLevel = levels_[p.t.baseLevel].get();
    if (!fillTablesL0(&cd)) return errFillTables;
  } else {
    cd.nextLevel = l == numLevels() - 1 ? cd.thisLevel : levels_[l + 1].get();
    if (!fillTables(&cd)) return errFillTables;
  }
  struct Release {
    CompactStatus* cs;
    const CompactDef* cd;
    ~Release() { cs->deleteDef(*cd); }
  } release{&cstatus_, &cd};

  Status s = runCompactDef(id, l, &cd);
  if (!s.ok()) {
    deps_.opt.Warningf("[Compactor: {}] LOG Compact FAILED with error: {}: {}", id, s.ToString(),
                       cd.ToString());
    return s;
  }
  deps_.opt.Debugf("[Compactor: {}] Compaction for level: {} DONE", id, l);
  return Status();
}

void LevelsController::runOnce(int id, std::vector<CompactionPriority>* buf) {
  std::vector<CompactionPriority> prios = pickCompactLevels(buf);
  if (id == 0) {
    // Compactor 0 looks after level 0 first: a full level 0 stalls writes.
    auto it = std::find_if(prios.begin(), prios.end(),
                           [](const CompactionPriority& p) { return p.level == 0; });
    if (it != prios.end() && it != prios.begin()) std::rotate(prios.begin(), it, it + 1);
  }
  for (auto& p : prios) {
    if (!(id == 0 && p.level == 0) && p.adjusted < 1) break;
    Status s = doCompact(id, p);
    if (s.ok()) break;
    if (!s.Is(errFillTables)) deps_.opt.Warningf("While running doCompact: {}\n", s.ToString());
  }
}

void LevelsController::runCompactor(int id, z::Closer* closer) {
  // A compactor runs splits itself when the pool is busy: its buffers go
  // to and from the pool's workers.
  (void)z::JoinWorkerArena();
  struct Done {
    LevelsController* lc;
    z::Closer* c;
    ~Done() {
      // Release: a flush that sees no compactor left stops waiting for one.
      lc->compactorsRunning_.fetch_sub(1, std::memory_order_release);
      c->Done();
    }
  } done{this, closer};
  const auto& closed = closer->HasBeenClosed();
  std::mt19937 rng(std::random_device{}() + static_cast<unsigned>(id));
  // Compactors start apart so that their ticks do not line up.
  if (closed->WaitFor(std::chrono::milliseconds(rng() % 1000))) return;

  constexpr auto kTick = std::chrono::milliseconds(50);
  constexpr int kLastLevelTicks = 200;  // 10 s
  std::vector<CompactionPriority> prios;
  int count = 0;
  while (!closed->WaitFor(kTick)) {
    ++count;
    if (deps_.opt.LmaxCompaction && id == 2 && count >= kLastLevelTicks) {
      CompactionPriority p;
      p.level = numLevels() - 1;
      p.t = levelTargets();
      Status s = doCompact(id, p);
      if (!s.ok() && !s.Is(errFillTables)) {
        deps_.opt.Warningf("While running doCompact: {}\n", s.ToString());
      }
      count = 0;
      continue;
    }
    runOnce(id, &prios);
  }
}

void LevelsController::startCompact(z::Closer* closer) {
  const int n = deps_.opt.NumCompactors;
  if (!runner_) {
    deps_.opt.Infof("No compaction runner set: no compactor started");
    return;
  }
  closer->AddRunning(n);
  compactorsRunning_.fetch_add(n, std::memory_order_release);
  for (int i = 0; i < n; ++i) {
    closer->Spawn([this, i, closer] { runCompactor(i, closer); });
  }
}

}  // namespace vallow
