#include "compaction_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/mutex.h"
#include "key_registry.h"
#include "level_handler.h"
#include "levels.h"
#include "manifest.h"
#include "meta.h"
#include "table/builder.h"
#include "table/concat_iterator.h"
#include "table/merge_iterator.h"
#include "table/table.h"
#include "value_pointer.h"
#include "y/error.h"
#include "y/key.h"
#include "y/metrics.h"
#include "y/y.h"
#include "z/file_system.h"
#include "z/task_pool.h"

namespace vallow {

namespace {

using TablePtr = std::shared_ptr<table::Table>;
using Clock = std::chrono::steady_clock;
using DiscardMap = std::map<uint32_t, int64_t>;

// Lower tables per split: at least this many, and about this many splits.
constexpr int kMinSplitWidth = 3;
constexpr int kSplitsWanted = 5;
// The pool of a compaction whose levels have none (tests, tools): threads
// and queued tasks.
constexpr int kOwnPoolWorkers = 2;
constexpr size_t kOwnPoolQueue = 4;
// The compactor id of a closing database's level-0 compaction: not 0, so
// that level 0 is never merged into itself there.
constexpr int kCloseCompactorId = 173;
// The overlap of a new table with the level below the lower one is checked
// every this many user keys, and the table ends at this many overlapped.
constexpr int kOverlapCheckEvery = 5000;
constexpr int kMaxOverlap = 10;
// Once a new table holds this fraction of its target size, it ends at the
// next end of a table of the level below the lower one.
constexpr double kGrandparentCut = 0.5;
// Compactions slower than this are logged.
constexpr auto kSlowCompaction = std::chrono::seconds(2);

std::chrono::milliseconds roundToMs(Clock::duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

std::string hexDump(std::string_view b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i += 16) {
    out += fmt::format("{:08x} ", i);
    for (size_t j = i; j < std::min(b.size(), i + 16); ++j) {
      out += fmt::format(" {:02x}", static_cast<unsigned char>(b[j]));
    }
    out += '\n';
  }
  return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Whether `t` lies wholly under one of `prefixes`: nothing in it can
// survive, so it need not be read.
bool underDroppedPrefix(const table::Table& t, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (hasPrefix(y::ParseKey(t.Smallest()), p) && hasPrefix(y::ParseKey(t.Biggest()), p)) {
      return true;
    }
  }
  return false;
}

// The tables built so far by one compaction, from every split, and the
// value-log bytes of the entries the splits dropped.
class Collected {
 public:
  void add(TablePtr t) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    tables_.push_back(std::move(t));
  }
  std::vector<TablePtr> take() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return std::move(tables_);
  }
  void addDiscard(const DiscardMap& m) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    for (const auto& [fid, n] : m) discard_[fid] += n;
  }
  DiscardMap takeDiscard() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return std::move(discard_);
  }

 private:
  Mutex mu_;
  std::vector<TablePtr> tables_ GUARDED_BY(mu_);
  DiscardMap discard_ GUARDED_BY(mu_);
};

// The first failure of any split or table writer of one compaction. Kept
// here rather than in the throttle's error queue: the splits keep taking
// slots while writers fail, and a full error queue would hold them up.
class FirstError {
 public:
  void set(const Status& s) EXCLUDES(mu_) {
    if (s.ok()) return;
    MutexLock l(&mu_);
    if (err_.ok()) err_ = s;
    // Release: pairs with failed(); the error is read under the lock.
    failed_.store(true, std::memory_order_release);
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  Status get() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return err_;
  }

 private:
  Mutex mu_;
  Status err_ GUARDED_BY(mu_);
  std::atomic<bool> failed_{false};
};

// What every split of one compaction shares.
struct BuildContext {
  LevelsController* lc;
  CompactDef* cd;
  table::Options topt;  // TableSize set for the lower level
  // Runs the splits and the writing of their tables.
  z::TaskGroup* tasks;
  Collected* out;
  FirstError* err;
  bool hasOverlap;
  uint64_t discardTs;
  // Biggest user keys of the tables of the level below the lower one that
  // overlap the compaction, ascending; empty when there is no such level.
  // A snapshot: compactions further down may change that level meanwhile,
  // which only makes the cuts below less exact.
  std::vector<std::string> gpBounds;
};

