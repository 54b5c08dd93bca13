// Crash safety of the whole engine: a writer process killed with SIGKILL
// at random moments, and power losses cut at every sync point of a short
// workload on the fault-injecting file system. After every crash the
// database reopens, every acknowledged transaction is there in full, no
// transaction is partly visible, and no table, memtable log or value-log
// file is left that nothing refers to.
//
// Workload: transaction n writes kKeysPerTxn keys "t<n>-<j>" (half of the
// values inline, half above the value threshold, in the value log) and
// overwrites the hot key of its writer thread with its own id, so that the
// checker can tell a partial transaction (some of its keys but not all) and
// a lost or resurrected overwrite (the hot key must name the newest whole
// transaction of its thread).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "compaction_exec.h"
#include "db.h"
#include "iterator.h"
#include "levels.h"
#include "txn.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

constexpr int kKeysPerTxn = 4;
constexpr int kThreads = 2;

// How many kill cycles to run: VALLOW_CRASH_CYCLES when set (the sanitizer
// runs of CI lower it, a long run raises it), else `dflt`.
int Cycles(int dflt) {
  const char* env = std::getenv("VALLOW_CRASH_CYCLES");
  if (env == nullptr || *env == '\0') return dflt;
  return std::max(1, std::atoi(env));
}

std::string TxnKey(uint64_t n, int j) { return "t" + std::to_string(n) + "-" + std::to_string(j); }
std::string TxnValue(uint64_t n, int j) {
  std::string v = std::to_string(n) + "/" + std::to_string(j);
  if (j % 2 == 1) v.append(100, 'b');  // above the threshold of 64 bytes
  return v;
}
std::string HotKey(int w) { return "hot" + std::to_string(w); }
std::string HotValue(uint64_t n) { return std::to_string(n) + std::string(150, 'h'); }
int ThreadOf(uint64_t n) { return static_cast<int>(n % kThreads); }

// Calls the value-log garbage collector and the whole-database checksum
// check where the database has them; `D` is DB, a template parameter only
// so that the calls compile away while the database lacks them.
template <typename D>
int MaybeRunValueLogGC(D* db) {
  if constexpr (requires(D * d) { d->RunValueLogGC(0.5); }) {
    // Collects while there is something to collect, a few files at most;
    // returns how many were rewritten. "Nothing to collect" is no fault.
    int rewritten = 0;
    while (rewritten < 3 && db->RunValueLogGC(0.01).ok()) rewritten++;
    return rewritten;
  } else {
    return 0;
  }
}
template <typename D>
Status MaybeVerifyChecksum(D* db) {
  if constexpr (requires(D * d) { d->VerifyChecksum(); }) {
    return db->VerifyChecksum();
  } else {
    return Status();
  }
}

Options CrashOptions(const std::string& dir) {
  return DefaultOptions(dir)
      .WithMemTableSize(32 << 10)
      .WithNumMemtables(2)
      .WithValueThreshold(64)
      .WithValueLogFileSize(1 << 20)
      .WithValueLogMaxEntries(300)
      .WithBaseTableSize(32 << 10)
      .WithBaseLevelSize(128 << 10)
      .WithNumLevelZeroTables(2)
      .WithNumLevelZeroTablesStall(200)
      .WithBlockCacheSize(1 << 20)
      .WithLogger(nullptr);
}

// What the checker knows: transactions that must be whole (acknowledged, or
// seen whole once), and per writer thread the newest of them.
struct Model {
  std::set<uint64_t> whole;
  uint64_t newest[kThreads] = {};
};

// Appends to *fails what is wrong with transaction n in `db`; sets *isWhole.
void CheckTxn(DB* db, uint64_t n, bool mustBeWhole, bool* isWhole,
              std::vector<std::string>* fails) {
  auto txn = db->NewTransaction(false);
  int present = 0;
  for (int j = 0; j < kKeysPerTxn; j++) {
    auto item = txn->Get(TxnKey(n, j));
    if (!item.ok()) {
      if (!item.status().Is(ErrKeyNotFound))
        fails->push_back("read of " + TxnKey(n, j) + ": " + item.status().ToString());
      continue;
    }
    present++;
    auto v = item->ValueCopy();
    if (!v.ok() || *v != TxnValue(n, j))
      fails->push_back("wrong value of " + TxnKey(n, j) +
                       (v.ok() ? ": " + v->substr(0, 20) : ": " + v.status().ToString()));
  }
  *isWhole = present == kKeysPerTxn;
  if (present != 0 && present != kKeysPerTxn)
    fails->push_back("transaction " + std::to_string(n) + " partly visible: " +
                     std::to_string(present) + " of " + std::to_string(kKeysPerTxn) + " keys");
  if (mustBeWhole && present == 0)
    fails->push_back("acknowledged transaction " + std::to_string(n) + " lost");
}

