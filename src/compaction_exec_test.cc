#include "compaction_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "levels.h"
#include "levels_testutil.h"
#include "manifest.h"
#include "meta.h"
#include "table/iterator.h"
#include "value_pointer.h"
#include "y/key.h"
#include "z/fault_injection_fs_testutil.h"
#include "z/task_pool.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;
using TablePtr = std::shared_ptr<table::Table>;

struct Entry {
  std::string key;
  uint64_t version = 1;
  uint8_t meta = 0;
  std::string value = "v";
  uint64_t expiresAt = 0;
};

// A value-log pointer to `len` bytes of file `fid`.
Entry Ptr(std::string key, uint64_t version, uint32_t fid, uint32_t len, uint8_t meta = 0) {
  ValuePointer vp;
  vp.Fid = fid;
  vp.Len = len;
  vp.Offset = 20;
  return {std::move(key), version, static_cast<uint8_t>(meta | bitValuePointer), vp.Encode()};
}

std::string Name(std::string_view key) {
  return fmt::format("{}@{}", y::ParseKey(key), y::ParseTs(key));
}

// Every entry of the tables, in their order, as "key@version".
std::vector<std::string> Contents(const std::vector<TablePtr>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) {
    auto it = t->NewIterator(table::IterOptions{});
    for (it->Rewind(); it->Valid(); it->Next()) out.push_back(Name(it->Key()));
    EXPECT_TRUE(it->status().ok()) << it->status();
    EXPECT_TRUE(it->Close().ok());
  }
  return out;
}

std::vector<uint64_t> Ids(const std::vector<TablePtr>& tables) {
  std::vector<uint64_t> ids;
  for (const auto& t : tables) ids.push_back(t->ID());
  return ids;
}

std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A database directory with its manifest and levels controller; tables are
// placed straight into levels (and recorded in the manifest).
class ExecTest : public ::testing::Test {
 public:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  Options Opt() const {
    Options opt = DefaultOptions(dir_.path());
    opt.Logger = nullptr;
    opt.MaxLevels = 4;
    opt.NumVersionsToKeep = numVersions_;
    opt.BaseTableSize = 1 << 20;
    opt.ChecksumVerificationMode = options::VerifyBlock;
    opt.NumLevelZeroTables = numLevelZeroTables_;
    opt.NumCompactors = 2;
    opt.FS = &fs_;
    return opt;
  }
  void Open() {
    auto mf = openOrCreateManifestFile(Opt());
    ASSERT_TRUE(mf.ok()) << mf.status();
    mf_ = std::move(mf->file);
    LevelsDeps d;
    d.opt = Opt();
    d.tableOpts = testing::SmallTableOptions();
    d.tableOpts.ChkMode = options::VerifyBlock;
    d.tableOpts.FS = &fs_;
    // Every table counts as old enough for any age rule.
    d.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
    d.manifest = mf_.get();
    d.compactionPool = pool_.get();
    d.discardTs = [this] { return discardTs_.load(); };
    d.updateDiscardStats = [this](const std::map<uint32_t, int64_t>& m) {
      std::lock_guard<std::mutex> l(discardMu_);
      for (auto [fid, n] : m) discarded_[fid] += n;
      return Status();
    };
    auto lc = newLevelsController(std::move(d), mf->manifest);
    ASSERT_TRUE(lc.ok()) << lc.status();
    lc_ = std::move(*lc);
  }
  void Close() {
    if (lc_) {
      EXPECT_TRUE(lc_->close().ok());
    }
    lc_.reset();
    if (mf_) {
      EXPECT_TRUE(mf_->close().ok());
    }
    mf_.reset();
  }