// Merges one split [kr.left, kr.right) of the compaction into tables. The
// merge state (last key, key being skipped, versions counted) carries over
// from one table to the next within the split.
class Subcompaction {
 public:
  Subcompaction(const BuildContext& ctx, const KeyRange& kr) : c_(ctx), kr_(kr) {}

  Status run(y::Iterator* it);

 private:
  // Adds entries from `it` to `b` until the table is full (checked between
  // user keys), its overlap with the level below the lower one is too big,
  // the split ends or `it` stops. The iterator then stands on the first
  // entry not taken.
  void addKeys(y::Iterator* it, table::Builder* b);
  void account(const y::ValueStruct& vs);
  bool exceedsAllowedOverlap(const KeyRange& kr);
  // Whether `key` lies past the end of a table of the level below the lower
  // one that the keys before it did not pass.
  bool crossesGrandparent(std::string_view key) {
    const std::string_view uk = y::ParseKey(key);
    bool crossed = false;
    while (gpIdx_ < c_.gpBounds.size() && uk > std::string_view(c_.gpBounds[gpIdx_])) {
      ++gpIdx_;
      crossed = true;
    }
    return crossed;
  }
  bool beforeRight(std::string_view key) const {
    return kr_.right.empty() || y::CompareKeys(key, kr_.right) < 0;
  }
  // Finishes, syncs and opens the table of `b` as a task of its own (or
  // here, when the pool has no room); its error goes to FirstError.
  void writeTable(uint64_t id, std::unique_ptr<table::Builder> b);

  const BuildContext& c_;
  const KeyRange kr_;
  std::string lastKey_;
  std::string skipKey_;
  int numVersions_ = 0;
  bool firstKeyHasDiscardSet_ = false;
  uint64_t newKeys_ = 0;
  size_t gpIdx_ = 0;
  DiscardMap discard_;
};

void Subcompaction::account(const y::ValueStruct& vs) {
  if (c_.lc->deps().opt.InMemory) return;
  if ((vs.Meta & bitValuePointer) == 0 || vs.Value.size() < ValuePointer::kEncodedSize) return;
  ValuePointer vp;
  vp.Decode(vs.Value);
  discard_[vp.Fid] += vp.Len;
}

bool Subcompaction::exceedsAllowedOverlap(const KeyRange& kr) {
  const int n = c_.cd->nextLevel->level() + 1;
  if (n <= 1 || n >= c_.lc->numLevels()) return false;
  LevelHandler* lh = c_.lc->level(n);
  ReaderLock l(&lh->mu());
  auto [left, right] = lh->overlappingTables(kr);
  return right - left >= kMaxOverlap;
}

