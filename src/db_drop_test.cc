// DropAll, DropPrefix and Flatten on small databases whose keys sit in every
// place a key can be: the active memtable, level 0, a deeper level, and
// (for long values) the value log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "compaction_exec.h"
#include "db.h"
#include "iterator.h"
#include "levels.h"
#include "meta.h"
#include "txn.h"
#include "y/key.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxTs = std::numeric_limits<uint64_t>::max();

Entry At(std::string_view k, uint64_t ts, std::string_view v) {
  return NewEntry(y::KeyWithTs(k, ts), v);
}

// Every third key's value is long enough for the value log.
std::string ValueOf(const std::string& k, int i) {
  std::string v = "v-" + k;
  if (i % 3 == 0) v.append(100, 'x');
  return v;
}

int CountFiles(const std::string& dir, const std::string& ext) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ext;
  return n;
}

class DropTest : public testing::Test {
 protected:
  // Managed, so that the writes below carry their own versions and every
  // read is at the highest timestamp.
  Options Small(const std::string& dir) const {
    Options o = DefaultOptions(dir)
                    .WithMemTableSize(16 << 10)
                    .WithNumMemtables(2)
                    .WithValueThreshold(64)
                    .WithValueLogFileSize(1 << 20)
                    .WithCompression(options::CompressionNone)
                    .WithBlockCacheSize(1 << 20)
                    .WithNumCompactors(0)
                    .WithLogger(nullptr);
    o.managedTxns = true;
    return o;
  }
  Options Small() const { return Small(dir_.path()); }

  std::unique_ptr<DB> OpenOrDie(const Options& opt) {
    auto db = DB::Open(opt);
    EXPECT_TRUE(db.ok()) << db.status();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // The value of `k` at the highest timestamp, "<none>" for none.
  static std::string Read(DB* db, std::string_view k) {
    auto r = db->get(y::KeyWithTs(k, kMaxTs));
    EXPECT_TRUE(r.ok()) << r.status();
    if (!r.ok() || !r->found() || isDeletedOrExpired(r->Meta, r->ExpiresAt)) return "<none>";
    if (r->Meta & bitValuePointer) {
      ValuePointer vp;
      vp.Decode(r->Value);
      ValueLog::ReadResult rr;
      Status s = db->vlog()->Read(vp, &rr);
      EXPECT_TRUE(s.ok()) << s;
      return std::string(rr.value());
    }
    return r->Value;
  }

  // The keys an iterator at the highest timestamp sees, in order, without
  // the flush filler.
  static std::vector<std::string> Keys(DB* db) {
    std::vector<std::string> out;
    Status s = db->View([&](Txn* txn) -> Status {
      IteratorOptions o;
      o.PrefetchValues = false;
      auto it = txn->NewIterator(o);
      for (it->Rewind(); it->Valid(); it->Next()) {
        std::string k(it->Item()->Key());
        if (k != "~fill") out.push_back(k);
      }
      return it->Close();
    });
    EXPECT_TRUE(s.ok()) << s;
    return out;
  }

  static void Write(DB* db, const std::vector<std::string>& keys, uint64_t ts) {
    std::vector<Entry> batch;
    for (size_t i = 0; i < keys.size(); i++) {
      batch.push_back(At(keys[i], ts, ValueOf(keys[i], static_cast<int>(i))));
      if (batch.size() == 10 || i + 1 == keys.size()) {
        Status s = db->batchSet(std::move(batch));
        ASSERT_TRUE(s.ok()) << s;
        batch.clear();
      }
    }
  }

  // Keys named prefix + number for each of `prefixes`, `n` each.
  static std::vector<std::string> Named(const std::vector<std::string>& prefixes, int n,
                                        int from = 0) {
    std::vector<std::string> out;
    for (const auto& p : prefixes) {
      for (int i = from; i < from + n; i++) out.push_back(p + std::to_string(1000 + i));
    }
    return out;
  }

  // Fills the database: `deep` flattened into a level below 0, then `l0`
  // flushed into level 0, then `mem` left in the memtable.
  void Fill(DB* db, const std::vector<std::string>& deep, const std::vector<std::string>& l0,
            const std::vector<std::string>& mem) {
    Write(db, deep, 1);
    ForceFlush(db);
    ASSERT_TRUE(compactL0OnClose(db->lc()).ok());
    ASSERT_EQ(TablesAt(db, 0), 0);
    Write(db, l0, 2);
    ForceFlush(db);
    Write(db, mem, 3);
  }

  // Rotates the active memtable by filling it with versions of a
  // throw-away key ("~fill", after every test key), and waits for the flush.
  void ForceFlush(DB* db) {
    std::vector<Entry> batch;
    for (int i = 0; i < 200; i++) {
      batch.push_back(At("~fill", 100 + fillTs_++, std::string(40, 'f')));
      if (batch.size() == 10) {
        Status s = db->batchSet(std::move(batch));
        ASSERT_TRUE(s.ok()) << s;
        batch.clear();
      }
    }
    db->waitForFlushForTest();
  }

  static int TablesAt(DB* db, int level) {
    int n = 0;
    for (const TableInfo& t : db->Tables()) n += t.Level == level;
    return n;
  }

  TempDir dir_;
  uint64_t fillTs_ = 0;
};

// After DropAll nothing is left (no tables, one fresh value-log file, an
// empty memtable), new writes are accepted, and a reopen agrees.
TEST_F(DropTest, DropAllLeavesNothingAndAcceptsWrites) {
  const auto keys = Named({"a", "b"}, 60);
  {
    auto db = OpenOrDie(Small());
    ASSERT_NE(db, nullptr);
    Fill(db.get(), keys, Named({"a", "b"}, 30, 100), Named({"c"}, 20));
    ASSERT_GT(db->Tables().size(), 1u);
    ASSERT_GT(TablesAt(db.get(), 0), 0);
    const uint64_t nextBefore = db->lc()->reserveFileID();

    ASSERT_TRUE(db->DropAll().ok());
    EXPECT_TRUE(db->Tables().empty());
    for (const LevelInfo& l : db->Levels()) {
      EXPECT_EQ(l.Size, 0) << l.Level;
      EXPECT_EQ(l.StaleDatSize, 0) << l.Level;
    }
    EXPECT_TRUE(Keys(db.get()).empty());
    EXPECT_EQ(Read(db.get(), "a1000"), "<none>");
    EXPECT_EQ(CountFiles(dir_.path(), ".sst"), 0);
    EXPECT_EQ(CountFiles(dir_.path(), ".vlog"), 1);
    // Ids keep counting: none is handed out twice.
    EXPECT_GT(db->lc()->reserveFileID(), nextBefore);

    Write(db.get(), {"new1", "new2", "new3"}, 10);
    ForceFlush(db.get());
    EXPECT_EQ(Read(db.get(), "new1"), ValueOf("new1", 0));
  }
  auto db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Read(db.get(), "new1"), ValueOf("new1", 0));
  EXPECT_EQ(Read(db.get(), "new3"), ValueOf("new3", 2));
  for (const auto& k : keys) ASSERT_EQ(Read(db.get(), k), "<none>") << k;
}