  // A table file of `entries` (in any order) at `level`, recorded in the
  // manifest.
  TablePtr Place(int level, std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return y::CompareKeys(y::KeyWithTs(a.key, a.version), y::KeyWithTs(b.key, b.version)) < 0;
    });
    table::Options topt = lc_->deps().tableOpts;
    table::Builder b(topt);
    for (const Entry& e : entries) {
      y::ValueStruct v;
      v.Meta = e.meta;
      v.Value = e.value;
      v.ExpiresAt = e.expiresAt;
      b.Add(y::KeyWithTs(e.key, e.version), v, 0);
    }
    const uint64_t id = lc_->reserveFileID();
    auto t = table::CreateTable(table::NewFilename(id, dir_.path()), &b);
    EXPECT_TRUE(t.ok()) << t.status();
    EXPECT_TRUE(mf_->addChanges({newCreateChange(id, level, 0, options::CompressionNone)}).ok());
    lc_->level(level)->addTable(*t);
    lc_->level(level)->sortTables();
    EXPECT_TRUE((*t)->DecrRef().ok());  // the level holds it now
    return *t;
  }

  std::vector<TablePtr> Tables(int level) {
    auto ts = lc_->level(level)->refTables();
    EXPECT_TRUE(releaseTables(ts).ok());
    return ts;
  }

  // A planned compaction of `top` at `from` into everything at `to`.
  CompactDef Def(int from, int to, std::vector<TablePtr> top) {
    CompactDef cd;
    cd.t = lc_->levelTargets();
    cd.thisLevel = lc_->level(from);
    cd.nextLevel = lc_->level(to);
    cd.top = std::move(top);
    cd.thisRange = getKeyRange(cd.top);
    if (from != to) cd.bot = Tables(to);
    cd.nextRange = cd.bot.empty() ? cd.thisRange : getKeyRange(cd.bot);
    return cd;
  }

  TempDir dir_;
  mutable z::FaultInjectionFileSystem fs_;  // Opt() is const
  int numVersions_ = 1;
  int numLevelZeroTables_ = 5;
  std::atomic<uint64_t> discardTs_{0};
  std::mutex discardMu_;
  std::map<uint32_t, int64_t> discarded_;
  std::unique_ptr<ManifestFile> mf_;
  std::unique_ptr<LevelsController> lc_;
  // Handed to the levels at Open(); null gives each compaction its own.
  std::unique_ptr<z::TaskPool> pool_;
};

// The shapes of compaction pool a test runs under: none (each compaction
// makes its own), one so small that most splits and table writes run on the
// thread that started them, and a roomy one.
struct PoolCase {
  const char* name;
  int workers;  // 0: none
  size_t queue;
};
const std::vector<PoolCase> kPoolCases = {
    {"own pool", 0, 0},
    {"shared, one worker", 1, 1},
    {"shared, roomy", 4, 16},
};

// ExecTest that starts over in an empty directory with the pool of a case.
class PoolExecTest : public ExecTest {
 public:
  void StartOver(const PoolCase& pc) {
    Close();
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    pool_.reset();
    if (pc.workers > 0) pool_ = std::make_unique<z::TaskPool>(pc.workers, pc.queue);
    Open();
  }
};

// Keys k0000.. of `n` entries at version 9 with 40-byte values: enough
// bytes for many small tables.
std::vector<Entry> ManyKeys(int n) {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i)
    out.push_back({fmt::format("k{:04d}", i), 9, 0, std::string(40, 'x')});
  return out;
}