void Subcompaction::addKeys(y::Iterator* it, table::Builder* b) {
  const auto start = Clock::now();
  const Options& opt = c_.lc->deps().opt;
  const std::vector<std::string>& drop = c_.cd->dropPrefixes;
  KeyRange tableKr;
  bool first = true;
  int kept = 0, skipped = 0;
  for (; it->Valid(); it->Next()) {
    std::string_view key = it->Key();
    y::ValueStruct vs = it->Value();
    if (!drop.empty()) {
      const std::string_view uk = y::ParseKey(key);
      if (std::any_of(drop.begin(), drop.end(),
                      [&](const std::string& p) { return hasPrefix(uk, p); })) {
        ++skipped;
        account(vs);
        continue;
      }
    }
    if (!skipKey_.empty()) {
      if (y::SameKey(key, skipKey_)) {
        ++skipped;
        account(vs);
        continue;
      }
      skipKey_.clear();
    }
    if (!y::SameKey(key, lastKey_)) {
      firstKeyHasDiscardSet_ = false;
      if (!beforeRight(key)) break;
      // Checked only between user keys: all versions of one user key stay
      // in one table, whatever its size.
      if (b->ReachedCapacity()) break;
      // A table that ends where one of the level below ends overlaps one
      // table fewer there when it is compacted down in its turn.
      if (crossesGrandparent(key) && !b->Empty() && b->ReachedFraction(kGrandparentCut)) break;
      lastKey_.assign(key);
      numVersions_ = 0;
      firstKeyHasDiscardSet_ = (vs.Meta & bitDiscardEarlierVersions) != 0;
      if (first) {
        tableKr.left.assign(key);
        first = false;
      }
      tableKr.right = lastKey_;
      if (++newKeys_ % kOverlapCheckEvery == 0 && exceedsAllowedOverlap(tableKr)) break;
    }

    const uint64_t version = y::ParseTs(key);
    const bool expired = isDeletedOrExpired(vs.Meta, vs.ExpiresAt);
    if (version <= c_.discardTs && (vs.Meta & bitMergeEntry) == 0) {
      // No reader can see below this version; the newest NumVersionsToKeep
      // of them stay.
      ++numVersions_;
      const bool lastValidVersion =
          (vs.Meta & bitDiscardEarlierVersions) != 0 || numVersions_ == opt.NumVersionsToKeep;
      if (expired || lastValidVersion) {
        skipKey_.assign(key);
        if (expired && !c_.hasOverlap) {
          // Nothing older below this compaction: the marker itself goes.
          ++skipped;
          account(vs);
          continue;
        }
      }
    }
    ++kept;
    uint32_t vlen = 0;
    if ((vs.Meta & bitValuePointer) != 0 && vs.Value.size() >= ValuePointer::kEncodedSize) {
      ValuePointer vp;
      vp.Decode(vs.Value);
      vlen = vp.Len;
    }
    if (firstKeyHasDiscardSet_ || expired) {
      b->AddStaleKey(key, vs, vlen);
    } else {
      b->Add(key, vs, vlen);
    }
  }
  opt.Debugf("[{}] LOG Compact. Added {} keys. Skipped {} keys. Iteration took: {}",
             c_.cd->compactorId, kept, skipped, y::FixedDuration(roundToMs(Clock::now() - start)));
}

void Subcompaction::writeTable(uint64_t id, std::unique_ptr<table::Builder> b) {
  // The writer may outlive this split; it uses only the shared context.
  const BuildContext* ctx = &c_;
  ctx->tasks->Run([ctx, id, b = std::shared_ptr<table::Builder>(std::move(b))] {
    const Options& opt = ctx->lc->deps().opt;
    Status s = [&]() -> Status {
      if (opt.InMemory) {
        VALLOW_ASSIGN_OR_RETURN(std::string data, b->Finish());
        VALLOW_ASSIGN_OR_RETURN(TablePtr t,
                                table::OpenInMemoryTable(std::move(data), id, b->Opts()));
        ctx->out->add(std::move(t));
        return Status();
      }
      auto t = table::CreateTable(table::NewFilename(id, opt.Dir), b.get());
      if (!t.ok()) return y::Wrapf(t.status(), "cannot build table {}", id);
      ctx->out->add(std::move(*t));
      return Status();
    }();
    ctx->err->set(s);
  });
}

Status Subcompaction::run(y::Iterator* it) {
  if (!kr_.left.empty()) {
    it->Seek(kr_.left);
  } else {
    it->Rewind();
  }
  while (it->Valid() && beforeRight(it->Key())) {
    // Another split or a writer failed: the compaction is lost anyway.
    if (c_.err->failed()) return Status();
    const uint64_t id = c_.lc->reserveFileID();
    // On disk the builder writes the table under its final name as it goes;
    // a table the manifest does not name is removed again at open.
    const Options& opt = c_.lc->deps().opt;
    auto b = opt.InMemory ? table::NewTableBuilder(c_.topt)
                          : table::NewTableBuilder(c_.topt, table::NewFilename(id, opt.Dir));
    addKeys(it, b.get());
    // A child iterator that stopped on an error (a damaged block) ends the
    // split: what it would have yielded is unknown, so neither this table
    // nor anything after it may be installed.
    if (!it->status().ok()) break;
    if (b->Empty()) {
      (void)b->Done();
      continue;
    }
    writeTable(id, std::move(b));
  }
  VALLOW_RETURN_IF_ERROR(it->status());

  c_.out->addDiscard(discard_);
  return Status();
}