// No table, memtable log or value-log file that nothing refers to: every
// ".sst" is a table of the levels, every ".vlog" a file of the value log,
// and there are no more ".mem" files than memtables. A flush or compaction
// running meanwhile writes a table before it is installed, so the flushes
// are awaited first and a stray must still be there on later looks.
std::vector<std::string> StrayFiles(DB* db, const std::string& dir) {
  db->waitForFlushForTest();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::set<uint64_t> tables;
  for (const TableInfo& t : db->lc()->getTableInfo()) tables.insert(t.ID);
  std::set<uint32_t> vlogs;
  for (uint32_t f : db->vlog()->sortedFids()) vlogs.insert(f);
  auto mts = db->getMemTables();
  const size_t numMem = mts.size();
  for (MemTable* mt : mts) mt->DecrRef();
  std::vector<std::string> out;
  size_t memFiles = 0;
  for (const std::string& name : names) {
    const fs::path path(name);
    const std::string ext = path.extension().string();
    const std::string stem = path.stem().string();
    if (ext == ".sst" && !tables.count(std::stoull(stem))) {
      out.push_back("stray table " + name);
    } else if (ext == ".vlog" && !vlogs.count(static_cast<uint32_t>(std::stoul(stem)))) {
      out.push_back("stray value-log file " + name);
    } else if (ext == ".mem") {
      memFiles++;
    }
  }
  if (memFiles > numMem + 1)  // + 1: the active memtable's log, possibly empty
    out.push_back(std::to_string(memFiles) + " memtable logs for " + std::to_string(numMem) +
                  " memtables");
  return out;
}

// The compactors keep running while this looks, and one compaction may take
// longer than a look: a file counts as stray only when every look over about
// three seconds finds it so (a true stray stays forever).
void CheckNoStrayFiles(DB* db, const std::string& dir, std::vector<std::string>* fails) {
  std::vector<std::string> stray = StrayFiles(db, dir);
  for (int look = 0; look < 10 && !stray.empty(); look++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<std::string> again = StrayFiles(db, dir);
    std::vector<std::string> still;
    for (const std::string& f : stray)
      if (std::find(again.begin(), again.end(), f) != again.end()) still.push_back(f);
    stray = std::move(still);
  }
  fails->insert(fails->end(), stray.begin(), stray.end());
}

// Checks the transactions in [lo, hi) and those of `model` (all of them, or
// a sample of `sample` when positive), the hot keys and the files; adds the
// whole ones to the model.
std::vector<std::string> CheckState(DB* db, const std::string& dir, Model* model, uint64_t lo,
                                    uint64_t hi, const std::set<uint64_t>& acked, size_t sample,
                                    uint64_t seed) {
  std::vector<std::string> fails;
  std::vector<uint64_t> old(model->whole.begin(), model->whole.end());
  if (sample > 0 && old.size() > sample) {
    std::mt19937_64 rng(seed);
    std::shuffle(old.begin(), old.end(), rng);
    old.resize(sample);
  }
  for (uint64_t n : old) {
    if (n >= lo && n < hi) continue;
    bool whole;
    CheckTxn(db, n, true, &whole, &fails);
  }
  for (uint64_t n = lo; n < hi; n++) {
    bool whole;
    CheckTxn(db, n, acked.count(n) > 0 || model->whole.count(n) > 0, &whole, &fails);
    if (whole) {
      model->whole.insert(n);
      model->newest[ThreadOf(n)] = std::max(model->newest[ThreadOf(n)], n);
    }
  }
  auto txn = db->NewTransaction(false);
  for (int w = 0; w < kThreads; w++) {
    auto item = txn->Get(HotKey(w));
    const uint64_t want = model->newest[w];
    if (!item.ok()) {
      if (want != 0 || !item.status().Is(ErrKeyNotFound))
        fails.push_back(HotKey(w) + ": " + item.status().ToString() + ", want transaction " +
                        std::to_string(want));
      continue;
    }
    auto v = item->ValueCopy();
    if (!v.ok() || *v != HotValue(want))
      fails.push_back(HotKey(w) + " names " +
                      (v.ok() ? v->substr(0, v->find('h')) : v.status().ToString()) +
                      ", the newest whole transaction of its thread is " + std::to_string(want));
  }
  txn.reset();
  if (Status s = MaybeVerifyChecksum(db); !s.ok())
    fails.push_back("VerifyChecksum: " + s.ToString());
  CheckNoStrayFiles(db, dir, &fails);
  return fails;
}

// Commits transaction n: its keys and its thread's hot key.
Status CommitTxn(DB* db, uint64_t n) {
  auto txn = db->NewTransaction(true);
  for (int j = 0; j < kKeysPerTxn; j++) {
    if (Status s = txn->Set(TxnKey(n, j), TxnValue(n, j)); !s.ok()) return s;
  }
  if (Status s = txn->Set(HotKey(ThreadOf(n)), HotValue(n)); !s.ok()) return s;
  return txn->Commit();
}