// Which versions a merge of level 1 into level 2 keeps. Level 3 holds
// `deeper` (when set), which makes deletion markers stay.
TEST(CompactionExecTest, VersionsKeptAndDropped) {
  const uint64_t past = 1000;  // expired long ago (Unix seconds)
  struct Case {
    std::string name;
    int numVersions;
    uint64_t discardTs;
    std::vector<std::string> dropPrefixes;
    std::vector<Entry> top, bot, deeper;
    std::vector<std::string> want;
    std::map<uint32_t, int64_t> wantDiscard;
  };
  const std::vector<Case> cases = {
      {"keep one: older versions go, their value-log bytes counted",
       1,
       10,
       {},
       {Ptr("a", 9, 1, 100)},
       {Ptr("a", 7, 1, 30), Ptr("a", 5, 2, 50), {"b", 3}},
       {},
       {"a@9", "b@3"},
       {{1, 30}, {2, 50}}},
      {"keep two", 2, 10, {}, {{"a", 9}, {"a", 7}}, {{"a", 5}}, {}, {"a@9", "a@7"}, {}},
      {"versions above discardTs stay",
       1,
       6,
       {},
       {{"a", 9}, {"a", 7}},
       {{"a", 5}, {"a", 3}},
       {},
       {"a@9", "a@7", "a@5"},
       {}},
      {"delete marker, nothing deeper: marker and older versions go",
       3,
       10,
       {},
       {{"a", 9, bitDelete, ""}},
       {Ptr("a", 7, 4, 70), {"b", 2}},
       {},
       {"b@2"},
       {{4, 70}}},
      {"delete marker over a deeper level: the marker stays",
       3,
       10,
       {},
       {{"a", 9, bitDelete, ""}},
       {{"a", 7}, {"b", 2}},
       {{"a", 1}},
       {"a@9", "b@2"},
       {}},
      {"delete marker above discardTs stays with what is below",
       1,
       8,
       {},
       {{"a", 9, bitDelete, ""}},
       {{"a", 7}, {"a", 5}},
       {},
       {"a@9", "a@7"},
       {}},
      {"expired entry goes",
       3,
       10,
       {},
       {{"a", 9, 0, "x", past}},
       {{"a", 7}, {"b", 2}},
       {},
       {"b@2"},
       {}},
      {"discard bit drops older versions, keeps itself",
       5,
       10,
       {},
       {{"a", 9, bitDiscardEarlierVersions}},
       {{"a", 7}, {"a", 5}, {"b", 2}},
       {},
       {"a@9", "b@2"},
       {}},
      {"merge entries are never dropped",
       1,
       10,
       {},
       {{"a", 9, bitMergeEntry}, {"a", 8, bitMergeEntry}},
       {{"a", 7, bitMergeEntry}},
       {},
       {"a@9", "a@8", "a@7"},
       {}},
      {"dropped prefix",
       3,
       0,
       {"p"},
       {{"pa", 9}, {"q", 9}},
       {Ptr("pb", 3, 6, 60), {"r", 3}},
       {},
       {"q@9", "r@3"},
       {{6, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fixture : ExecTest {
      void TestBody() override {}
    } f;
    f.numVersions_ = c.numVersions;
    f.SetUp();
    f.discardTs_ = c.discardTs;
    TablePtr top = f.Place(1, c.top);
    f.Place(2, c.bot);
    if (!c.deeper.empty()) f.Place(3, c.deeper);
    CompactDef cd = f.Def(1, 2, {top});
    cd.dropPrefixes = c.dropPrefixes;
    ASSERT_TRUE(f.lc_->runCompactDef(0, 1, &cd).ok());
    EXPECT_EQ(Contents(f.Tables(2)), c.want);
    EXPECT_EQ(f.lc_->level(1)->numTables(), 0);
    EXPECT_EQ(f.discarded_, c.wantDiscard);
    f.TearDown();
  }
}

TEST(CompactionExecTest, SplitsEndAfterEveryWidthLowerTables) {
  CompactDef cd;
  for (int i = 0; i < 10; ++i) {
    cd.bot.push_back(testing::MemTable(i + 1, testing::Range(i * 10, i * 10 + 5, 1)));
  }
  cd.thisRange = getKeyRange({cd.bot[0]});
  cd.nextRange = getKeyRange(cd.bot);
  addSplits(&cd);
  ASSERT_EQ(cd.splits.size(), 4u);
  const std::vector<std::string> ends = {"k0024", "k0054", "k0084"};
  for (size_t i = 0; i < ends.size(); ++i) {
    EXPECT_EQ(cd.splits[i].right, y::KeyWithTs(ends[i], 0)) << i;
    EXPECT_EQ(cd.splits[i + 1].left, cd.splits[i].right) << i;
  }
  EXPECT_EQ(cd.splits[0].left, cd.nextRange.left);
  EXPECT_TRUE(cd.splits[3].right.empty());

  CompactDef none;
  addSplits(&none);
  EXPECT_TRUE(none.splits.empty());
}

// Small tables and many lower tables: the merge runs in several splits and
// cuts many tables, yet every version of a user key lands in one table, the
// level stays sorted and nothing is lost.
TEST_F(ExecTest, SplitsKeepEveryVersionOfAKeyTogether) {
  Close();
  numVersions_ = 1000;
  Open();
  std::vector<Entry> top;
  std::set<std::string> want;
  for (int i = 0; i < 400; ++i) {
    const std::string k = fmt::format("k{:04d}", i);
    const int versions = i % 50 == 0 ? 60 : 1;  // some keys far beyond a table
    for (int v = 0; v < versions; ++v) {
      top.push_back({k, static_cast<uint64_t>(100 + v), 0, std::string(40, 'x')});
      want.insert(fmt::format("{}@{}", k, 100 + v));
    }
  }
  TablePtr t = Place(1, top);
  for (int i = 0; i < 20; ++i) {
    std::vector<Entry> bot;
    for (int j = 0; j < 20; ++j) {
      const std::string k = fmt::format("k{:04d}", i * 20 + j);
      bot.push_back({k, 1, 0, std::string(40, 'y')});
      want.insert(k + "@1");
    }
    Place(2, bot);
  }
  CompactDef cd = Def(1, 2, {t});
  cd.t.fileSz[2] = 2 << 10;
  ASSERT_TRUE(lc_->runCompactDef(0, 1, &cd).ok());
  EXPECT_EQ(cd.splits.size(), 5u);
  ASSERT_TRUE(lc_->validate().ok());
  auto out = Tables(2);
  EXPECT_GT(out.size(), 10u);
  std::map<std::string, uint64_t> tableOf;
  std::set<std::string> got;
  for (const auto& tt : out) {
    for (const std::string& e : Contents({tt})) {
      got.insert(e);
      const std::string user = e.substr(0, e.find('@'));
      auto [it, fresh] = tableOf.emplace(user, tt->ID());
      EXPECT_EQ(it->second, tt->ID()) << user << " is split across tables";
    }
  }
  EXPECT_EQ(got, want);
}

// A table wholly under a dropped prefix is deleted without being read: here
// it is damaged, and the compaction still succeeds.
TEST_F(ExecTest, DroppedPrefixTableIsNotRead) {
  TablePtr top = Place(1, {{"a", 5}, {"pz", 5}});
  std::vector<Entry> gone;
  for (int i = 0; i < 50; ++i) gone.push_back({fmt::format("p{:03d}", i), 3, 0, "value"});
  TablePtr doomed = Place(2, gone);
  const std::string fname = doomed->Filename();
  doomed.reset();
  // Damage the first block on disk; the open table's mapping sees it.
  {
    int fd = ::open(fname.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "\xff\xff\xff\xff", 4, 30), 4);
    ::close(fd);
  }
  CompactDef cd = Def(1, 2, {top});
  cd.dropPrefixes = {"p"};
  Status s = lc_->runCompactDef(0, 1, &cd);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(Contents(Tables(2)), std::vector<std::string>{"a@5"});
  EXPECT_FALSE(fs::exists(fname));
}

// A damaged block in an input fails the compaction: the levels, the
// manifest and the files stay as they were, and no key is lost.
TEST_F(ExecTest, DamagedInputFailsAndChangesNothing) {
  std::vector<Entry> bot;
  for (int i = 0; i < 200; ++i) bot.push_back({fmt::format("k{:04d}", i), 3, 0, "value"});
  TablePtr top = Place(1, {{"k0000", 9}, {"k0199", 9}});
  TablePtr low = Place(2, bot);
  ASSERT_GT(low->NumBlocks(), 2);
  {
    int fd = ::open(low->Filename().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "\xff\xff\xff\xff", 4, 600), 4);  // inside a later block
    ::close(fd);
  }
  const auto files = FilesIn(dir_.path());
  const Manifest before = mf_->manifest();
  CompactDef cd = Def(1, 2, {top});
  Status s = lc_->runCompactDef(0, 1, &cd);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("while running compactions for"), std::string::npos) << s;
  EXPECT_EQ(Ids(Tables(1)), Ids({top}));
  EXPECT_EQ(Ids(Tables(2)), Ids({low}));
  EXPECT_EQ(FilesIn(dir_.path()), files);
  EXPECT_EQ(mf_->manifest().Tables.size(), before.Tables.size());
}