// The data key for new tables: the registry's current one when tables are
// encrypted, so that compaction output follows key rotation.
Result<table::Options> outputTableOptions(LevelsController* lc, int level, const CompactDef& cd) {
  table::Options topt = lc->deps().tableOpts;
  topt.TableSize = static_cast<uint64_t>(cd.t.fileSz[level]);
  topt.tableCapacity = 0;
  topt.ReadOnly = false;
  if (topt.DataKey != nullptr && lc->deps().registry != nullptr) {
    auto dk = lc->deps().registry->LatestDataKey();
    if (!dk.ok()) return y::Wrap(dk.status(), "while getting the data key for compaction");
    topt.DataKey = *dk;
  }
  return topt;
}

// What a compaction built: the new tables, sorted by biggest key, and the
// value-log bytes (by file id) of the entries it dropped.
struct Built {
  std::vector<TablePtr> tables;
  DiscardMap discard;
};

// Builds the new tables of `cd`. On success the caller holds one reference
// on each (released with releaseTables); on failure every table built is
// released again, which deletes its file.
Result<Built> compactBuildTables(LevelsController* lc, int level, CompactDef* cd) {
  const Options& opt = lc->deps().opt;
  const int64_t numInputs = static_cast<int64_t>(cd->top.size() + cd->bot.size());
  y::NumCompactionTablesAdd(opt.MetricsEnabled, numInputs);
  struct Gauge {
    bool on;
    int64_t n;
    ~Gauge() { y::NumCompactionTablesAdd(on, -n); }
  } gauge{opt.MetricsEnabled, numInputs};

  std::vector<TablePtr> valid;
  for (const auto& t : cd->bot) {
    if (!underDroppedPrefix(*t, cd->dropPrefixes)) valid.push_back(t);
  }

  std::vector<TablePtr> all = cd->top;
  all.insert(all.end(), cd->bot.begin(), cd->bot.end());

  BuildContext ctx;
  ctx.lc = lc;
  ctx.cd = cd;
  VALLOW_ASSIGN_OR_RETURN(ctx.topt, outputTableOptions(lc, cd->nextLevel->level(), *cd));
  ctx.hasOverlap = lc->checkOverlap(all, cd->nextLevel->level() + 1);
  ctx.discardTs = lc->deps().discardTs ? lc->deps().discardTs() : 0;
  if (const int gl = cd->nextLevel->level() + 1;
      cd->thisLevel != cd->nextLevel && gl < lc->numLevels()) {
    KeyRange kr = cd->thisRange;
    kr.extend(cd->nextRange);
    LevelHandler* lh = lc->level(gl);
    ReaderLock l(&lh->mu());
    auto [left, right] = lh->overlappingTables(kr);
    const auto& ts = lh->tablesLocked();
    for (int i = left; i < right; ++i) ctx.gpBounds.emplace_back(y::ParseKey(ts[i]->Biggest()));
  }

  // The database's pool, or one of this compaction's own.
  z::TaskPool* pool = lc->deps().compactionPool;
  std::unique_ptr<z::TaskPool> ownPool;
  if (pool == nullptr) {
    ownPool = std::make_unique<z::TaskPool>(kOwnPoolWorkers, kOwnPoolQueue);
    pool = ownPool.get();
  }
  Collected out;
  FirstError firstErr;
  ctx.err = &firstErr;
  ctx.out = &out;
  {
    // Declared after everything its tasks use, so that they have ended
    // before any of it goes.
    z::TaskGroup tasks(pool);
    ctx.tasks = &tasks;
    for (const KeyRange& kr : cd->splits) {
      // A split or a writer failed: the compaction is lost anyway.
      if (firstErr.failed()) break;
      // Run here when the pool is busy; the remaining splits are queued
      // only once this one is done, which bounds the compaction's share.
      tasks.Run([&ctx, &valid, cd, level, kr] {
        // Opened by the task: a queued split holds no blocks.
        const table::IterOptions iopt{.reversed = false, .no_cache = true};
        std::vector<std::unique_ptr<y::Iterator>> iters;
        if (level == 0) {
          for (auto it = cd->top.rbegin(); it != cd->top.rend(); ++it) {
            iters.push_back((*it)->NewIterator(iopt));
          }
        } else if (!cd->top.empty()) {
          // Planning takes one upper table from any level above 0.
          y::AssertTrue(cd->top.size() == 1);
          iters.push_back(cd->top[0]->NewIterator(iopt));
        }
        if (!valid.empty()) iters.push_back(table::NewConcatIterator(valid, iopt));
        std::unique_ptr<y::Iterator> merged = table::NewMergeIterator(std::move(iters), false);
        Status s;
        if (merged) {
          Subcompaction sc(ctx, kr);
          s = sc.run(merged.get());
          Status cs = merged->Close();
          if (s.ok()) s = cs;
        }
        ctx.err->set(s);
      });
    }
    // Splits start writers from their own tasks; those are counted before
    // the split that started them ends, so this waits for them too.
    tasks.Wait();
  }
  Status err = firstErr.get();

  std::vector<TablePtr> built = out.take();
  if (err.ok() && !opt.InMemory) err = z::FileSystem::Or(opt.FS)->SyncDir(opt.Dir);
  if (!err.ok()) {
    (void)releaseTables(built);
    return y::Wrapf(err, "while running compactions for: {}", cd->ToString());
  }
  std::sort(built.begin(), built.end(), [](const TablePtr& a, const TablePtr& b) {
    return y::CompareKeys(a->Biggest(), b->Biggest()) < 0;
  });
  return Built{std::move(built), out.takeDiscard()};
}