void WriteLine(int fd, const std::string& line) {
  const std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

// The child of one kill cycle: opens the database (replaying the previous
// crash), checks it against the model it inherited, reports "fail ..."
// lines and "opened", then commits transactions base + kThreads*i + w from
// kThreads threads and reports each acknowledged one, until killed.
[[noreturn]] void RunWriterChild(int out, const Options& opt, Model model, uint64_t lo, uint64_t hi,
                                 std::set<uint64_t> acked, uint64_t base, uint64_t seed,
                                 int cycle) {
  auto opened = DB::Open(opt);
  if (!opened.ok()) {
    WriteLine(out, "fail open: " + opened.status().ToString());
    _exit(2);
  }
  DB* db = opened->get();
  const std::set<uint64_t> before = model.whole;
  for (const std::string& f : CheckState(db, opt.Dir, &model, lo, hi, acked, 2000, seed))
    WriteLine(out, "fail " + f);
  for (uint64_t n : model.whole)
    if (!before.count(n)) WriteLine(out, "whole " + std::to_string(n));
  WriteLine(out, "opened");
  // Every few cycles a compaction of level 0 and a value-log GC run while
  // the writers write, so that a kill may land in them too.
  std::thread side;
  if (cycle % 3 == 2) {
    side = std::thread([db, out] {
      Status c = compactL0OnClose(db->lc());
      WriteLine(out, std::string("compaction ") + (c.ok() ? "ok" : "failed"));
      for (int i = MaybeRunValueLogGC(db); i > 0; i--) WriteLine(out, "gc ok");
    });
  }
  std::vector<std::thread> ws;
  for (int w = 0; w < kThreads; w++) {
    ws.emplace_back([db, out, base, w] {
      for (uint64_t i = 0;; i++) {
        const uint64_t n = base + kThreads * i + w;
        Status s = CommitTxn(db, n);
        if (!s.ok()) {
          WriteLine(out, "fail commit " + std::to_string(n) + ": " + s.ToString());
          _exit(3);
        }
        WriteLine(out, "ack " + std::to_string(n));
      }
    });
  }
  for (;;) ::pause();
}

struct KillStats {
  int cycles = 0;
  uint64_t acked = 0;
  int compactions = 0;  // level-0 compactions that completed before a kill
  int gcs = 0;          // value-log GC runs that rewrote a file before a kill
};

// Runs `cycles` kill cycles on `dir` with `sync`; returns the totals.
void RunKillLoop(const std::string& dir, bool sync, int cycles, uint64_t seed0, KillStats* stats) {
  // The synced run stores its tables uncompressed: then each block reaches
  // the table's file as soon as it is finished, and kills land inside the
  // writes of flushes and compactions too, not only at their ends.
  const Options opt = CrashOptions(dir).WithSyncWrites(sync).WithCompression(
      sync ? options::CompressionNone : options::CompressionSnappy);
  Model model;
  uint64_t lo = 0, hi = 0;  // the range of the previous cycle
  std::set<uint64_t> acked;
  uint64_t base = kThreads;  // ids start at kThreads: 0 would be thread 0's "none"
  for (int cycle = 0; cycle < cycles; cycle++) {
    const uint64_t seed = seed0 + static_cast<uint64_t>(cycle);
    SCOPED_TRACE(testing::Message() << "cycle " << cycle << " seed " << seed << " sync " << sync);
    std::mt19937_64 rng(seed);
    const int delayMs = static_cast<int>(rng() % 150) + 5;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunWriterChild(fds[1], opt, model, lo, hi, acked, base, seed, cycle);
    }
    ::close(fds[1]);
    // Reads lines until "opened", then for delayMs more, then kills the
    // child and reads what it had written before it died.
    std::vector<std::string> fails;
    std::set<uint64_t> newAcks;
    std::string buf;
    bool isOpened = false, killed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (!killed && now >= deadline) {
        if (!isOpened) fails.push_back("child did not open within 120 s");
        ::kill(pid, SIGKILL);
        killed = true;
      }
      const int wait =
          killed
              ? -1
              : static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) +
                    1;
      pollfd p{fds[0], POLLIN, 0};
      const int r = ::poll(&p, 1, wait);
      if (r == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(fds[0], chunk, sizeof(chunk));
      if (got <= 0) break;  // the child is gone
      buf.append(chunk, static_cast<size_t>(got));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.rfind("ack ", 0) == 0) {
          newAcks.insert(std::stoull(line.substr(4)));
        } else if (line.rfind("whole ", 0) == 0) {
          const uint64_t n = std::stoull(line.substr(6));
          model.whole.insert(n);
          model.newest[ThreadOf(n)] = std::max(model.newest[ThreadOf(n)], n);
        } else if (line == "compaction ok") {
          stats->compactions++;
        } else if (line == "gc ok") {
          stats->gcs++;
        } else if (line == "opened") {
          isOpened = true;
          deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        } else if (line.rfind("fail ", 0) == 0) {
          fails.push_back(line.substr(5));
        }
      }
    }
    if (!killed) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    for (const std::string& f : fails) ADD_FAILURE() << f;
    if (!fails.empty()) return;
    stats->cycles++;
    stats->acked += newAcks.size();
    // The next child checks this cycle's range: every id a thread may have
    // taken, i.e. up to its newest acknowledged one plus one more.
    uint64_t maxI = 0;
    bool any = false;
    for (uint64_t n : newAcks) {
      maxI = std::max(maxI, (n - base) / kThreads);
      any = true;
    }
    lo = base;
    hi = base + kThreads * ((any ? maxI + 1 : 0) + 1);
    acked = std::move(newAcks);
    base = hi;
  }
  // A last open in this process, with a full check and a clean close.
  auto db = DB::Open(opt);
  ASSERT_TRUE(db.ok()) << db.status();
  for (const std::string& f : CheckState(db->get(), dir, &model, lo, hi, acked, 0, seed0))
    ADD_FAILURE() << "final check: " << f;
  ASSERT_TRUE((*db)->Close().ok());
}

