#include "levels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "key_registry.h"
#include "levels_testutil.h"
#include "manifest.h"
#include "table/table_testutil.h"
#include "y/key.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;
using testing::FileTable;
using testing::KV;
using testing::MemTable;
using testing::Range;

Options TestOpts(const std::string& dir) {
  Options opt = DefaultOptions(dir);
  opt.Logger = nullptr;
  opt.MetricsEnabled = false;
  return opt;
}

LevelsDeps Deps(const Options& opt, ManifestFile* mf) {
  LevelsDeps d;
  d.opt = opt;
  d.tableOpts = testing::SmallTableOptions();
  d.tableOpts.ChkMode = opt.ChecksumVerificationMode;
  d.manifest = mf;
  return d;
}

Manifest ManifestOf(const std::vector<std::pair<uint64_t, int>>& tables) {
  Manifest m = createManifest();
  for (auto [id, level] : tables) {
    EXPECT_TRUE(
        applyManifestChange(&m, newCreateChange(id, level, 0, options::CompressionNone)).ok());
  }
  return m;
}

class LevelsTest : public ::testing::Test {
 protected:
  std::string Path(uint64_t id) const { return table::NewFilename(id, dir_.path()); }
  // Tables 1 (level 0), 2 and 3 (level 1) and a stray 9.
  void MakeFiles() {
    for (auto& [id, kvs] :
         std::vector<std::pair<uint64_t, std::vector<KV>>>{{1, Range(0, 50, 3)},
                                                           {2, Range(0, 50, 2)},
                                                           {3, Range(50, 100, 2)},
                                                           {9, Range(0, 10, 1)}}) {
      auto t = FileTable(dir_.path(), id, kvs);
      ASSERT_NE(t, nullptr);
      ASSERT_TRUE(t->Close().ok());
    }
  }
  testing::TempDir dir_;
};

// Open removes only the table files the manifest does not name, and only
// after every named table was found at a level that exists; a missing or
// damaged table fails the open and names the file. No named table is ever
// removed.
TEST_F(LevelsTest, OpenReconcilesDirectoryWithManifest) {
  MakeFiles();
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, int>> manifest;
    std::function<void()> damage;
    bool readOnly;
    std::string wantErr;  // empty: opens
    bool strayKept;
  };
  const std::vector<Case> cases = {
      {"missing table",
       {{1, 0}, {2, 1}, {5, 1}},
       nullptr,
       false,
       "file does not exist for table 5",
       true},
      {"damaged table",
       {{1, 0}, {2, 1}, {3, 1}},
       [&] { fs::resize_file(Path(2), fs::file_size(Path(2)) / 2); },
       false,
       "000002.sst",
       false},
      {"level out of range", {{1, 0}, {2, 9}, {3, 1}}, nullptr, false, "level 9", true},
      {"read-only keeps strays", {{1, 0}, {2, 1}, {3, 1}}, nullptr, true, "", true},
      {"opens", {{1, 0}, {2, 1}, {3, 1}}, nullptr, false, "", false},
  };
  for (const Case& c : cases) {
    // Each case starts from intact files.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    MakeFiles();
    if (c.damage) c.damage();
    Options opt = TestOpts(dir_.path());
    opt.ReadOnly = c.readOnly;
    auto lc = newLevelsController(Deps(opt, nullptr), ManifestOf(c.manifest));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(lc.ok()) << c.name;
      EXPECT_NE(lc.status().message().find(c.wantErr), std::string::npos)
          << c.name << ": " << lc.status();
    } else {
      ASSERT_TRUE(lc.ok()) << c.name << ": " << lc.status();
      EXPECT_EQ((*lc)->level(0)->numTables(), 1) << c.name;
      EXPECT_EQ((*lc)->level(1)->numTables(), 2) << c.name;
      EXPECT_EQ((*lc)->reserveFileID(), 4u) << c.name;
      ASSERT_TRUE((*lc)->close().ok()) << c.name;
    }
    for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(fs::exists(Path(id))) << c.name << " " << id;
    EXPECT_EQ(fs::exists(Path(9)), c.strayKept) << c.name;
  }

  // Closed tables reopen: their files were kept, not deleted.
  auto lc = newLevelsController(Deps(TestOpts(dir_.path()), nullptr),
                                ManifestOf({{1, 0}, {2, 1}, {3, 1}}));
  ASSERT_TRUE(lc.ok()) << lc.status();
  std::string buf;
  auto v = (*lc)->get(y::KeyWithTs("k0060", 5), y::ValueStruct(), 0, &buf);
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(v->Value, "v60@2");
  EXPECT_TRUE((*lc)->close().ok());
}