int64_t sumSizes(const std::vector<TablePtr>& tables) {
  int64_t n = 0;
  for (const auto& t : tables) n += t->Size();
  return n;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Hands the dropped value-log bytes to the discard statistics. Only after
// the install: a compaction that fails keeps those entries, so their bytes
// are not garbage yet.
void reportDiscard(LevelsController* lc, const DiscardMap& discard) {
  if (!discard.empty() && lc->deps().updateDiscardStats) {
    if (Status s = lc->deps().updateDiscardStats(discard); !s.ok()) {
      // The counts only guide value-log GC; losing them loses no data.
      lc->deps().opt.Warningf("While updating discard stats: {}", s.ToString());
    }
  }
  std::string stats;
  for (const auto& [fid, n] : discard) stats += fmt::format("{}:{} ", fid, n);
  lc->deps().opt.Debugf("Discard stats: map[{}]", stats);
}

}  // namespace

void installCompactionExecutor(LevelsController* lc) {
  lc->setCompactionRunner(
      [lc](int id, int level, CompactDef* cd) { return executeCompactDef(lc, id, level, cd); });
}

void addSplits(CompactDef* cd) {
  cd->splits.clear();
  const int n = static_cast<int>(cd->bot.size());
  const int width = std::max(kMinSplitWidth, (n + kSplitsWanted - 1) / kSplitsWanted);
  KeyRange skr = cd->thisRange;
  skr.extend(cd->nextRange);
  for (int i = 0; i < n; ++i) {
    if (i == n - 1) {
      skr.right.clear();
      cd->splits.push_back(skr);
      return;
    }
    if (i % width == width - 1) {
      // The last possible key of the table's biggest user key: every
      // version of it stays in this split.
      skr.right = y::KeyWithTs(y::ParseKey(cd->bot[i]->Biggest()), 0);
      cd->splits.push_back(skr);
      skr.left = skr.right;
    }
  }
}