// Kill -9 at random moments, with and without synced writes. The seed of
// each cycle is seed0 + cycle; a failing one is named in the failure.
TEST(CrashTest, KillLoopKeepsEveryAcknowledgedTransactionWhole) {
  const int cycles = Cycles(20);
  for (bool sync : {false, true}) {
    TempDir dir;
    KillStats stats;
    const uint64_t seed0 = sync ? 9100 : 4200;
    RunKillLoop(dir.path(), sync, cycles, seed0, &stats);
    std::cout << "kill loop: SyncWrites=" << sync << " cycles=" << stats.cycles
              << " acknowledged transactions=" << stats.acked
              << " compactions=" << stats.compactions << " gc rewrites=" << stats.gcs
              << " seed0=" << seed0 << "\n";
    if (HasFailure()) return;
  }
}

// A temporary directory in memory (/dev/shm) where there is one: the
// power-loss states are simulated by the fault-injecting file system, so
// the real syncs only cost time. Removed with its contents.
class MemDir {
 public:
  MemDir() {
    std::string tmpl = "/dev/shm/vallow-crash-XXXXXX";
    if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
    } else {
      fallback_ = std::make_unique<TempDir>();
      path_ = fallback_->path();
    }
  }
  ~MemDir() {
    if (fallback_ == nullptr) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  MemDir(const MemDir&) = delete;
  MemDir& operator=(const MemDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<TempDir> fallback_;
  std::string path_;
};

// The power-loss workload: synced commits 1..kPowerTxns, with a level-0
// compaction and a value-log GC after a third of them and again near the
// end, and the flushes the small memtables cause. Stops at the first failed
// commit (the power is gone). Returns the acknowledged transactions.
constexpr uint64_t kPowerTxns = 45;

// Waits until every immutable memtable is flushed, or the power is gone
// (`ffs` failed a call): then flushes fail for good, and nothing is waited
// for.
void WaitForFlushesWhilePowered(DB* db, z::FaultInjectionFileSystem* ffs) {
  while (db->numImmutableForTest() > 0 && ffs->InjectedFaults() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// What a run of the workload did: the value-log files GC rewrote, and the
// sync points (counted from the start) that the GC runs began after and
// ended with.
struct PowerRun {
  int gcRewrites = 0;
  int gcFrom = 0;
  int gcTo = 0;
};

std::set<uint64_t> RunPowerWorkload(const Options& opt, z::FaultInjectionFileSystem* ffs,
                                    PowerRun* run = nullptr) {
  std::set<uint64_t> acked;
  auto db = DB::Open(opt);
  if (!db.ok()) return acked;
  PowerRun r;
  r.gcFrom = -1;
  for (uint64_t n = 1; n <= kPowerTxns; n++) {
    if (!CommitTxn(db->get(), n).ok()) break;
    acked.insert(n);
    if (n == kPowerTxns / 3 || n == kPowerTxns - 5) {
      // The second compaction merges the tables flushed since into the
      // first one's: its deletions make the manifest rewrite itself. The
      // versions each compaction drops are the garbage GC then collects.
      WaitForFlushesWhilePowered(db->get(), ffs);
      (void)compactL0OnClose((*db)->lc());
      const int from = static_cast<int>(ffs->SyncPoints().size());
      const int gcs = MaybeRunValueLogGC(db->get());
      if (gcs > 0) {
        r.gcRewrites += gcs;
        if (r.gcFrom < 0) r.gcFrom = from;
        r.gcTo = static_cast<int>(ffs->SyncPoints().size());
      }
    }
  }
  (void)(*db)->Close();
  if (run != nullptr) *run = r;
  return acked;
}

// Cuts the power right after every sync point of the workload in turn:
// what was not synced is thrown away, and the reopened database (on the
// plain file system) holds every acknowledged synced commit whole, nothing
// partial, no stray file. The value-log files are small, so that the
// compaction's discarded versions make GC rewrite older files: every cut
// inside GC's run is tried, also in the messier states.
TEST(CrashTest, PowerLossAtEverySyncPointKeepsSyncedCommits) {
  auto options = [](const std::string& dir, z::FileSystem* fs) {
    Options o =
        CrashOptions(dir).WithSyncWrites(true).WithMemTableSize(8 << 10).WithValueLogMaxEntries(20);
    // Small blocks and tables, uncompressed (each block goes out as soon as
    // it is finished): every table is written in several pieces.
    o = o.WithBlockSize(128).WithBaseTableSize(2 << 10).WithCompression(options::CompressionNone);
    o.FS = fs;
    // The compaction's deletions make the manifest rewrite itself.
    o.manifestRewriteDeletions = 0;
    o.manifestRewriteRatio = 0;
    return o;
  };
  int points = 0, manifestRewrites = 0, tableWrites = 0, tableSyncs = 0;
  PowerRun ref;
  {
    MemDir dir;
    z::FaultInjectionFileSystem ffs(nullptr, true);
    const auto acked = RunPowerWorkload(options(dir.path(), &ffs), &ffs, &ref);
    ASSERT_EQ(acked.size(), kPowerTxns);
    points = static_cast<int>(ffs.SyncPoints().size());
    // The first rename makes the new database's empty manifest.
    manifestRewrites = ffs.Count(z::FileOp::kRename, "MANIFEST-REWRITE") - 1;
    tableWrites = ffs.Count(z::FileOp::kWrite, ".sst");
    tableSyncs = ffs.Count(z::FileOp::kSync, ".sst");
  }
  // Flushes and compactions write their tables as they build them, in
  // several writes before the one sync of each: the cuts land inside
  // builds, and the messier states keep parts of unsynced tables.
  ASSERT_GT(tableSyncs, 0);
  ASSERT_GT(tableWrites, 2 * tableSyncs) << "tables were written in one or two pieces each";
  ASSERT_GT(manifestRewrites, 0) << "the workload rewrote no manifest";
  ASSERT_GT(ref.gcRewrites, 0) << "the workload's GC rewrote no value-log file";
  ASSERT_GT(ref.gcTo, ref.gcFrom);
  ASSERT_GT(points, 0);
  // The sanitizer runs of CI (fewer cycles) try every fourth cut; the messy
  // states are tried at every third of those, at every cut in a long run.
  // Inside GC's run every cut is tried, with two messy states each (every
  // second cut, with one, in the sanitizer runs).
  const int stride = Cycles(20) < 20 ? 4 : 1;
  const int messyStride = Cycles(20) >= 100 ? 1 : 3;
  const int gcStride = Cycles(20) < 20 ? 2 : 1;
  const int gcVariants = Cycles(20) < 20 ? 2 : 3;
  int reopened = 0;
  for (int cut = 0; cut <= points; cut++) {
    const bool inGC = cut >= ref.gcFrom && cut <= ref.gcTo && (cut - ref.gcFrom) % gcStride == 0;
    if (!inGC && cut % stride != 0) continue;
    // Variant 0: everything unsynced is gone. The others: messier states
    // chosen by the seed (names kept or lost, some unsynced writes kept,
    // torn tails).
    for (int variant = 0; variant < (inGC ? gcVariants : 2); variant++) {
      if (variant == 1 && !inGC && (cut / stride) % messyStride != 0) continue;
      const uint64_t seed = static_cast<uint64_t>(cut) * 7919 + 17 + static_cast<uint64_t>(variant);
      MemDir dir;
      z::FaultInjectionFileSystem ffs(nullptr, true);
      ffs.CutAfterSyncPoints(cut);
      const auto acked = RunPowerWorkload(options(dir.path(), &ffs), &ffs);
      const auto sps = ffs.SyncPoints();
      const std::string at =
          cut == 0 ? std::string("before any sync")
                   : (cut <= static_cast<int>(sps.size()) ? sps[cut - 1].ToString() : "?");
      SCOPED_TRACE(testing::Message() << "cut after sync point " << cut << " (" << at
                                      << ") variant " << variant << " seed " << seed);
      ffs.SetFailAllWrites(false);
      ASSERT_TRUE(
          (variant == 0 ? ffs.DropUnsyncedData() : ffs.DropUnsyncedDataExploring(seed)).ok());
      // Every state reopens: a power loss damages only bytes that were never
      // synced, and recovery repairs those (a torn or lost log tail is cut, a
      // DISCARD file of a wrong length rebuilt), so no file is damaged
      // beyond what recovery may repair.
      auto db = DB::Open(options(dir.path(), nullptr));
      ASSERT_TRUE(db.ok()) << db.status();
      Model model;
      for (const std::string& f :
           CheckState(db->get(), dir.path(), &model, 1, kPowerTxns + 1, acked, 0, 1))
        ADD_FAILURE() << f;
      ASSERT_TRUE((*db)->Close().ok());
      reopened++;
      if (HasFailure()) return;
    }
  }
  std::cout << "power loss: " << points << " sync points (" << ref.gcRewrites
            << " value-log files rewritten by GC at sync points " << ref.gcFrom << " to "
            << ref.gcTo << ", " << manifestRewrites << " manifest rewrites), " << reopened
            << " states reopened\n";
}

// A power cut at every sync point of DropAll, and a kill -9 right after
// each of its file changes (a removal is durable at once then, whatever the
// directory's syncs), with value-log files, tables and memtables holding
// data and an iterator open across the drop (it keeps the dropped memtables
// alive in memory). Whatever is left, the reopened database never serves a
// dropped key's value from another file, never fails a read, shows a
// finished drop as finished, starts its value-log files above every id used
// before the drop (a pointer from before must never name a newer file), and
// holds no file that nothing refers to.
TEST(CrashTest, PowerLossOrKillDuringDropAllNeverReusesValueLogIds) {
  constexpr uint64_t kTxns = 10;
  auto options = [](const std::string& dir, z::FileSystem* fs) {
    Options o =
        CrashOptions(dir).WithSyncWrites(true).WithMemTableSize(8 << 10).WithValueLogMaxEntries(6);
    o.FS = fs;
    return o;
  };
  struct Run {
    Status drop;
    uint32_t maxFid = 0;  // the highest value-log id before the drop
    int points = 0;       // sync points of the drop
    int changes = 0;      // calls of the drop that changed the disk
  };
  // Fills the database, then drops everything, `cut` arming the crash
  // right before the drop.
  auto run = [&](const std::string& dir, z::FaultInjectionFileSystem* ffs,
                 const std::function<void(z::FaultInjectionFileSystem*)>& cut) -> Run {
    Run r;
    auto db = DB::Open(options(dir, ffs));
    if (!db.ok()) {
      r.drop = db.status();
      return r;
    }
    for (uint64_t n = 1; n <= kTxns; n++) {
      if (Status s = CommitTxn(db->get(), n); !s.ok()) {
        r.drop = s;
        return r;
      }
    }
    (*db)->waitForFlushForTest();
    const std::vector<uint32_t> fids = (*db)->vlog()->sortedFids();
    r.maxFid = fids.empty() ? 0 : fids.back();
    auto txn = (*db)->NewTransaction(false);
    std::unique_ptr<Iterator> it = txn->NewIterator(IteratorOptions{});
    it->Rewind();
    ffs->ResetCounts();
    cut(ffs);
    r.drop = (*db)->DropAll();
    r.points = static_cast<int>(ffs->SyncPoints().size());
    r.changes = ffs->MutatingCalls();
    // The crash (if armed, it has happened): nothing more reaches the disk.
    ffs->SetFailAllWrites(true);
    (void)it->Close();
    txn.reset();
    (void)(*db)->Close();
    return r;
  };

  Run ref;
  {
    MemDir dir;
    z::FaultInjectionFileSystem ffs(nullptr, true);
    ref = run(dir.path(), &ffs, [](z::FaultInjectionFileSystem*) {});
    ASSERT_TRUE(ref.drop.ok()) << ref.drop;
    ASSERT_GE(ref.maxFid, 3u) << "the workload made too few value-log files";
  }
  ASSERT_GT(ref.points, 0);
  ASSERT_GT(ref.changes, ref.points);
  struct Crash {
    bool kill;  // a kill -9 after `at` file changes; else a power cut after `at` sync points
    int at;
    int variant;  // power cut: 0 everything unsynced lost, else a messier state by seed
  };
  std::vector<Crash> crashes;
  // The sanitizer runs of CI (fewer cycles) try one messy state per cut.
  const int variants = Cycles(20) < 20 ? 2 : 4;
  for (int at = 0; at <= ref.points; at++)
    for (int variant = 0; variant < variants; variant++) crashes.push_back({false, at, variant});
  for (int at = 0; at <= ref.changes; at++) crashes.push_back({true, at, 0});
  int reopened = 0;
  for (const Crash& c : crashes) {
    const uint64_t seed = static_cast<uint64_t>(c.at) * 131 + static_cast<uint64_t>(c.variant);
    MemDir dir;
    z::FaultInjectionFileSystem ffs(nullptr, true);
    const Run r = run(dir.path(), &ffs, [&](z::FaultInjectionFileSystem* f) {
      if (c.kill) {
        f->CutAfterMutatingCalls(c.at);
      } else {
        f->CutAfterSyncPoints(c.at);
      }
    });
    ASSERT_GT(r.maxFid, 0u) << r.drop;
    SCOPED_TRACE(testing::Message()
                 << (c.kill ? "kill after file change " : "power cut after sync point ") << c.at
                 << " of the drop, variant " << c.variant << ", the drop returned " << r.drop);
    ffs.SetFailAllWrites(false);
    if (!c.kill) {
      ASSERT_TRUE(
          (c.variant == 0 ? ffs.DropUnsyncedData() : ffs.DropUnsyncedDataExploring(seed)).ok());
    }
    auto db = DB::Open(options(dir.path(), nullptr));
    ASSERT_TRUE(db.ok()) << db.status();
    const std::vector<uint32_t> fids = (*db)->vlog()->sortedFids();
    ASSERT_FALSE(fids.empty());
    EXPECT_GT(fids.back(), r.maxFid) << "a value-log id from before the drop was used again";
    // Every transaction is whole or gone, and gone when the drop finished.
    std::vector<std::string> fails;
    for (uint64_t n = 1; n <= kTxns; n++) {
      bool whole = false;
      CheckTxn(db->get(), n, false, &whole, &fails);
      if (whole && r.drop.ok())
        fails.push_back("dropped transaction " + std::to_string(n) +
                        " is back after a finished drop");
    }
    // New writes land in files no old pointer names.
    for (uint64_t n = kTxns + 1; n <= kTxns + 4; n++) {
      ASSERT_TRUE(CommitTxn(db->get(), n).ok());
      bool whole = false;
      CheckTxn(db->get(), n, true, &whole, &fails);
    }
    for (const std::string& f : StrayFiles(db->get(), dir.path())) fails.push_back(f);
    for (const std::string& f : fails) ADD_FAILURE() << f;
    ASSERT_TRUE((*db)->Close().ok());
    reopened++;
    if (HasFailure()) return;
  }
  std::cout << "drop-all crashes: " << ref.points << " sync points, " << ref.changes
            << " file changes, " << reopened << " states reopened\n";
}

// Without SyncWrites, DB::Sync promises that every write acknowledged
// before it survives a power loss, also those in the logs of memtables
// still waiting for their flush (flushes fail here, so they wait). And a
// flush makes a table durable only after the values it points to: without
// a Sync, a power loss may lose the writes, but never leaves a key whose
// value is gone. Also when the value log rotates between the writes: a
// finished file is not synced when it is finished, so the Sync and the
// flushes must make it durable as well as the newest one.
TEST(CrashTest, SyncAndFlushesLeaveNoWriteHalfDurable) {
  struct Case {
    const char* name;
    bool sync;  // a Sync after each round of writes; else only flushes
    uint32_t vlogMaxEntries;
  };
  for (const Case& c :
       {Case{"Sync with flushes failing", true, 100000}, Case{"flushes, no Sync", false, 100000},
        Case{"Sync with flushes failing, value log rotating", true, 7},
        Case{"flushes, no Sync, value log rotating", false, 7}}) {
    SCOPED_TRACE(c.name);
    MemDir dir;
    z::FaultInjectionFileSystem ffs(nullptr, true);
    Options o = CrashOptions(dir.path())
                    .WithSyncWrites(false)
                    .WithMemTableSize(16 << 10)
                    .WithNumMemtables(16)
                    .WithValueLogMaxEntries(c.vlogMaxEntries);
    o.FS = &ffs;
    if (c.sync) ffs.FailOn(z::FileOp::kOpen, ".sst", 0, -1);
    std::set<uint64_t> acked;
    uint64_t n = kThreads;
    {
      auto db = DB::Open(o);
      ASSERT_TRUE(db.ok()) << db.status();
      for (int r = 0; r < 3; r++) {
        for (int i = 0; i < 40; i++, n++) {
          ASSERT_TRUE(CommitTxn(db->get(), n).ok());
          if (c.sync) acked.insert(n);
        }
        if (c.sync) {
          ASSERT_TRUE((*db)->Sync().ok());
        }
      }
      if (c.sync) {
        EXPECT_GT((*db)->numImmutableForTest(), 0u) << "no memtable waited for its flush";
      } else {
        (*db)->waitForFlushForTest();
      }
      ffs.SetFailAllWrites(true);  // the power goes
      (void)(*db)->Close();
    }
    ffs.SetFailAllWrites(false);
    ffs.ClearFaults();
    ASSERT_TRUE(ffs.DropUnsyncedData().ok());
    auto db = DB::Open(CrashOptions(dir.path()));
    ASSERT_TRUE(db.ok()) << db.status();
    Model model;
    for (const std::string& f : CheckState(db->get(), dir.path(), &model, kThreads, n, acked, 0, 1))
      ADD_FAILURE() << f;
    ASSERT_TRUE((*db)->Close().ok());
  }
}

// ---- Kill -9 during drops and flatten ----
//
// Keys "a<n>" (even n) and "b<n>" (odd n), one per transaction. Each cycle's
// child runs one bulk operation while its writers write: a Flatten loop, a
// DropPrefix("a") loop, or a DropAll before the writers start. What the
// checker knows: keys that must be there whole, keys that may be there (then
// whole), and keys that must be gone.
struct DropModel {
  std::set<uint64_t> must, may, gone;
};

std::string DropKey(uint64_t n) { return (n % 2 == 0 ? "a" : "b") + std::to_string(n); }
std::string DropValue(uint64_t n) {
  std::string v = "value" + std::to_string(n);
  if (n % 3 == 0) v.append(100, 'v');  // to the value log
  return v;
}

std::vector<std::string> CheckDropModel(DB* db, const DropModel& m) {
  std::vector<std::string> fails;
  auto txn = db->NewTransaction(false);
  auto check = [&](uint64_t n, int want) {  // 1 must, 0 may, -1 gone
    auto item = txn->Get(DropKey(n));
    if (!item.ok()) {
      if (!item.status().Is(ErrKeyNotFound)) {
        fails.push_back("read of " + DropKey(n) + ": " + item.status().ToString());
      } else if (want == 1) {
        fails.push_back("acknowledged " + DropKey(n) + " lost");
      }
      return;
    }
    if (want == -1) fails.push_back("dropped " + DropKey(n) + " is back");
    auto v = item->ValueCopy();
    if (!v.ok() || *v != DropValue(n)) fails.push_back("wrong value of " + DropKey(n));
  };
  for (uint64_t n : m.must) check(n, 1);
  for (uint64_t n : m.may) check(n, 0);
  for (uint64_t n : m.gone) check(n, -1);
  return fails;
}

[[noreturn]] void RunDropChild(int out, const Options& opt, const DropModel& model, int kind,
                               uint64_t base) {
  auto opened = DB::Open(opt);
  if (!opened.ok()) {
    WriteLine(out, "fail open: " + opened.status().ToString());
    _exit(2);
  }
  DB* db = opened->get();
  for (const std::string& f : CheckDropModel(db, model)) WriteLine(out, "fail " + f);
  std::vector<std::string> stray;
  CheckNoStrayFiles(db, opt.Dir, &stray);
  for (const std::string& f : stray) WriteLine(out, "fail " + f);
  WriteLine(out, "opened");
  if (kind == 2) {
    Status s = db->DropAll();
    if (!s.ok()) {
      WriteLine(out, "fail DropAll: " + s.ToString());
      _exit(3);
    }
    WriteLine(out, "dropall done");
  }
  std::thread side([db, out, kind] {
    for (;;) {
      Status s = kind == 0 ? db->Flatten(2) : kind == 1 ? db->DropPrefix("a") : Status();
      if (!s.ok() && !s.Is(ErrBlockedWrites)) WriteLine(out, "fail bulk: " + s.ToString());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> ws;
  for (int w = 0; w < kThreads; w++) {
    ws.emplace_back([db, out, base, w] {
      for (uint64_t i = 0;; i++) {
        const uint64_t n = base + kThreads * i + static_cast<uint64_t>(w);
        auto txn = db->NewTransaction(true);
        Status s = txn->Set(DropKey(n), DropValue(n));
        if (s.ok()) s = txn->Commit();
        if (s.Is(ErrBlockedWrites)) continue;
        if (!s.ok()) {
          WriteLine(out, "fail commit " + std::to_string(n) + ": " + s.ToString());
          _exit(3);
        }
        WriteLine(out, "ack " + std::to_string(n));
      }
    });
  }
  for (;;) ::pause();
}

// Kill -9 while Flatten, DropPrefix or DropAll run beside writers: every
// reopen finds every acknowledged key the drops did not cover, dropped keys
// stay gone, values are whole, and no file is left that nothing refers to.
TEST(CrashTest, KillDuringDropsAndFlatten) {
  const int cycles = Cycles(6);
  TempDir dir;
  const Options opt = CrashOptions(dir.path());
  DropModel model;
  uint64_t base = 0;
  for (int cycle = 0; cycle < cycles; cycle++) {
    const int kind = cycle % 3;
    SCOPED_TRACE(testing::Message() << "cycle " << cycle << " kind " << kind);
    std::mt19937_64 rng(7700 + static_cast<uint64_t>(cycle));
    const int delayMs = static_cast<int>(rng() % 200) + 20;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunDropChild(fds[1], opt, model, kind, base);
    }
    ::close(fds[1]);
    std::vector<std::string> fails;
    std::set<uint64_t> acks;
    bool dropAllDone = false, killed = false;
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (!killed && now >= deadline) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      const int wait =
          killed
              ? -1
              : static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) +
                    1;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, wait) == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(fds[0], chunk, sizeof(chunk));
      if (got <= 0) break;
      buf.append(chunk, static_cast<size_t>(got));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.rfind("ack ", 0) == 0) {
          acks.insert(std::stoull(line.substr(4)));
        } else if (line == "dropall done") {
          dropAllDone = true;
        } else if (line == "opened") {
          deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        } else if (line.rfind("fail ", 0) == 0) {
          fails.push_back(line.substr(5));
        }
      }
    }
    if (!killed) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    for (const std::string& f : fails) ADD_FAILURE() << f;
    if (!fails.empty()) return;
    // What this cycle's operation may have removed.
    if (kind == 2) {
      if (dropAllDone) {
        model.gone.insert(model.must.begin(), model.must.end());
        model.gone.insert(model.may.begin(), model.may.end());
        model.may.clear();
      } else {
        model.may.insert(model.must.begin(), model.must.end());
      }
      model.must.clear();
    }
    for (uint64_t n : acks) model.must.insert(n);
    if (kind == 1) {
      for (auto it = model.must.begin(); it != model.must.end();) {
        if (*it % 2 == 0) {
          model.may.insert(*it);
          it = model.must.erase(it);
        } else {
          ++it;
        }
      }
    }
    uint64_t top = base;
    for (uint64_t n : acks) top = std::max(top, n);
    base = top + 2 * kThreads + 2;
  }
  auto db = DB::Open(opt);
  ASSERT_TRUE(db.ok()) << db.status();
  for (const std::string& f : CheckDropModel(db->get(), model)) ADD_FAILURE() << "final: " << f;
  ASSERT_TRUE((*db)->Close().ok());
  std::cout << "drops kill loop: cycles=" << cycles << " must=" << model.must.size()
            << " may=" << model.may.size() << " gone=" << model.gone.size() << "\n";
}

}  // namespace
}  // namespace vallow