// A manifest append that fails: nothing is installed, the new tables'
// files are gone, and a reopen from the manifest finds the inputs.
// After a successful compaction a reopen finds the outputs, even when the
// inputs' files are still on disk (a reader held them when the process
// stopped).
TEST_F(ExecTest, ResultIsRecordedBeforeItIsInstalled) {
  TablePtr top = Place(1, {{"a", 9}, {"c", 9}});
  TablePtr low = Place(2, {Ptr("a", 1, 3, 40), {"b", 1}, {"c", 1}});
  const auto files = FilesIn(dir_.path());
  discardTs_ = 10;  // a@1 would be dropped: its bytes count only once it is

  fs_.FailOn(z::FileOp::kWrite, "MANIFEST");
  {
    CompactDef cd = Def(1, 2, {top});
    ASSERT_FALSE(lc_->runCompactDef(0, 1, &cd).ok());
  }
  EXPECT_EQ(fs_.InjectedFaults(), 1);
  EXPECT_TRUE(discarded_.empty());
  fs_.ClearFaults();
  discardTs_ = 0;
  EXPECT_EQ(Ids(Tables(1)), Ids({top}));
  EXPECT_EQ(Ids(Tables(2)), Ids({low}));
  EXPECT_EQ(FilesIn(dir_.path()), files);
  top.reset();
  low.reset();
  Close();
  Open();
  ASSERT_EQ(Tables(1).size(), 1u);
  EXPECT_EQ(Contents(Tables(2)), (std::vector<std::string>{"a@1", "b@1", "c@1"}));

  // Held inputs keep their files past the install.
  std::vector<TablePtr> held = lc_->level(1)->refTables();
  std::vector<TablePtr> heldLow = lc_->level(2)->refTables();
  {
    CompactDef cd = Def(1, 2, Tables(1));
    ASSERT_TRUE(lc_->runCompactDef(0, 1, &cd).ok());
  }
  const std::vector<std::string> want = {"a@9", "a@1", "b@1", "c@9", "c@1"};
  EXPECT_EQ(Contents(Tables(2)), want);
  EXPECT_TRUE(fs::exists(held[0]->Filename()));
  const std::string heldName = held[0]->Filename();
  // Stop here, as a crash would: the manifest names the output only.
  lc_.reset();
  EXPECT_TRUE(mf_->close().ok());
  mf_.reset();
  Open();
  EXPECT_EQ(Tables(1).size(), 0u);
  EXPECT_EQ(Contents(Tables(2)), want);
  EXPECT_FALSE(fs::exists(heldName));  // not named: removed at open
  for (auto& t : held) (void)t->Close();
  for (auto& t : heldLow) (void)t->Close();
}