std::vector<vallowpb4::ManifestChange> buildChangeSet(const CompactDef& cd,
                                                      const std::vector<TablePtr>& newTables) {
  std::vector<vallowpb4::ManifestChange> changes;
  for (const auto& t : newTables) {
    changes.push_back(
        newCreateChange(t->ID(), cd.nextLevel->level(), t->KeyID(), t->CompressionType()));
  }
  for (const auto& t : cd.top) {
    if (!t->IsInmemory()) changes.push_back(newDeleteChange(t->ID()));
  }
  for (const auto& t : cd.bot) changes.push_back(newDeleteChange(t->ID()));
  return changes;
}

std::vector<std::string> tablesToString(const std::vector<TablePtr>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(fmt::format("{:05d}", t->ID()));
  out.push_back(".");
  return out;
}

bool canMoveDown(const LevelsController& lc, const CompactDef& cd) {
  const int from = cd.thisLevel->level();
  const int to = cd.nextLevel->level();
  // Level-0 tables are whole memtables, far above a lower level's table
  // size; the last level is where deletion markers and old versions are
  // finally dropped, which only a rewrite does.
  return from >= 1 && to == from + 1 && to < lc.numLevels() - 1 && cd.top.size() == 1 &&
         cd.bot.empty() && cd.dropPrefixes.empty();
}

std::vector<vallowpb4::ManifestChange> buildMoveChangeSet(const CompactDef& cd) {
  const TablePtr& t = cd.top[0];
  // The DELETE goes first: the manifest holds each id at one level only.
  return {newDeleteChange(t->ID()),
          newCreateChange(t->ID(), cd.nextLevel->level(), t->KeyID(), t->CompressionType())};
}

namespace {

// Moves the single upper table of `cd` to the lower level as it is: nothing
// in the lower level overlaps it, so a merge would copy it unchanged apart
// from the old versions and markers it could drop, which a later compaction
// drops as well. Recorded in the manifest first, as a rewrite is.
Status moveTableDown(LevelsController* lc, int id, CompactDef* cd) {
  const Options& opt = lc->deps().opt;
  const TablePtr& t = cd->top[0];
  ManifestFile* mf = lc->deps().manifest;
  if (mf == nullptr && !opt.InMemory) {
    return Status::FailedPrecondition("no manifest to record a compaction in");
  }
  if (mf != nullptr && !t->IsInmemory())
    VALLOW_RETURN_IF_ERROR(mf->addChanges(buildMoveChangeSet(*cd)));
  // The lower level takes its reference before the upper one drops its own,
  // so the table (and its file) never goes in between.
  VALLOW_RETURN_IF_ERROR(cd->nextLevel->replaceTables({}, cd->top));
  VALLOW_RETURN_IF_ERROR(cd->thisLevel->deleteTables(cd->top));
  opt.Debugf("[{}] LOG Compact {}->{}: table {} moved", id, cd->thisLevel->level(),
             cd->nextLevel->level(), t->ID());
  return Status();
}

}  // namespace