// A reopened tree sizes its base level by the level-0 tables it finds, as
// by the flushes that made them: until the next flush the option's smaller
// base size would otherwise push its base level down at once. With level 0
// empty at open (a close that compacted it away), a flush is taken to be a
// whole memtable until a real one comes, which then counts alone; only a
// tree empty at open keeps the option's base size.
TEST_F(LevelsTest, ReopenedLevelZeroSizesTheBaseLevel) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, int>> manifest;
    bool flushAfter;  // a small table is flushed after the open
  };
  const std::vector<Case> cases = {
      {"level-0 table at open", {{1, 0}, {2, 1}, {3, 1}}, false},
      {"empty level 0 at open", {{2, 1}, {3, 1}}, false},
      {"empty level 0, then a flush", {{2, 1}, {3, 1}}, true},
      {"empty tree", {}, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    MakeFiles();
    Options opt = TestOpts(dir_.path());
    opt.BaseLevelSize = 1;  // only a flushed table (or its guess) can make the base size
    auto lc = newLevelsController(Deps(opt, nullptr), ManifestOf(c.manifest));
    ASSERT_TRUE(lc.ok()) << c.name << ": " << lc.status();
    int64_t flushed = (*lc)->level(0)->getTotalSize();
    if (flushed == 0 && !c.manifest.empty()) flushed = opt.MemTableSize;
    if (c.flushAfter) {
      auto t = MemTable(10, Range(0, 5, 9));
      ASSERT_LT(t->Size(), opt.MemTableSize) << c.name;
      ASSERT_TRUE((*lc)->addLevel0Table(t).ok()) << c.name;
      flushed = t->Size();
    }
    const int64_t batch = flushed * opt.NumLevelZeroTables;
    Targets t = (*lc)->levelTargets();
    // The last level is empty: the batch alone is the base size.
    EXPECT_EQ(t.baseLevel, opt.MaxLevels - 1) << c.name;
    EXPECT_EQ(t.targetSz[t.baseLevel], std::max(batch, opt.BaseLevelSize)) << c.name;
    if (c.name != "empty tree") {
      EXPECT_GT(batch, 0) << c.name;
    }
    EXPECT_TRUE((*lc)->close().ok()) << c.name;
  }
}