// An iterator opened before DropAll keeps reading what it saw; once it is
// closed (releasing the old tables' files), the tables written after the
// drop are all still there, also after a reopen.
TEST_F(DropTest, IteratorAcrossDropAllLeavesNewTablesAlone) {
  {
    auto db = OpenOrDie(Small());
    ASSERT_NE(db, nullptr);
    Write(db.get(), Named({"a"}, 100), 1);
    ForceFlush(db.get());
    auto txn = db->NewTransactionAt(kMaxTs, false);
    IteratorOptions o;
    o.PrefetchValues = false;
    auto it = txn->NewIterator(o);
    it->Rewind();
    ASSERT_TRUE(it->Valid());

    ASSERT_TRUE(db->DropAll().ok());
    Write(db.get(), Named({"b"}, 100), 5);
    ForceFlush(db.get());
    ForceFlush(db.get());

    int seen = 0;
    for (; it->Valid(); it->Next()) seen++;
    EXPECT_GE(seen, 100);
    ASSERT_TRUE(it->Close().ok());
    txn->Discard();
    EXPECT_EQ(Read(db.get(), "b1050"), ValueOf("b1050", 50));
  }
  auto db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  const auto b = Named({"b"}, 100);
  for (size_t i = 0; i < b.size(); i++) {
    ASSERT_EQ(Read(db.get(), b[i]), ValueOf(b[i], static_cast<int>(i))) << b[i];
  }
  EXPECT_EQ(Read(db.get(), "a1000"), "<none>");
}