// Merging level 0 into itself, as planning chooses it, gives one table.
TEST_F(ExecTest, Level0IntoLevel0GivesOneTable) {
  std::set<std::string> want;
  for (int i = 0; i < 5; ++i) {
    std::vector<Entry> es;
    for (int j = 0; j < 100; ++j) {
      es.push_back({fmt::format("k{:04d}", j * 5 + i), static_cast<uint64_t>(i + 1), 0,
                    std::string(50, 'v')});
      want.insert(fmt::format("k{:04d}@{}", j * 5 + i, i + 1));
    }
    Place(0, es);
  }
  CompactDef cd;
  cd.compactorId = 0;
  cd.t = lc_->levelTargets();
  cd.thisLevel = lc_->level(0);
  ASSERT_TRUE(lc_->fillTablesL0ToL0(&cd));
  Status s = lc_->runCompactDef(0, 0, &cd);
  lc_->cstatus().deleteDef(cd);
  ASSERT_TRUE(s.ok()) << s;
  auto out = Tables(0);
  ASSERT_EQ(out.size(), 1u);
  auto got = Contents(out);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

TEST_F(ExecTest, EstimateSizeCountsTablesWhollyUnderThePrefix) {
  TablePtr inside = Place(1, {{"pa1", 1}, {"pa9", 1}});
  Place(1, {{"pa95", 1}, {"pb3", 1}});  // only partly under "pa"
  Place(2, {{"pa5", 1}, {"pa6", 1}});
  auto [disk, raw] = estimateSize(lc_.get(), "pa");
  const auto infos = lc_->getTableInfo();
  EXPECT_EQ(disk, uint64_t{infos[0].OnDiskSize} + infos[2].OnDiskSize);
  EXPECT_EQ(raw, uint64_t{infos[0].UncompressedSize} + infos[2].UncompressedSize);
  EXPECT_EQ(estimateSize(lc_.get(), "x"), (std::pair<uint64_t, uint64_t>{0, 0}));
}

// Several compactors on disjoint ranges of the same levels, each running
// a bounded number of compactions: every key written is still there, once,
// in sorted and disjoint levels, and the manifest agrees after a reopen.
TEST_F(PoolExecTest, ConcurrentCompactorsKeepEveryKey) {
  for (const PoolCase& pc : kPoolCases) {
    SCOPED_TRACE(pc.name);
    StartOver(pc);
    std::set<std::string> want;
    for (int i = 0; i < 40; ++i) {
      std::vector<Entry> es;
      for (int j = 0; j < 25; ++j) {
        const std::string k = fmt::format("k{:05d}", i * 25 + j);
        es.push_back({k, 5});
        want.insert(k + "@5");
      }
      Place(1, es);
      if (i % 4 == 0) {
        std::vector<Entry> low;
        for (int j = 0; j < 100; j += 3) {
          const std::string k = fmt::format("k{:05d}", i * 25 + j);
          low.push_back({k, 2});
          want.insert(k + "@2");
        }
        Place(2, low);
      }
    }
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int c = 0; c < 4; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < 15; ++i) {
          CompactionPriority p;
          p.level = 1;
          Status s = lc_->doCompact(c, p);
          if (s.ok()) done++;
          EXPECT_TRUE(s.ok() || s.Is(errFillTables)) << s;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(done.load(), 0);
    EXPECT_EQ(lc_->cstatus().numRanges(), 0u);
    auto all = [&] {
      std::set<std::string> got;
      size_t n = 0;
      for (int l = 0; l < lc_->numLevels(); ++l) {
        for (const std::string& e : Contents(Tables(l))) {
          got.insert(e);
          ++n;
        }
      }
      EXPECT_EQ(n, got.size()) << "an entry appears twice";
      return got;
    };
    ASSERT_TRUE(lc_->validate().ok());
    EXPECT_EQ(all(), want);
    Close();
    Open();
    EXPECT_EQ(all(), want);
  }
}

// A table that nothing in the next level overlaps moves down unchanged,
// keeping its id and file; the levels stay sorted and disjoint, and a reopen
// from the manifest finds it at its new level. Into the last level, over
// overlapping tables, or from level 0 it is rewritten instead.
TEST_F(ExecTest, TableWithoutOverlapMovesDown) {
  struct Case {
    std::string name;
    int from;
    std::vector<Entry> lower;  // placed at from + 1 first
    bool moved;
  };
  const std::vector<Case> cases = {
      {"gap between lower tables", 1, {{"a", 1}, {"b", 1}}, true},
      {"empty lower level", 1, {}, true},
      {"overlapping lower table", 1, {{"k5", 1}}, false},
      {"into the last level", 2, {{"a", 1}}, false},
      {"from level 0", 0, {{"a", 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    Open();
    const int to = c.from + 1;
    if (!c.lower.empty()) {
      Place(to, c.lower);
      Place(to, {{"x", 1}, {"z", 1}});
    }
    TablePtr t = Place(c.from, {{"k1", 5}, {"k5", 5}, {"k9", 5}});
    const uint64_t id = t->ID();
    const std::string file = t->Filename();
    t.reset();

    CompactionPriority p;
    p.level = c.from;
    p.adjusted = 0;  // forced: no score needed
    p.t = lc_->levelTargets();
    if (c.from == 0) p.t.baseLevel = 1;
    CompactDef cd;
    cd.t = p.t;
    cd.p = p;
    cd.thisLevel = lc_->level(c.from);
    cd.nextLevel = lc_->level(to);
    ASSERT_TRUE(c.from == 0 ? lc_->fillTablesL0(&cd) : lc_->fillTables(&cd));
    EXPECT_EQ(canMoveDown(*lc_, cd), c.moved);
    Status s = lc_->runCompactDef(0, c.from, &cd);
    lc_->cstatus().deleteDef(cd);
    ASSERT_TRUE(s.ok()) << s;

    EXPECT_TRUE(lc_->validate().ok());
    EXPECT_EQ(Tables(c.from).size(), 0u);
    auto idsAt = [&] {
      std::set<uint64_t> ids;
      for (const auto& lt : Tables(to)) ids.insert(lt->ID());
      return ids;
    };
    EXPECT_EQ(idsAt().count(id) == 1, c.moved);
    EXPECT_EQ(fs::exists(file), c.moved);
    std::vector<std::string> keys;
    for (const std::string& e : Contents(Tables(to))) {
      if (e[0] == 'k') keys.push_back(e);
    }
    std::vector<std::string> want = {"k1@5", "k5@5", "k9@5"};
    if (c.name == "overlapping lower table") want.insert(want.begin() + 2, "k5@1");
    EXPECT_EQ(keys, want);
    Close();
    Open();
    EXPECT_TRUE(lc_->validate().ok());
    EXPECT_EQ(Tables(c.from).size(), 0u);
    EXPECT_EQ(idsAt().count(id) == 1, c.moved);
    EXPECT_EQ(mf_->manifest().Tables.count(id) == 1, c.moved);
  }
}

// A move the manifest cannot record leaves the table where it was, with its
// file, also after a reopen.
TEST_F(ExecTest, UnrecordedMoveChangesNothing) {
  TablePtr t = Place(1, {{"k1", 5}, {"k9", 5}});
  CompactDef cd = Def(1, 2, {t});
  ASSERT_TRUE(canMoveDown(*lc_, cd));
  fs_.FailOn(z::FileOp::kWrite, "MANIFEST");
  EXPECT_FALSE(lc_->runCompactDef(0, 1, &cd).ok());
  fs_.ClearFaults();
  EXPECT_EQ(Ids(Tables(1)), Ids({t}));
  EXPECT_TRUE(Tables(2).empty());
  const std::string file = t->Filename();
  EXPECT_TRUE(fs::exists(file));
  const uint64_t id = t->ID();
  t.reset();
  cd = CompactDef();
  Close();
  Open();
  ASSERT_EQ(Tables(1).size(), 1u);
  EXPECT_EQ(Tables(1)[0]->ID(), id);
  EXPECT_EQ(Contents(Tables(1)), (std::vector<std::string>{"k1@5", "k9@5"}));
}

// Planning a level above 0 takes first the table that overlaps the fewest
// lower-level bytes for its own size, not the oldest one.
TEST_F(ExecTest, PlanningPrefersTheLeastOverlap) {
  std::vector<Entry> wide;
  for (int i = 0; i < 200; ++i)
    wide.push_back({fmt::format("a{:04d}", i), 1, 0, std::string(40, 'w')});
  Place(2, wide);
  Place(2, {{"m1", 1}, {"m2", 1}});
  TablePtr old = Place(1, {{"a0001", 3}, {"a0100", 3}});  // overlaps the wide table
  TablePtr young = Place(1, {{"m1", 7}, {"m3", 7}});      // overlaps two keys
  CompactionPriority p;
  p.level = 1;
  p.t = lc_->levelTargets();
  CompactDef cd;
  cd.t = p.t;
  cd.p = p;
  cd.thisLevel = lc_->level(1);
  cd.nextLevel = lc_->level(2);
  ASSERT_TRUE(lc_->fillTables(&cd));
  EXPECT_EQ(Ids(cd.top), Ids({young}));
  lc_->cstatus().deleteDef(cd);
}

// The level-0 compaction of a closing database moves level 0 down; an
// empty level 0 is not an error.
TEST_F(ExecTest, Level0CompactionOnClose) {
  EXPECT_TRUE(compactL0OnClose(lc_.get()).ok());
  Place(0, {{"a", 2}, {"b", 2}});
  Place(0, {{"a", 3}});
  ASSERT_TRUE(compactL0OnClose(lc_.get()).ok());
  EXPECT_EQ(lc_->level(0)->numTables(), 0);
  const Targets t = lc_->levelTargets();
  EXPECT_EQ(Contents(Tables(t.baseLevel)), (std::vector<std::string>{"a@3", "a@2", "b@2"}));
}

// The compactor tasks run real compactions: level 0 filled past its limit
// drains into the levels below, and nothing is lost.
TEST_F(ExecTest, CompactorsDrainLevel0) {
  Close();
  numLevelZeroTables_ = 2;
  Open();
  std::set<std::string> want;
  for (int i = 0; i < 6; ++i) {
    std::vector<Entry> es;
    for (int j = 0; j < 50; ++j) {
      es.push_back({fmt::format("k{:04d}", j), static_cast<uint64_t>(i + 1)});
      want.insert(fmt::format("k{:04d}@{}", j, i + 1));
    }
    Place(0, es);
  }
  z::Closer compactors(0);
  lc_->startCompact(&compactors);
  for (int i = 0; i < 2000 && lc_->level(0)->numTables() >= 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  compactors.SignalAndWait();
  EXPECT_LT(lc_->level(0)->numTables(), 2);
  std::set<std::string> got;
  for (int l = 0; l < lc_->numLevels(); ++l) {
    for (const std::string& e : Contents(Tables(l))) got.insert(e);
  }
  EXPECT_EQ(got, want);
}

// A table that cannot be written (its file name is taken) fails the whole
// compaction before the manifest hears of it: the levels stay, and every
// table already built is deleted again.
TEST_F(ExecTest, FailedTableWriteDeletesWhatWasBuilt) {
  TablePtr t = Place(1, ManyKeys(300));
  TablePtr low = Place(2, {{"k0000", 1}, {"k0299", 1}});
  const uint64_t next = lc_->reserveFileID();
  const std::string taken = table::NewFilename(next + 3, dir_.path());
  { std::ofstream(taken) << "not a table"; }
  const auto files = FilesIn(dir_.path());
  const size_t recorded = mf_->manifest().Tables.size();
  CompactDef cd = Def(1, 2, {t});
  cd.t.fileSz[2] = 2 << 10;  // many small tables
  Status s = lc_->runCompactDef(0, 1, &cd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(Ids(Tables(1)), Ids({t}));
  EXPECT_EQ(Ids(Tables(2)), Ids({low}));
  EXPECT_EQ(FilesIn(dir_.path()), files);
  EXPECT_EQ(mf_->manifest().Tables.size(), recorded);
}

// A compaction in several splits whose table fails, either as its split
// starts it (the file name is taken) or as a writer finishes it (the sync
// fails), under every shape of pool: the compaction fails, the levels and
// the manifest stay as they were, and no table file it made is left.
TEST_F(PoolExecTest, FailedTableFailsTheCompactionAndLeavesNoFile) {
  enum class Fault { kNameTaken, kSyncFails };
  for (const PoolCase& pc : kPoolCases) {
    for (Fault fault : {Fault::kNameTaken, Fault::kSyncFails}) {
      SCOPED_TRACE(
          fmt::format("{}, {}", pc.name, fault == Fault::kNameTaken ? "name taken" : "sync fails"));
      StartOver(pc);
      TablePtr t = Place(1, ManyKeys(900));
      for (int i = 0; i < 9; ++i) {
        Place(2, {{fmt::format("k{:04d}", i * 100), 1}, {fmt::format("k{:04d}", i * 100 + 99), 1}});
      }
      const std::vector<TablePtr> low = Tables(2);
      std::string taken;
      const int faultsBefore = fs_.InjectedFaults();
      if (fault == Fault::kNameTaken) {
        taken = table::NewFilename(lc_->reserveFileID() + 7, dir_.path());
        std::ofstream(taken) << "not a table";
      } else {
        fs_.FailOn(z::FileOp::kSync, ".sst", 6, 1);
      }
      const auto files = FilesIn(dir_.path());
      const size_t recorded = mf_->manifest().Tables.size();
      CompactDef cd = Def(1, 2, {t});
      cd.t.fileSz[2] = 2 << 10;  // many small tables
      Status s = lc_->runCompactDef(0, 1, &cd);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(cd.splits.size(), 3u);
      if (fault == Fault::kSyncFails) {
        EXPECT_EQ(fs_.InjectedFaults(), faultsBefore + 1);
      }
      fs_.ClearFaults();
      EXPECT_EQ(Ids(Tables(1)), Ids({t}));
      EXPECT_EQ(Ids(Tables(2)), Ids(low));
      EXPECT_EQ(FilesIn(dir_.path()), files);
      EXPECT_EQ(mf_->manifest().Tables.size(), recorded);
      // The same compaction succeeds once nothing is in its way.
      if (!taken.empty()) fs::remove(taken);
      CompactDef again = Def(1, 2, {t});
      again.t.fileSz[2] = 2 << 10;
      ASSERT_TRUE(lc_->runCompactDef(0, 1, &again).ok());
      EXPECT_EQ(Contents(Tables(2)).size(), 900u + 18u);
    }
  }
}

// An in-memory database compacts into in-memory tables, with no manifest.
TEST(CompactionExecMemTest, InMemory) {
  Options opt = DefaultOptions("");
  opt.InMemory = true;
  opt.Logger = nullptr;
  opt.MaxLevels = 3;
  LevelsDeps d;
  d.opt = opt;
  d.tableOpts = testing::SmallTableOptions();
  d.manifest = nullptr;
  d.discardTs = [] { return uint64_t{100}; };
  auto lc = newLevelsController(std::move(d), createManifest());
  ASSERT_TRUE(lc.ok()) << lc.status();
  auto top = testing::MemTable(1, {{"a", 9, "new"}, {"b", 9, "", bitDelete}});
  auto bot = testing::MemTable(2, {{"a", 5, "old"}, {"b", 5, "old"}, {"c", 5, "old"}});
  (*lc)->level(1)->initTables({top});
  (*lc)->level(2)->initTables({bot});
  CompactDef cd;
  cd.t = (*lc)->levelTargets();
  cd.thisLevel = (*lc)->level(1);
  cd.nextLevel = (*lc)->level(2);
  cd.top = {top};
  cd.bot = {bot};
  cd.thisRange = getKeyRange(cd.top);
  cd.nextRange = getKeyRange(cd.bot);
  Status s = (*lc)->runCompactDef(0, 1, &cd);
  ASSERT_TRUE(s.ok()) << s;
  auto out = (*lc)->level(2)->refTables();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->IsInmemory());
  EXPECT_EQ(Contents(out), (std::vector<std::string>{"a@9", "c@5"}));
  EXPECT_TRUE(releaseTables(out).ok());
  EXPECT_TRUE((*lc)->close().ok());
}

}  // namespace
}  // namespace vallow
