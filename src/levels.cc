/*
 * Builds the level tree from a manifest in a fixed order: option checks, empty levels and
 * compaction executor, directory clean-up, parallel table opening, validation, directory sync. An
 * in-memory tree stops after the executor is installed. From then on flushed tables enter through
 * addLevel0Table, while point reads walk down the level handlers and keep the highest version
 * visible to them. The reporting and checking methods borrow table references from one level, use
 * them, and give them back before they move to the next. Flushes, compactors and the level targets
 * meet in a few atomics: the largest flush size, the count of running compactors and the stall
 * total.
 */
#include "levels.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "compaction_exec.h"
#include "key_registry.h"
#include "manifest.h"
#include "table/table.h"
#include "y/bloom.h"
#include "y/error.h"
#include "y/key.h"
#include "y/metrics.h"
#include "y/throttle.h"
#include "y/y.h"
#include "z/file_system.h"
#include "z/histogram.h"

namespace vallow {

const Status ErrDBClosed = Status::Sentinel(Code::kFailedPrecondition, "DB Closed");

namespace {

using TablePtr = std::shared_ptr<table::Table>;
using Clock = std::chrono::steady_clock;

// Rounds to the nearest millisecond instead of truncating: 12.6 ms becomes 13 ms. The stall log in
// addLevel0Table compares the rounded value, so a stall of 1000.4 ms counts as exactly one second
// and is not logged.
std::chrono::milliseconds roundToMs(Clock::duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// Opening tables: at most this many at once.
constexpr int kOpenParallelism = 3;
constexpr auto kOpenProgressEvery = std::chrono::seconds(3);
// How often a stalled flush looks at level 0 again.
constexpr auto kStallPoll = std::chrono::milliseconds(10);

}  // namespace

// The parameter is moved from before cstatus_ is built, so everything after that reads deps_. This
// relies on deps_ being declared ahead of cstatus_ in the class.
LevelsController::LevelsController(LevelsDeps deps)
    : deps_(std::move(deps)), cstatus_(deps_.opt.MaxLevels) {
  // The index in levels_ is the level number. Code throughout uses levels_[i] for level i, so this
  // order must hold.
  for (int i = 0; i < deps_.opt.MaxLevels; ++i) {
    levels_.push_back(std::make_unique<LevelHandler>(i, deps_.opt.MetricsEnabled,
                                                     deps_.opt.NumLevelZeroTablesStall));
  }
}

LevelsController::~LevelsController() = default;

std::chrono::system_clock::time_point LevelsController::now() const {
  return deps_.now ? deps_.now() : std::chrono::system_clock::now();
}

uint64_t LevelsController::discardTs() const { return deps_.discardTs ? deps_.discardTs() : 0; }

// Names that ParseFileID does not accept are skipped, so revertToManifest, which works from this
// list, cannot remove other files that live in the directory.
Result<std::vector<uint64_t>> getIDMap(const std::string& dir, z::FileSystem* fs) {
  Result<std::vector<std::string>> names = z::FileSystem::Or(fs)->ListDir(dir);
  if (!names.ok()) return y::Wrapf(names.status(), "while reading directory {}", dir);
  std::vector<uint64_t> ids;
  for (const std::string& name : *names) {
    if (auto id = table::ParseFileID(name)) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every table the manifest names must have its file before anything is
// removed; then the table files it does not name go (not in a read-only
// database, which writes nothing).
static Status revertToManifest(const Options& opt, const Manifest& mf,
                               const std::vector<uint64_t>& idMap) {
  // The manifest is checked in full before the removal loop starts, so an open that fails on a
  // lost table or a bad level leaves the directory as it was.
  std::set<uint64_t> onDisk(idMap.begin(), idMap.end());
  for (const auto& [id, tm] : mf.Tables) {
    if (!onDisk.count(id)) {
      return Status::NotFound(fmt::format("file does not exist for table {}", id));
    }
    // openTables uses the level as an index into a vector with MaxLevels entries. With MaxLevels
    // 7, levels 0 to 6 pass and 7 is refused here instead of writing past the end.
    if (tm.Level >= opt.MaxLevels) {
      return Status::Corruption(fmt::format(
          "table {} is at level {}, but the database has {} levels", id, tm.Level, opt.MaxLevels));
    }
  }
  for (uint64_t id : idMap) {
    if (mf.Tables.count(id)) continue;
    opt.Debugf("Table file {} not referenced in MANIFEST\n", id);
    // The debug line above is still written in a read-only open; only the removal is skipped.
    if (opt.ReadOnly) continue;
    std::string fname = table::NewFilename(id, opt.Dir);
    if (Status s = z::FileSystem::Or(opt.FS)->Remove(fname); !s.ok()) {
      return y::Wrapf(s, "While removing table {}", id);
    }
  }
  return Status();
}

Status LevelsController::openTables(const Manifest& mf) {
  const Options& opt = deps_.opt;
  const auto start = Clock::now();
  auto lastLog = start;
  const size_t total = mf.Tables.size();

  Mutex mu;  // guards `opened` and `count`
  // Workers append as they finish, so the order within a level is arbitrary and not by key or id.
  // initTables is given the lists in that order.
  std::vector<std::vector<TablePtr>> opened(numLevels());
  size_t count = 0;
  uint64_t maxID = 0;

  y::Throttle throttle(kOpenParallelism);
  z::Closer workers(0);
  Status err;
  for (const auto& [id, tm] : mf.Tables) {
    // Only this loop's thread touches maxID, so it needs no lock, unlike opened and count.
    maxID = std::max(maxID, id);
    if (Clock::now() - lastLog >= kOpenProgressEvery) {
      lastLog = Clock::now();
      size_t n;
      {
        MutexLock l(&mu);
        n = count;
      }
      opt.Infof("{} tables out of {} opened in {}\n", n, total,
                y::FixedDuration(roundToMs(Clock::now() - start)));
    }
    err = throttle.Do();
    if (!err.ok()) break;
    // Counted before the task starts; otherwise Wait could see zero running tasks while one is
    // still to begin.
    workers.AddRunning(1);
    // The id and manifest entry are copied because the loop moves on while the task runs. The rest
    // is captured by reference, so this function must not return before workers.Wait().
    workers.Spawn([&, id = id, tm = tm] {
      // The inner lambda gathers the early returns into one status, so a failed open still reaches
      // throttle.Done and workers.Done. Skipping either would leave the waits below hanging.
      Status s = [&]() -> Status {
        const std::string fname = table::NewFilename(id, opt.Dir);
        table::Options topt = deps_.tableOpts;
        topt.ReadOnly = opt.ReadOnly;
        topt.FS = opt.FS;
        // Compression and key are properties of the single table as the manifest recorded them, so
        // they replace whatever the shared table options hold. Key id 0 means the table has no
        // data key.
        topt.Compression = tm.Compression;
        topt.DataKey = nullptr;
        if (tm.KeyID != 0) {
          if (deps_.registry == nullptr) {
            return y::Wrapf(Status::FailedPrecondition("no key registry"),
                            "Error while reading datakey");
          }
          auto dk = deps_.registry->DataKey(tm.KeyID);
          if (!dk.ok()) return y::Wrapf(dk.status(), "Error while reading datakey");
          topt.DataKey = *dk;
        }
        auto t = table::Table::Open(fname, topt);
        if (!t.ok()) return y::Wrapf(t.status(), "Opening table: \"{}\"", fname);
        // The lock is taken only once the table is open, so the slow file work of different
        // workers runs in parallel.
        MutexLock l(&mu);
        opened[tm.Level].push_back(std::move(*t));
        ++count;
        return Status();
      }();
      throttle.Done(s);
      workers.Done();
    });
  }
  Status fin = throttle.Finish();
  // An error that stopped the loop takes precedence over the one Finish reports.
  if (err.ok()) err = fin;
  // A task still calls workers.Done() after throttle.Done(), so Finish alone does not prove that
  // it has ended. After this wait no task is left, and opened and count are read without the
  // mutex.
  workers.Wait();

  if (!err.ok()) {
    // Closing keeps the files: a table that failed to open is reported, not
    // thrown away with the ones that opened.
    for (auto& level : opened) {
      for (auto& t : level) (void)t->Close();
    }
    return err;
  }
  opt.Infof("All {} tables opened in {}\n", count,
            y::FixedDuration(roundToMs(Clock::now() - start)));
  // Starts past the highest id in the manifest: ids 3 and 9 give 10, and an empty manifest gives
  // 1. Leftover files with higher ids do not collide in a writable open, because revertToManifest
  // has already removed them.
  nextFileID_.store(maxID + 1, std::memory_order_relaxed);
  // The level-0 tables left from before stand for the flushes of this
  // run until one happens: a reopened tree keeps the level targets it was
  // shaped by, instead of the option's smaller ones pushing its base level
  // down into the last.
  for (const auto& t : opened[0]) noteFlushedTable(t->Size());
  // With none left (a clean close compacted level 0 away, or a bulk load
  // wrote only lower levels), the tables still were shaped by flushes of
  // about a memtable each: without a guess the base level's target would
  // drop to the option's and the whole base level would be pushed into the
  // next one before anything new is written.
  bool anyTable = false;
  for (const auto& level : opened) anyTable = anyTable || !level.empty();
  if (opened[0].empty() && anyTable) flushGuess_ = opt.MemTableSize;
  // This moves the lists out of opened, so the flush size and the guess above have to be worked
  // out first.
  for (int i = 0; i < numLevels(); ++i) levels_[i]->initTables(std::move(opened[i]));
  return Status();
}

// Lock-free maximum. A failed exchange reloads seen, and the loop then compares again: with 40
// stored and 64 offered, a concurrent store of 70 ends the loop and 70 stays.
void LevelsController::noteFlushedTable(int64_t bytes) {
  int64_t seen = flushBytes_.load(std::memory_order_relaxed);
  while (bytes > seen &&
         !flushBytes_.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

Result<std::unique_ptr<LevelsController>> newLevelsController(LevelsDeps deps, const Manifest& mf) {
  // Flushes stall at the second limit, so the first has to be lower for level 0 to reach its
  // compaction count before writers are held up.
  if (deps.opt.NumLevelZeroTables >= deps.opt.NumLevelZeroTablesStall) {
    return Status::InvalidArgument(
        fmt::format("NumLevelZeroTables ({}) must be below NumLevelZeroTablesStall ({})",
                    deps.opt.NumLevelZeroTables, deps.opt.NumLevelZeroTablesStall));
  }
  if (deps.opt.MaxLevels < 2) {
    return Status::InvalidArgument(
        fmt::format("MaxLevels ({}) must be at least 2", deps.opt.MaxLevels));
  }
  // The constructor is private and this function is a friend, so make_unique cannot be used. From
  // here on deps is moved from and the options are read through lc.
  std::unique_ptr<LevelsController> lc(new LevelsController(std::move(deps)));
  // Installed before the in-memory return, so that an in-memory tree can compact too.
  installCompactionExecutor(lc.get());
  const Options& opt = lc->deps_.opt;
  if (opt.InMemory) return lc;

  VALLOW_ASSIGN_OR_RETURN(std::vector<uint64_t> idMap, getIDMap(opt.Dir, opt.FS));
  VALLOW_RETURN_IF_ERROR(revertToManifest(opt, mf, idMap));
  VALLOW_RETURN_IF_ERROR(lc->openTables(mf));
  // Runs once the tables are installed, since the check works on the levels' own lists. On failure
  // the levels are closed, which keeps the files.
  if (Status s = lc->validate(); !s.ok()) {
    (void)lc->close();
    return y::Wrap(s, "Level validation");
  }
  if (!opt.ReadOnly) {
    // Makes the removals done by revertToManifest durable. A read-only open removed nothing and
    // skips it.
    if (Status s = z::FileSystem::Or(opt.FS)->SyncDir(opt.Dir); !s.ok()) {
      (void)lc->close();
      return s;
    }
  }
  return lc;
}

Status LevelsController::addLevel0Table(TablePtr t) {
  if (!t->IsInmemory()) {
    // Durable first: the manifest names the table before any reader can
    // find it.
    if (deps_.manifest == nullptr) {
      return Status::FailedPrecondition("no manifest to record a level-0 table in");
    }
    VALLOW_RETURN_IF_ERROR(deps_.manifest->addChanges(
        {newCreateChange(t->ID(), 0, t->KeyID(), t->CompressionType())}));
  }
  noteFlushedTable(t->Size());
  LevelHandler* l0 = levels_[0].get();
  // The add is tried again after each wait, because another flush may have taken the freed place.
  // If the last compactor ends during the wait, the inner loop stops as well, and the next failed
  // try takes the branch that adds without waiting.
  while (!l0->tryAddLevel0Table(t)) {
    // Level 0 is full: only its compaction makes room. The flush (and with
    // it the write path) waits here, but only while a compactor runs: with
    // none (none configured, or all stopped) the wait would never end.
    if (compactorsRunning_.load(std::memory_order_acquire) == 0) {
      // The exchange returns the old value, so only the first flush to get here logs the warning,
      // even when several arrive together.
      if (!warnedNoCompactor_.exchange(true, std::memory_order_relaxed)) {
        deps_.opt.Warningf(
            "Level 0 holds {} tables and no compactor runs: adding tables without waiting",
            l0->numTables());
      }
      l0->addTable(t);
      return Status();
    }
    const auto start = Clock::now();
    while (l0->numTables() >= deps_.opt.NumLevelZeroTablesStall &&
           compactorsRunning_.load(std::memory_order_acquire) > 0) {
      std::this_thread::sleep_for(kStallPoll);
    }
    const auto stalled = roundToMs(Clock::now() - start);
    if (stalled > std::chrono::seconds(1)) {
      deps_.opt.Infof("L0 was stalled for {}\n", y::FixedDuration(stalled));
    }
    // The counter holds nanoseconds despite its name: a stall of 12.4 ms is rounded to 12 ms and
    // adds 12,000,000.
    l0stallsMs_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(stalled).count(),
                          std::memory_order_relaxed);
  }
  return Status();
}

Result<y::ValueStruct> LevelsController::get(std::string_view key, const y::ValueStruct& maxVs,
                                             int startLevel, std::string* buf) {
  if (deps_.isClosed && deps_.isClosed()) return ErrDBClosed;
  // The timestamp in the lookup key is the read timestamp, the upper bound for the versions the
  // levels may return.
  const uint64_t version = y::ParseTs(key);
  const bool metrics = deps_.opt.MetricsEnabled;
  // What the memtables found, if anything; a level's version must beat it.
  bool have = maxVs.Version != 0 || maxVs.Meta != 0 || !maxVs.Value.empty();
  uint64_t bestVersion = maxVs.Version;
  FoundValue best;
  bool fromLevels = false;
  // Every level's bloom filters take the same hash of the user key.
  const uint32_t hash = y::Hash(y::ParseKey(key));
  // A negative startLevel is treated as 0. The walk does not stop at the first hit, since a deeper
  // level may hold a higher version: reading at 10, a 5 from level 0 gives way to a 7 from level
  // 1.
  for (int l = std::max(startLevel, 0); l < numLevels(); ++l) {
    auto r = levels_[l]->get(key, hash);
    if (!r.ok()) return y::Wrapf(r.status(), "get key: {:?}", key);
    FoundValue& vs = *r;
    // An entry counts even with an empty value and no meta bits: it still
    // hides the older versions below it.
    if (!vs.found) continue;
    y::NumBytesReadsLSMAdd(metrics, static_cast<int64_t>(vs.encoded.size()));
    if (vs.version == version) {
      // Nothing newer is visible at this read timestamp.
      best = std::move(vs);
      fromLevels = true;
      break;
    }
    // The comparison is strict, so on equal versions the memtable's entry or the upper level's
    // stays. When the memtables found nothing, the first hit is taken whatever its version.
    if (!have || vs.version > bestVersion) {
      have = true;
      bestVersion = vs.version;
      best = std::move(vs);
      fromLevels = true;
    }
  }
  // No level had anything newer, so the caller's value goes back unchanged and buf is left alone.
  if (!fromLevels) return maxVs;
  // Must come before Decode: the decoded value is a view of the bytes, and best is destroyed on
  // return while buf belongs to the caller. The previous contents of buf are lost, which is why
  // maxVs must not view it.
  buf->swap(best.encoded);
  y::ValueStruct out;
  out.Decode(*buf);
  out.Version = best.version;
  if (!out.Value.empty()) y::NumGetsWithResultsAdd(metrics, 1);
  return out;
}

void LevelsController::appendIterators(std::vector<std::unique_ptr<y::Iterator>>* iters,
                                       table::IterOptions opt, const TableFilter& pick) {
  for (auto& l : levels_) l->appendIterators(iters, opt, pick);
}

void LevelsController::appendIterators(std::vector<std::unique_ptr<y::Iterator>>* iters,
                                       table::IterOptions opt, const TablesPicker& pick) {
  for (auto& l : levels_) l->appendIterators(iters, opt, pick);
}

std::vector<TableInfo> LevelsController::getTableInfo() {
  std::vector<TableInfo> out;
  for (auto& l : levels_) {
    // The references keep these tables usable if a compaction replaces them meanwhile. Levels are
    // visited one after another, so the result is not a snapshot of the whole tree at one moment.
    std::vector<TablePtr> tables = l->refTables();
    for (const auto& t : tables) {
      TableInfo info;
      info.ID = t->ID();
      info.Level = l->level();
      info.Left = t->Smallest();
      info.Right = t->Biggest();
      info.KeyCount = t->KeyCount();
      info.OnDiskSize = t->OnDiskSize();
      auto stale = t->StaleDataSize();
      if (!stale.ok()) {
        deps_.opt.Warningf("Stale data size of table {}: {}", t->ID(), stale.status().ToString());
      }
      // A table whose stale size cannot be read is still listed, with 0 and the warning above.
      info.StaleDataSize = stale.ok() ? *stale : 0;
      info.UncompressedSize = t->UncompressedSize();
      info.MaxVersion = t->MaxVersion();
      info.IndexSz = static_cast<int>(t->IndexSize());
      info.BloomFilterSize = t->BloomFilterSize();
      out.push_back(std::move(info));
    }
    (void)releaseTables(tables);
  }
  std::sort(out.begin(), out.end(), [](const TableInfo& a, const TableInfo& b) {
    if (a.Level != b.Level) return a.Level < b.Level;
    return a.ID < b.ID;
  });
  return out;
}

std::vector<LevelInfo> LevelsController::getLevelInfo() {
  const Targets t = levelTargets();
  std::vector<CompactionPriority> prios = pickCompactLevels(nullptr);
  std::vector<LevelInfo> out(numLevels());
  for (int i = 0; i < numLevels(); ++i) {
    LevelHandler* l = levels_[i].get();
    LevelInfo& info = out[i];
    info.Level = i;
    info.NumTables = l->numTables();
    info.Size = l->getTotalSize();
    info.StaleDatSize = l->getTotalStaleSize();
    info.TargetSize = t.targetSz[i];
    info.TargetFileSize = t.fileSz[i];
    info.IsBaseLevel = t.baseLevel == i;
  }
  // Scores are matched by level number, not by position in prios. A level without a priority keeps
  // its default score of 0.
  for (const auto& p : prios) {
    out[p.level].Score = p.score;
    out[p.level].Adjusted = p.adjusted;
  }
  return out;
}

std::string LevelsController::LevelsToString() {
  std::string out = "\n";
  for (const LevelInfo& li : getLevelInfo()) {
    out += fmt::format(
        "Level {} [{}]: NumTables: {:02d}. Size: {} of {}. "
        "Score: {:.2f}->{:.2f} StaleData: {} "
        "Target FileSize: {}\n",
        li.Level, li.IsBaseLevel ? "B" : " ", li.NumTables, z::IBytes(li.Size),
        z::IBytes(li.TargetSize), li.Score, li.Adjusted, z::IBytes(li.StaleDatSize),
        z::IBytes(li.TargetFileSize));
  }
  out += "Level Done\n";
  return out;
}

Result<std::vector<std::string>> LevelsController::keySplits(int numPerTable,
                                                             std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& l : levels_) {
    std::vector<TablePtr> tables = l->refTables();
    Status err;
    for (const auto& t : tables) {
      auto s = t->KeySplits(numPerTable, prefix);
      if (!s.ok()) {
        err = s.status();
        break;
      }
      out.insert(out.end(), std::make_move_iterator(s->begin()), std::make_move_iterator(s->end()));
    }
    // Released before either error is returned, so a failed table does not leave references
    // behind. The split error wins over a release error.
    Status rs = releaseTables(tables);
    if (!err.ok()) return err;
    if (!rs.ok()) return rs;
  }
  std::sort(out.begin(), out.end());
  return out;
}

Status LevelsController::verifyChecksum() {
  for (auto& l : levels_) {
    std::vector<TablePtr> tables = l->refTables();
    Status err;
    for (const auto& t : tables) {
      err = t->VerifyChecksum();
      if (!err.ok()) break;
    }
    // Runs over the whole list even when the check stopped early, since a reference was taken on
    // each table. A failed release is only logged and does not hide the checksum result.
    for (const auto& t : tables) {
      if (Status s = t->DecrRef(); !s.ok()) {
        deps_.opt.Errorf(
            "unable to decrease reference of table: {} while "
            "verifying checksum with error: {}",
            t->Filename(), s.ToString());
      }
    }
    if (!err.ok()) return err;
  }
  return Status();
}

Status LevelsController::validate() {
  for (auto& l : levels_) {
    if (Status s = l->validate(); !s.ok()) return y::Wrap(s, "Levels Controller");
  }
  return Status();
}

Status LevelsController::close() {
  Status first;
  // A failing level does not stop the loop: the remaining levels are closed too, and the first
  // error is the one returned.
  for (auto& l : levels_) {
    Status s = l->close();
    if (first.ok() && !s.ok()) first = s;
  }
  return y::Wrap(first, "levelsController.Close");
}

}  // namespace vallow