Status executeCompactDef(LevelsController* lc, int id, int level, CompactDef* cd) {
  const Options& opt = lc->deps().opt;
  const auto start = Clock::now();
  if (canMoveDown(*lc, *cd)) return moveTableDown(lc, id, cd);
  // Planning hands over a definition without splits.
  y::AssertTrue(cd->splits.empty());
  if (cd->thisLevel != cd->nextLevel) addSplits(cd);
  if (cd->splits.empty()) cd->splits.push_back(KeyRange());

  VALLOW_ASSIGN_OR_RETURN(Built built, compactBuildTables(lc, level, cd));
  const std::vector<TablePtr>& newTables = built.tables;
  // Ours: released on every way out. The levels take their own below.
  struct Release {
    const std::vector<TablePtr>* tables;
    Status* result;
    ~Release() {
      Status s = releaseTables(*tables);
      if (result->ok() && !s.ok()) *result = s;
    }
  };
  Status result;
  {
    Release release{&newTables, &result};
    result = [&]() -> Status {
      // Recorded before installed: after a crash the manifest names either
      // the inputs or the outputs, never a mix that loses keys.
      ManifestFile* mf = lc->deps().manifest;
      if (mf == nullptr && !opt.InMemory) {
        return Status::FailedPrecondition("no manifest to record a compaction in");
      }
      if (mf != nullptr) VALLOW_RETURN_IF_ERROR(mf->addChanges(buildChangeSet(*cd, newTables)));
      int64_t newSize = 0, oldSize = 0;
      if (opt.MetricsEnabled) {
        newSize = sumSizes(newTables);
        oldSize = sumSizes(cd->top) + sumSizes(cd->bot);
        y::NumBytesCompactionWrittenAdd(true, cd->nextLevel->strLevel(), newSize);
      }
      VALLOW_RETURN_IF_ERROR(cd->nextLevel->replaceTables(cd->bot, newTables));
      VALLOW_RETURN_IF_ERROR(cd->thisLevel->deleteTables(cd->top));
      reportDiscard(lc, built.discard);

      const auto took = Clock::now() - start;
      if (took > kSlowCompaction) {
        opt.Infof(
            "[{}]{} LOG Compact {}->{} ({}, {} -> {} tables with {} splits). [{}] -> [{}], took "
            "{}\n, deleted {} bytes",
            id, " [E]", cd->thisLevel->level(), cd->nextLevel->level(), cd->top.size(),
            cd->bot.size(), newTables.size(), cd->splits.size(),
            joined(tablesToString(cd->top)) + " " + joined(tablesToString(cd->bot)),
            joined(tablesToString(newTables)), y::FixedDuration(roundToMs(took)),
            oldSize - newSize);
      }
      if (cd->thisLevel->level() != 0 &&
          static_cast<int>(newTables.size()) > 2 * opt.LevelSizeMultiplier) {
        opt.Infof("This Range (numTables: {})\nLeft:\n{}\nRight:\n{}\n", cd->top.size(),
                  hexDump(cd->thisRange.left), hexDump(cd->thisRange.right));
        opt.Infof("Next Range (numTables: {})\nLeft:\n{}\nRight:\n{}\n", cd->bot.size(),
                  hexDump(cd->nextRange.left), hexDump(cd->nextRange.right));
      }
      return Status();
    }();
  }
  return result;
}

namespace {

// Runs `p`, a closing database's level-0 compaction. Nothing to compact is
// no error; another error is logged as a warning that begins with `what`.
Status runCloseCompaction(LevelsController* lc, const CompactionPriority& p, std::string_view what,
                          std::string_view done) {
  Status s = lc->doCompact(kCloseCompactorId, p);
  if (s.Is(errFillTables)) return Status();
  if (!s.ok()) {
    lc->deps().opt.Warningf("{}: {}", what, s.ToString());
    return s;
  }
  lc->deps().opt.Debugf("{}", done);
  return Status();
}

}  // namespace

Status compactL0OnClose(LevelsController* lc) {
  CompactionPriority p;
  p.level = 0;
  p.score = 1.73;
  p.adjusted = 1.73;
  return runCloseCompaction(lc, p, "While forcing compaction on level 0",
                            "Force compaction on level 0 done");
}

Status compactL0IfDue(LevelsController* lc) {
  std::vector<CompactionPriority> prios = lc->pickCompactLevels(nullptr);
  auto l0 = std::find_if(prios.begin(), prios.end(),
                         [](const CompactionPriority& p) { return p.level == 0; });
  // Listed means at or over the trigger; below 1 after the base level's
  // priority, the level-0 planning declines it (fillTablesL0ToLbase).
  if (l0 == prios.end() || l0->adjusted < 1) return Status();
  return runCloseCompaction(lc, *l0, "While compacting level 0 on close",
                            "Level 0 compacted on close");
}

std::pair<uint64_t, uint64_t> estimateSize(LevelsController* lc, std::string_view prefix) {
  uint64_t onDisk = 0, uncompressed = 0;
  for (const TableInfo& ti : lc->getTableInfo()) {
    if (hasPrefix(ti.Left, prefix) && hasPrefix(ti.Right, prefix)) {
      onDisk += ti.OnDiskSize;
      uncompressed += ti.UncompressedSize;
    }
  }
  return {onDisk, uncompressed};
}

}  // namespace vallow