// DropPrefix removes the keys under each prefix from every place they live
// and keeps every other key, also across a reopen; a prefix with no live
// key changes nothing.
TEST_F(DropTest, DropPrefixKeepsOtherKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> drop;
    std::vector<std::string> gone;  // prefixes whose keys must be gone
  };
  const std::vector<Case> cases = {
      {"one", {"a"}, {"a"}},
      {"several", {"a", "c"}, {"a", "c"}},
      {"nested and repeated", {"ab", "ab", "b1"}, {"ab", "b1"}},
      {"none live", {"zz"}, {}},
      {"deleted only", {"d"}, {"d"}},
  };
  const std::vector<std::string> prefixes = {"a", "ab", "b", "c"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Options opt = Small(dir.path());
    auto under = [&c](const std::string& k) {
      for (const auto& p : c.gone) {
        if (k.compare(0, p.size(), p) == 0) return true;
      }
      return false;
    };
    std::map<std::string, std::string> want;
    {
      auto db = OpenOrDie(opt);
      ASSERT_NE(db, nullptr);
      Fill(db.get(), Named(prefixes, 40), Named(prefixes, 20, 100), Named(prefixes, 10, 200));
      // Keys under "d" are deleted: nothing live to find.
      std::vector<Entry> del;
      for (const auto& k : Named({"d"}, 5)) {
        Entry e = At(k, 4, "");
        e.meta = bitDelete;
        del.push_back(std::move(e));
      }
      ASSERT_TRUE(db->batchSet(std::move(del)).ok());
      for (const auto& k : Keys(db.get())) want[k] = Read(db.get(), k);
      ASSERT_FALSE(want.empty());

      ASSERT_TRUE(db->DropPrefix(c.drop).ok());
      for (const auto& [k, v] : want) {
        ASSERT_EQ(Read(db.get(), k), under(k) ? "<none>" : v) << k;
      }
      Write(db.get(), {"a-after"}, 50);
      EXPECT_EQ(Read(db.get(), "a-after"), ValueOf("a-after", 0));
    }
    auto db = OpenOrDie(opt);
    ASSERT_NE(db, nullptr);
    for (const auto& [k, v] : want) ASSERT_EQ(Read(db.get(), k), under(k) ? "<none>" : v) << k;
    EXPECT_EQ(Read(db.get(), "a-after"), ValueOf("a-after", 0));
    ASSERT_TRUE(db->lc()->validate().ok());
  }
}

// While writes are blocked, a write and another drop fail with the
// blocked-writes error; a read-only database refuses to drop.
TEST_F(DropTest, BlockedAndReadOnlyDropsFail) {
  {
    auto db = OpenOrDie(Small());
    ASSERT_NE(db, nullptr);
    Write(db.get(), {"a1", "b1"}, 1);
    ASSERT_TRUE(db->blockWrite().ok());
    EXPECT_TRUE(db->DropAll().Is(ErrBlockedWrites));
    EXPECT_TRUE(db->DropPrefix("a").Is(ErrBlockedWrites));
    std::vector<Entry> one;
    one.push_back(At("c1", 2, "x"));
    EXPECT_TRUE(db->batchSet(std::move(one)).Is(ErrBlockedWrites));
    db->unblockWrite();
    EXPECT_EQ(Read(db.get(), "a1"), ValueOf("a1", 0));
    ASSERT_TRUE(db->DropPrefix(std::vector<std::string>{}).ok());
  }
  auto db = OpenOrDie(Small().WithReadOnly(true));
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->DropAll().Is(ErrDropReadOnly));
  EXPECT_TRUE(db->DropPrefix("a").Is(ErrDropReadOnly));
  EXPECT_EQ(db->DropAll().message(), "Attempting to drop data in read-only mode.");
  EXPECT_FALSE(db->Flatten(1).ok());
  EXPECT_EQ(Read(db.get(), "a1"), ValueOf("a1", 0));
}