// The open's file calls go through the database's file system: the tables
// are opened, the stray removed and the directory synced through it, and an
// injected failure of the removal or the sync fails the open, keeping every
// named table.
TEST_F(LevelsTest, OpenGoesThroughTheFileSystem) {
  using z::FileOp;
  struct Case {
    std::string name;
    FileOp op;  // the call that fails; kRead: none
    std::string file;
  };
  const std::vector<Case> cases = {
      {"removal of the stray", FileOp::kRemove, "000009.sst"},
      {"directory sync", FileOp::kSyncDir, ""},
      {"opens", FileOp::kRead, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    MakeFiles();
    z::FaultInjectionFileSystem ffs;
    ffs.FailOn(c.op, c.file);
    Options opt = TestOpts(dir_.path()).WithFS(&ffs);
    auto lc = newLevelsController(Deps(opt, nullptr), ManifestOf({{1, 0}, {2, 1}, {3, 1}}));
    // Strays go before any table is opened.
    EXPECT_EQ(ffs.Count(FileOp::kOpen, ".sst"), c.op == FileOp::kRemove ? 0 : 3);
    if (c.op != FileOp::kRead) {
      ASSERT_FALSE(lc.ok());
      EXPECT_TRUE(lc.status().IsIOError()) << lc.status();
    } else {
      ASSERT_TRUE(lc.ok()) << lc.status();
      std::vector<std::string> syncs;
      for (const auto& p : ffs.SyncPoints()) syncs.push_back(p.ToString());
      EXPECT_EQ(syncs, std::vector<std::string>{"syncdir " + dir_.path()});
      EXPECT_FALSE(fs::exists(Path(9)));
      ASSERT_TRUE((*lc)->close().ok());
    }
    for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(fs::exists(Path(id))) << id;
  }
}

// Many tables open in parallel (a few at a time); one damaged table fails
// the open with its name, and every file stays. Encrypted tables open with
// the data key the manifest names, and fail without the registry.
TEST_F(LevelsTest, OpenManyTablesAndEncryptedTables) {
  KeyRegistryOptions ko;
  ko.Dir = dir_.path();
  ko.EncryptionKey = std::string(32, 'm');
  auto reg = OpenKeyRegistry(ko);
  ASSERT_TRUE(reg.ok()) << reg.status();
  auto dk = (*reg)->LatestDataKey();
  ASSERT_TRUE(dk.ok()) << dk.status();

  Manifest m = createManifest();
  table::testing::MapIndexCache indexCache;  // encrypted indexes live only there
  table::Options plain = testing::SmallTableOptions();
  plain.IndexCache = &indexCache;
  table::Options keyed = plain;
  keyed.DataKey = *dk;
  for (uint64_t id = 1; id <= 12; ++id) {
    const int level = id <= 3 ? 0 : (id <= 7 ? 1 : 2);
    // Levels 1 and 2 need disjoint tables.
    const int from = level == 0 ? 0 : static_cast<int>(id) * 100;
    const bool encrypted = id % 2 == 0;
    auto t = FileTable(dir_.path(), id, Range(from, from + 50, id), encrypted ? keyed : plain);
    ASSERT_NE(t, nullptr) << id;
    ASSERT_TRUE(t->Close().ok());
    ASSERT_TRUE(applyManifestChange(&m, newCreateChange(id, level, encrypted ? (*dk)->key_id() : 0,
                                                        options::CompressionNone))
                    .ok());
  }
  Options opt = TestOpts(dir_.path());
  LevelsDeps deps = Deps(opt, nullptr);
  deps.tableOpts.IndexCache = &indexCache;
  deps.registry = reg->get();
  auto lc = newLevelsController(deps, m);
  ASSERT_TRUE(lc.ok()) << lc.status();
  EXPECT_EQ((*lc)->level(0)->numTables(), 3);
  EXPECT_EQ((*lc)->level(1)->numTables(), 4);
  EXPECT_EQ((*lc)->level(2)->numTables(), 5);
  EXPECT_EQ((*lc)->reserveFileID(), 13u);
  std::string buf;
  auto v = (*lc)->get(y::KeyWithTs("k0820", 100), y::ValueStruct(), 0, &buf);  // table 8
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(v->Value, "v820@8");
  ASSERT_TRUE((*lc)->close().ok());

  LevelsDeps noRegistry = deps;
  noRegistry.registry = nullptr;
  auto noKeys = newLevelsController(noRegistry, m);
  ASSERT_FALSE(noKeys.ok());
  EXPECT_NE(noKeys.status().message().find("Error while reading datakey"), std::string::npos)
      << noKeys.status();

  fs::resize_file(Path(7), 10);
  auto damaged = newLevelsController(deps, m);
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.status().message().find("000007.sst"), std::string::npos) << damaged.status();
  for (uint64_t id = 1; id <= 12; ++id) EXPECT_TRUE(fs::exists(Path(id))) << id;
  EXPECT_TRUE((*reg)->Close().ok());
}