// Writers run while drops happen. Each write either fails with the
// blocked-writes error or succeeds; one that succeeded and was sent after
// the last drop returned is never lost, and neither are the keys the drops
// did not cover.
TEST_F(DropTest, DropsConcurrentWithWriters) {
  auto db = OpenOrDie(Small().WithNumCompactors(2).WithNumLevelZeroTables(2));
  ASSERT_NE(db, nullptr);
  Write(db.get(), Named({"keep"}, 50), 1);
  constexpr int kWriters = 4;
  constexpr int kWrites = 300;
  std::atomic<bool> dropsDone{false};
  std::vector<std::vector<std::string>> ackedAfter(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; i++) {
        const bool after = dropsDone.load(std::memory_order_acquire);
        const std::string k = "w" + std::to_string(w) + "-" + std::to_string(10000 + i);
        std::vector<Entry> one;
        one.push_back(At(k, 10 + static_cast<uint64_t>(i), ValueOf(k, i)));
        Status s = db->batchSet(std::move(one));
        if (s.Is(ErrBlockedWrites)) continue;
        EXPECT_TRUE(s.ok()) << s;
        if (s.ok() && after) ackedAfter[w].push_back(k);
      }
    });
  }
  for (int round = 0; round < 3; round++) {
    Status s = db->DropPrefix("w");
    EXPECT_TRUE(s.ok() || s.Is(ErrBlockedWrites)) << s;
    s = db->DropPrefix(std::vector<std::string>{"w1", "w3"});
    EXPECT_TRUE(s.ok() || s.Is(ErrBlockedWrites)) << s;
  }
  dropsDone.store(true, std::memory_order_release);
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; w++) {
    for (const auto& k : ackedAfter[w]) {
      ASSERT_EQ(Read(db.get(), k), ValueOf(k, std::stoi(k.substr(3)) - 10000)) << k;
    }
  }
  for (const auto& k : Named({"keep"}, 50)) ASSERT_NE(Read(db.get(), k), "<none>") << k;

  // Two DropAlls at once: each succeeds or is refused as blocked.
  std::vector<std::thread> droppers;
  std::atomic<int> okDrops{0};
  for (int i = 0; i < 2; i++) {
    droppers.emplace_back([&] {
      Status s = db->DropAll();
      if (s.ok()) okDrops.fetch_add(1);
      EXPECT_TRUE(s.ok() || s.Is(ErrBlockedWrites)) << s;
    });
  }
  for (auto& t : droppers) t.join();
  EXPECT_GE(okDrops.load(), 1);
  EXPECT_TRUE(Keys(db.get()).empty());
}

// Flatten leaves one non-empty level with every key readable; on a tree
// that is already flat it returns at once.
TEST_F(DropTest, FlattenLeavesOneLevel) {
  auto db = OpenOrDie(Small().WithBaseTableSize(8 << 10));
  ASSERT_NE(db, nullptr);
  Write(db.get(), Named({"a", "b"}, 150), 1);
  ForceFlush(db.get());
  ASSERT_TRUE(compactL0OnClose(db->lc()).ok());
  for (int round = 0; round < 3; round++) {
    Write(db.get(), Named({"a", "c"}, 60, 100 * round), 2 + static_cast<uint64_t>(round));
    ForceFlush(db.get());
  }
  ASSERT_GT(TablesAt(db.get(), 0), 0);
  ASSERT_LT(TablesAt(db.get(), 0), static_cast<int>(db->Tables().size()));
  std::map<std::string, std::string> want;
  for (const auto& k : Keys(db.get())) want[k] = Read(db.get(), k);

  ASSERT_TRUE(db->Flatten(3).ok());
  std::set<int> levels;
  for (const TableInfo& t : db->Tables()) levels.insert(t.Level);
  EXPECT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels.count(0), 0u);
  for (const auto& [k, v] : want) ASSERT_EQ(Read(db.get(), k), v) << k;
  ASSERT_TRUE(db->lc()->validate().ok());

  const auto before = db->Tables();
  ASSERT_TRUE(db->Flatten(2).ok());
  EXPECT_EQ(db->Tables().size(), before.size());
  // Writes go on afterwards.
  Write(db.get(), Named({"z"}, 50), 20);
  EXPECT_EQ(Read(db.get(), "z1010"), ValueOf("z1010", 10));
}