// Across levels the newest version at or below the read timestamp wins; a
// version equal to the read timestamp ends the search (the damaged level
// below is never read); what the memtables found wins when it is newer.
TEST_F(LevelsTest, GetAcrossLevels) {
  Options opt = TestOpts(dir_.path());
  opt.MaxLevels = 4;
  table::Options topt = testing::SmallTableOptions();
  topt.ChkMode = options::VerifyBlock;
  // Level 1: a@10, b@7, e@8 with an empty value. Level 2: a@9, b@9, c@4, e@5.
  auto l1 = FileTable(dir_.path(), 1,
                      {{"a", 10, "a10"}, {"b", 7, "b7"}, {"e", 8, ""}, {"f", 1, "f1"}}, topt);
  auto l2 = FileTable(dir_.path(), 2,
                      {{"a", 9, "a9"}, {"b", 9, "b9"}, {"c", 4, "c4"}, {"e", 5, "e5"}}, topt);
  // Level 3's first block (a, d) is damaged; later blocks hold filler, so
  // the table still opens.
  std::vector<KV> l3kvs = {{"a", 1, "a1"}, {"d", 3, "d3"}};
  for (int i = 0; i < 200; ++i) l3kvs.push_back({fmt::format("z{:04d}", i), 1, "filler"});
  auto l3 = FileTable(dir_.path(), 3, l3kvs, topt);
  ASSERT_TRUE(l1 && l2 && l3);
  for (auto& t : {l1, l2, l3}) ASSERT_TRUE(t->Close().ok());
  {
    std::fstream f(Path(3), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put('\x7e');
  }
  opt.ChecksumVerificationMode = options::VerifyBlock;
  auto lc = newLevelsController(Deps(opt, nullptr), ManifestOf({{1, 1}, {2, 2}, {3, 3}}));
  ASSERT_TRUE(lc.ok()) << lc.status();

  struct Case {
    std::string key;
    uint64_t readTs;
    uint64_t memVersion;  // 0: the memtables found nothing
    bool wantErr;
    uint64_t wantVersion;
    std::string wantValue;
  };
  const std::vector<Case> cases = {
      {"a", 10, 0, false, 10, "a10"},  // exact version at level 1: level 3 never read
      {"b", 10, 0, false, 9, "b9"},    // level 2 holds the newer version
      {"b", 8, 0, false, 7, "b7"},     {"c", 10, 0, false, 4, "c4"},
      {"e", 10, 0, false, 8, ""},  // an empty value still hides older versions
      {"b", 10, 12, false, 12, "mem"}, {"b", 12, 8, false, 9, "b9"},
      {"d", 10, 0, true, 0, ""},  // only the damaged table may hold it
  };
  for (const Case& c : cases) {
    y::ValueStruct mem;
    if (c.memVersion != 0) {
      mem.Value = "mem";
      mem.Version = c.memVersion;
    }
    std::string buf;
    auto v = (*lc)->get(y::KeyWithTs(c.key, c.readTs), mem, 0, &buf);
    const std::string what = c.key + "@" + std::to_string(c.readTs);
    if (c.wantErr) {
      ASSERT_FALSE(v.ok()) << what;
      EXPECT_NE(v.status().message().find("get key:"), std::string::npos) << v.status();
      continue;
    }
    ASSERT_TRUE(v.ok()) << what << ": " << v.status();
    EXPECT_EQ(v->Version, c.wantVersion) << what;
    EXPECT_EQ(v->Value, c.wantValue) << what;
  }

  // startLevel skips the levels above it.
  std::string buf;
  auto v = (*lc)->get(y::KeyWithTs("a", 10), y::ValueStruct(), 2, &buf);
  ASSERT_FALSE(v.ok());  // level 2 has a@9, so level 3 is read
  v = (*lc)->get(y::KeyWithTs("f", 10), y::ValueStruct(), 2, &buf);
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(v->Version, 0u);

  // Verifying checksums finds the damaged table.
  Status vs = (*lc)->verifyChecksum();
  EXPECT_FALSE(vs.ok());
  EXPECT_TRUE((*lc)->close().ok());

  LevelsDeps closed = Deps(opt, nullptr);
  closed.isClosed = [] { return true; };
  auto lc2 = newLevelsController(closed, ManifestOf({{1, 1}, {2, 2}}));
  ASSERT_TRUE(lc2.ok()) << lc2.status();
  EXPECT_TRUE(
      (*lc2)->get(y::KeyWithTs("a", 10), y::ValueStruct(), 0, &buf).status().Is(ErrDBClosed));
  EXPECT_TRUE((*lc2)->close().ok());
}

// A flushed table is recorded in the manifest before it is installed; while
// level 0 is full the flush waits until a compaction takes tables away, but
// only while compactors run: with none left, waiting would never end.
TEST_F(LevelsTest, AddLevel0TableRecordsAndStalls) {
  Options opt = TestOpts(dir_.path());
  opt.NumLevelZeroTables = 1;
  opt.NumLevelZeroTablesStall = 2;
  auto mf = openOrCreateManifestFile(opt);
  ASSERT_TRUE(mf.ok()) << mf.status();
  auto lc = newLevelsController(Deps(opt, mf->file.get()), mf->manifest);
  ASSERT_TRUE(lc.ok()) << lc.status();
  // Compactors that plan but never make room.
  std::atomic<int> planned{0};
  (*lc)->setCompactionRunner([&](int, int, CompactDef*) {
    planned++;
    return Status::Internal("compactions are not run in this test");
  });
  z::Closer compactors(0);
  (*lc)->startCompact(&compactors);

  std::vector<std::shared_ptr<table::Table>> tables;
  for (int i = 0; i < 5; ++i) {
    tables.push_back(FileTable(dir_.path(), (*lc)->reserveFileID(), Range(0, 10, i + 1)));
    ASSERT_NE(tables.back(), nullptr);
  }
  ASSERT_TRUE((*lc)->addLevel0Table(tables[0]).ok());
  ASSERT_TRUE((*lc)->addLevel0Table(tables[1]).ok());

  std::atomic<bool> done{false};
  Status third;
  std::thread flush([&] {
    third = (*lc)->addLevel0Table(tables[2]);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "level 0 is full: the flush must wait";
  EXPECT_EQ((*lc)->level(0)->numTables(), 2);
  ASSERT_TRUE((*lc)->level(0)->deleteTables({tables[0]}).ok());
  flush.join();
  EXPECT_TRUE(third.ok()) << third;
  EXPECT_EQ((*lc)->level(0)->numTables(), 2);
  EXPECT_GE((*lc)->l0Stalls(), std::chrono::milliseconds(50));

  // Without compactors a full level 0 takes the table at once.
  compactors.SignalAndWait();
  ASSERT_TRUE((*lc)->addLevel0Table(tables[3]).ok());
  EXPECT_EQ((*lc)->level(0)->numTables(), 3);

  // Every table was recorded.
  Manifest m = mf->file->manifest();
  EXPECT_EQ(m.Tables.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.Tables.count(tables[i]->ID()), 1u) << i;

  // A manifest that cannot record the table: nothing is installed.
  ASSERT_TRUE(mf->file->close().ok());
  EXPECT_FALSE((*lc)->addLevel0Table(tables[4]).ok());
  EXPECT_EQ((*lc)->level(0)->numTables(), 3);
  for (auto& t : tables) (void)t->DecrRef();
  EXPECT_TRUE((*lc)->close().ok());
}

TEST_F(LevelsTest, TableAndLevelInfo) {
  Options opt = TestOpts(dir_.path());
  opt.InMemory = true;
  auto lc = newLevelsController(Deps(opt, nullptr), createManifest());
  ASSERT_TRUE(lc.ok()) << lc.status();
  (*lc)->level(2)->addTable(MemTable(7, Range(50, 60, 1)));
  (*lc)->level(2)->addTable(MemTable(3, Range(0, 10, 1)));
  (*lc)->level(2)->sortTables();
  (*lc)->level(0)->addTable(MemTable(9, Range(0, 10, 2)));
  (*lc)->level(0)->addTable(MemTable(8, Range(0, 10, 3)));
  (*lc)->level(6)->addTable(MemTable(1, Range(0, 100, 1)));

  std::vector<std::pair<int, uint64_t>> got;
  for (const TableInfo& ti : (*lc)->getTableInfo()) got.emplace_back(ti.Level, ti.ID);
  EXPECT_EQ(got, (std::vector<std::pair<int, uint64_t>>{{0, 8}, {0, 9}, {2, 3}, {2, 7}, {6, 1}}));

  int bases = 0;
  for (const LevelInfo& li : (*lc)->getLevelInfo()) bases += li.IsBaseLevel;
  EXPECT_EQ(bases, 1);
  std::string summary = (*lc)->LevelsToString();
  EXPECT_EQ(summary.front(), '\n');
  EXPECT_NE(summary.find("Level 0 [ ]: NumTables: 02."), std::string::npos) << summary;
  EXPECT_NE(summary.find("[B]"), std::string::npos) << summary;
  EXPECT_EQ(summary.substr(summary.size() - 11), "Level Done\n");
  EXPECT_TRUE((*lc)->validate().ok());
  EXPECT_TRUE((*lc)->close().ok());
}

}  // namespace
}  // namespace vallow