// A drop whose disk fails part-way returns the error, resumes writes, and
// leaves a database that opens with every key either as it was or dropped:
// never a table the manifest names without its file. Each case fails one
// kind of call once, after letting `skip` matching calls pass.
TEST_F(DropTest, FailedDropLeavesOldOrNewState) {
  struct Case {
    std::string name;
    bool dropAll;
    z::FileOp op;
    std::string part;
    int skip;
  };
  const std::vector<Case> cases = {
      {"all: manifest append", true, z::FileOp::kWrite, "MANIFEST", 0},
      {"all: value-log removal", true, z::FileOp::kRemove, ".vlog", 0},
      {"all: new memtable", true, z::FileOp::kOpen, ".mem", 0},
      {"prefix: flush table", false, z::FileOp::kOpen, ".sst", 0},
      {"prefix: group table", false, z::FileOp::kOpen, ".sst", 1},
      {"prefix: level-0 table", false, z::FileOp::kOpen, ".sst", 2},
      {"prefix: manifest", false, z::FileOp::kWrite, "MANIFEST", 1},
      {"prefix: directory sync", false, z::FileOp::kSyncDir, "", 1},
  };
  const std::vector<std::string> prefixes = {"a", "b"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    z::FaultInjectionFileSystem ffs;
    const Options opt = Small(dir.path());
    std::map<std::string, std::string> want;
    const bool dropAll = c.dropAll;
    auto covered = [dropAll](const std::string& k) { return dropAll || k[0] == 'a'; };
    {
      auto db = OpenOrDie(opt.WithFS(&ffs));
      ASSERT_NE(db, nullptr);
      Fill(db.get(), Named(prefixes, 40), Named(prefixes, 20, 100), Named(prefixes, 10, 200));
      for (const auto& k : Keys(db.get())) want[k] = Read(db.get(), k);
      ffs.FailOn(c.op, c.part, c.skip, 1);
      Status s = c.dropAll ? db->DropAll() : db->DropPrefix("a");
      ffs.ClearFaults();
      if (ffs.InjectedFaults() > 0) {
        EXPECT_FALSE(s.ok()) << "a failed call reported as success";
      }
      // Writes resume whatever happened.
      Write(db.get(), {"after"}, 60);
      EXPECT_EQ(Read(db.get(), "after"), ValueOf("after", 0));
      Status cs = db->Close();
      EXPECT_TRUE(cs.ok()) << cs;
    }
    auto db = OpenOrDie(opt);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->lc()->validate().ok());
    EXPECT_EQ(Read(db.get(), "after"), ValueOf("after", 0));
    for (const auto& [k, v] : want) {
      const std::string got = Read(db.get(), k);
      if (!covered(k) || got != "<none>") {
        ASSERT_EQ(got, v) << k;
      }
    }
    // A retry completes the drop.
    Status s = c.dropAll ? db->DropAll() : db->DropPrefix("a");
    ASSERT_TRUE(s.ok()) << s;
    for (const auto& [k, v] : want) ASSERT_EQ(Read(db.get(), k), covered(k) ? "<none>" : v) << k;
  }
}

// A power cut at each sync point of a drop: after the restart the database
// opens, keys the drop did not cover are all there, and covered keys are
// either gone or whole.
TEST_F(DropTest, PowerCutDuringDrop) {
  for (bool dropAll : {false, true}) {
    SCOPED_TRACE(dropAll ? "DropAll" : "DropPrefix");
    auto covered = [dropAll](const std::string& k) { return dropAll || k[0] == 'a'; };
    auto drop = [dropAll](DB* db) { return dropAll ? db->DropAll() : db->DropPrefix("a"); };
    int points = 0;
    {
      // A dry run counts the sync points of the drop.
      TempDir dir;
      z::FaultInjectionFileSystem ffs;
      auto db = OpenOrDie(Small(dir.path()).WithSyncWrites(true).WithFS(&ffs));
      ASSERT_NE(db, nullptr);
      Fill(db.get(), Named({"a", "b"}, 30), Named({"a", "b"}, 15, 100), Named({"a", "b"}, 5, 200));
      ffs.ResetCounts();
      ASSERT_TRUE(drop(db.get()).ok());
      points = static_cast<int>(ffs.SyncPoints().size());
    }
    ASSERT_GT(points, 0);
    // Every sync point in a long run (VALLOW_CRASH_CYCLES set), else about
    // three of them spread over the drop: each cut replays a whole workload.
    const char* env = std::getenv("VALLOW_CRASH_CYCLES");
    const int stride = env != nullptr && *env != '\0' ? 1 : std::max(1, points / 2);
    for (int cut = 0; cut <= points; cut += stride) {
      SCOPED_TRACE(cut);
      TempDir dir;
      z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
      const Options opt = Small(dir.path()).WithSyncWrites(true);
      std::map<std::string, std::string> want;
      {
        auto db = OpenOrDie(opt.WithFS(&ffs));
        ASSERT_NE(db, nullptr);
        Fill(db.get(), Named({"a", "b"}, 30), Named({"a", "b"}, 15, 100),
             Named({"a", "b"}, 5, 200));
        for (const auto& k : Keys(db.get())) want[k] = Read(db.get(), k);
        ffs.ResetCounts();
        ffs.CutAfterSyncPoints(cut);
        (void)drop(db.get());
        ffs.SetFailAllWrites(true);
        (void)db->Close();
      }
      ffs.SetFailAllWrites(false);
      ffs.CutAfterSyncPoints(-1);
      ASSERT_TRUE(ffs.DropUnsyncedData().ok());
      auto db = OpenOrDie(opt);
      ASSERT_NE(db, nullptr);
      ASSERT_TRUE(db->lc()->validate().ok());
      for (const auto& [k, v] : want) {
        const std::string got = Read(db.get(), k);
        if (!covered(k) || got != "<none>") {
          ASSERT_EQ(got, v) << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vallow
