#include "compaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "levels.h"
#include "levels_testutil.h"
#include "manifest.h"
#include "y/key.h"

namespace vallow {
namespace {

using testing::MemTable;
using testing::Range;
using TablePtr = std::shared_ptr<table::Table>;

KeyRange KR(std::string a, std::string b) {
  KeyRange r;
  r.left = y::KeyWithTs(a, UINT64_MAX);
  r.right = y::KeyWithTs(b, 0);
  return r;
}

TEST(KeyRangeTest, ExtendAndOverlap) {
  struct Case {
    KeyRange a, b;
    bool overlaps;
  };
  const std::vector<Case> cases = {
      {KR("b", "d"), KR("c", "e"), true},
      {KR("b", "d"), KR("d", "e"), true},  // a shared boundary key
      {KR("b", "d"), KR("e", "f"), false},
      {KR("e", "f"), KR("b", "d"), false},
      {KeyRange(), KR("b", "d"), true},  // empty overlaps everything
      {KR("b", "d"), KeyRange(), false},
      {infRange(), KR("b", "d"), true},
      {KR("b", "d"), infRange(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.overlapsWith(c.b), c.overlaps) << c.a.String() << " " << c.b.String();
  }

  KeyRange r;
  r.extend(KeyRange());
  EXPECT_TRUE(r.isEmpty());
  r.extend(KR("c", "d"));
  EXPECT_EQ(r, KR("c", "d"));
  r.extend(KR("a", "b"));
  EXPECT_EQ(r, KR("a", "d"));
  r.extend(KR("b", "z"));
  EXPECT_EQ(r, KR("a", "z"));
  r.extend(infRange());
  EXPECT_TRUE(r.inf);

  // A table's range covers every version of its boundary user keys.
  auto t = MemTable(1, {{"k1", 5, "x"}, {"k3", 2, "y"}});
  KeyRange tr = getKeyRange({t});
  EXPECT_TRUE(tr.overlapsWith(KR("k1", "k1")));
  EXPECT_LT(y::CompareKeys(tr.left, y::KeyWithTs("k1", UINT64_MAX - 1)), 0);
  EXPECT_GT(y::CompareKeys(tr.right, y::KeyWithTs("k3", 0)), -1);
}

class PlanningTest : public ::testing::Test {
 protected:
  std::unique_ptr<LevelsController> Make(Options opt) {
    opt.InMemory = true;
    opt.Logger = nullptr;
    LevelsDeps deps;
    deps.opt = opt;
    deps.now = [this] { return now_; };
    deps.discardTs = [this] { return discardTs_.load(); };
    auto lc = newLevelsController(std::move(deps), createManifest());
    EXPECT_TRUE(lc.ok()) << lc.status();
    return lc.ok() ? std::move(*lc) : nullptr;
  }
  static Options Opts() {
    Options opt = DefaultOptions("");
    opt.BaseLevelSize = 1000;
    opt.LevelSizeMultiplier = 10;
    opt.BaseTableSize = 500;
    opt.TableSizeMultiplier = 2;
    opt.MemTableSize = 4000;
    opt.NumLevelZeroTables = 5;
    opt.NumLevelZeroTablesStall = 15;
    return opt;
  }

  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::now() + std::chrono::hours(2);
  std::atomic<uint64_t> discardTs_{0};
};

TEST_F(PlanningTest, LevelTargets) {
  auto big = MemTable(1, Range(0, 2000, 1, 60));  // over 100 KB
  auto small = MemTable(2, Range(0, 20, 1));
  const int64_t S = big->Size();
  ASSERT_GT(S, 100 * 1000);  // level 6 target / 100 > BaseLevelSize

  struct Case {
    std::string name;
    int maxLevels;
    std::vector<std::pair<int, TablePtr>> tables;
    int wantBase;
  };
  const std::vector<Case> cases = {
      {"empty", 7, {}, 6},
      // Targets S, S/10, S/100, max(S/1000, 1000): level 3 is the first
      // small enough; empty levels 3 and 4 move it down to 5.
      {"only last level", 7, {{6, big}}, 5},
      {"levels 3 and 4 hold data", 7, {{6, big}, {3, small}, {4, small}}, 3},
      // Level 4 empty and level 5 below its target: the base moves past 4.
      {"empty base over a small level", 7, {{6, big}, {5, small}}, 5},
      // Even level 1's target is above the base size: level 1 is the base.
      {"oversized tree", 3, {{2, big}, {1, small}}, 1},
  };
  for (const Case& c : cases) {
    Options opt = Opts();
    opt.MaxLevels = c.maxLevels;
    auto lc = Make(opt);
    for (const auto& [lvl, t] : c.tables) lc->level(lvl)->addTable(t);
    Targets t = lc->levelTargets();
    EXPECT_EQ(t.baseLevel, c.wantBase) << c.name;
    const int L = c.maxLevels;
    EXPECT_EQ(t.targetSz[0], 0) << c.name;
    EXPECT_EQ(t.fileSz[0], opt.MemTableSize) << c.name;
    for (int i = 1; i < L; ++i) EXPECT_GE(t.targetSz[i], opt.BaseLevelSize) << c.name;
    if (c.tables.empty()) {
      for (int i = 1; i < L; ++i) EXPECT_EQ(t.targetSz[i], opt.BaseLevelSize) << c.name;
    }
    if (c.name == "only last level") {
      EXPECT_EQ(t.targetSz[6], S);
      EXPECT_EQ(t.targetSz[5], S / 10);
      EXPECT_EQ(t.targetSz[4], S / 100);
      EXPECT_EQ(t.targetSz[3], std::max<int64_t>(S / 1000, 1000));
      // Levels down to the first small target get the base table size;
      // each deeper level doubles it.
      EXPECT_EQ(t.fileSz[3], 500);
      EXPECT_EQ(t.fileSz[4], 1000);
      EXPECT_EQ(t.fileSz[6], 4000);
    }
    if (c.name == "oversized tree") {
      EXPECT_EQ(t.fileSz[1], opt.BaseTableSize);
    }
  }
}

// Level 0 compacts into a level at least as big as the batch it brings
// (NumLevelZeroTables tables of the last flush's size, B): smaller levels in
// between would only pass its bytes on, one more write of each. Against a
// last level of S the base size is the geometric mean of B and S, at most
// the multiplier times B. Table sizes stay those the base size option alone
// gives.
TEST_F(PlanningTest, BaseLevelTakesLevelZeroBatch) {
  auto big = MemTable(1, Range(0, 2000, 1, 300));
  const int64_t S = big->Size();
  struct Case {
    std::string name;
    int flushedKeys;  // keys of the flushed table; 0: no flush yet
    int wantBase;
    int laterKeys = 0;  // keys of a smaller table flushed after it (a sync, a close)
  };
  // Levels 3 to 6 hold data, so only the targets move the base level.
  const std::vector<Case> cases = {
      {"no flush yet", 0, 3},
      // S/1000 < B < S/100: the base size is 10 B, level 4's target.
      {"large tree", 4, 4},
      // S/100 < B < S/10: the mean of B and S passes level 5's S/10.
      {"two levels below level 0", 40, 5},
      {"a smaller flush after keeps the batch", 40, 5, 4},
      {"batch above the last level", 2000, 6},
  };
  for (const Case& c : cases) {
    Options opt = Opts();
    auto lc = Make(opt);
    lc->level(6)->addTable(big);
    lc->level(3)->addTable(MemTable(2, Range(0, 20, 1)));
    lc->level(4)->addTable(MemTable(3, Range(0, 20, 1)));
    lc->level(5)->addTable(MemTable(5, Range(0, 20, 1)));
    int64_t B = 0;
    if (c.flushedKeys > 0) {
      auto flushed = MemTable(4, Range(0, c.flushedKeys, 2, 80));
      B = 5 * flushed->Size();
      ASSERT_TRUE(lc->addLevel0Table(flushed).ok()) << c.name;
    }
    if (c.laterKeys > 0) {
      ASSERT_TRUE(lc->addLevel0Table(MemTable(6, Range(0, c.laterKeys, 2, 80))).ok()) << c.name;
    }
    int64_t base = opt.BaseLevelSize;  // the base size the case expects
    if (c.wantBase == 4) {
      ASSERT_TRUE(B > S / 1000 && B < S / 100) << c.name << " B=" << B << " S=" << S;
      base = 10 * B;
    } else if (c.wantBase == 5) {
      ASSERT_TRUE(B > S / 100 && B < S / 10) << c.name << " B=" << B << " S=" << S;
      base = static_cast<int64_t>(std::sqrt(static_cast<double>(B) * static_cast<double>(S)));
    } else if (c.wantBase == 6) {
      ASSERT_GT(B, S) << c.name;
      base = B;
    }

    Targets t = lc->levelTargets();
    EXPECT_EQ(t.baseLevel, c.wantBase) << c.name;
    EXPECT_EQ(t.targetSz[c.wantBase], std::max(base, c.wantBase == 6 ? S : int64_t{0})) << c.name;
    EXPECT_EQ(t.targetSz[6], std::max(S, base)) << c.name;
    EXPECT_EQ(t.targetSz[5], std::max(S / 10, base)) << c.name;
    for (int i = 1; i < 7; ++i) EXPECT_GE(t.targetSz[i], base) << c.name << " level " << i;
    EXPECT_EQ(t.fileSz[3], 500) << c.name;
    EXPECT_EQ(t.fileSz[4], 1000) << c.name;
    EXPECT_EQ(t.fileSz[6], 4000) << c.name;
  }
}

TEST_F(PlanningTest, Level0PriorityAndCompactorZero) {
  auto lc = Make(Opts());
  for (int i = 1; i <= 4; ++i) lc->level(0)->addTable(MemTable(i, Range(0, 10, i)));
  auto prios = lc->pickCompactLevels(nullptr);
  EXPECT_TRUE(prios.empty()) << "score 0.8 is not listed";

  lc->level(0)->addTable(MemTable(5, Range(0, 10, 5)));
  prios = lc->pickCompactLevels(nullptr);
  ASSERT_EQ(prios.size(), 1u);
  EXPECT_EQ(prios[0].level, 0);
  EXPECT_DOUBLE_EQ(prios[0].score, 1.0);
  // An empty base level (score below 0.01) raises level 0's priority.
  EXPECT_DOUBLE_EQ(prios[0].adjusted, 100.0);

  // An overfull base level lowers it below 1: only compactor 0 still runs
  // level 0 then.
  Options opt = Opts();
  opt.MaxLevels = 3;
  auto lc2 = Make(opt);
  for (int i = 1; i <= 5; ++i) lc2->level(0)->addTable(MemTable(i, Range(0, 10, i)));
  lc2->level(2)->addTable(MemTable(10, Range(0, 400, 1, 40)));
  lc2->level(1)->addTable(MemTable(11, Range(0, 400, 1, 40)));
  prios = lc2->pickCompactLevels(nullptr);
  ASSERT_FALSE(prios.empty());
  auto l0 = std::find_if(prios.begin(), prios.end(), [](auto& p) { return p.level == 0; });
  ASSERT_NE(l0, prios.end());
  EXPECT_LT(l0->adjusted, 1.0);
  EXPECT_NE(prios[0].level, 0);  // level 1 sorts first

  std::vector<int> ran;
  std::mutex mu;
  lc2->setCompactionRunner([&](int id, int level, CompactDef*) {
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(id * 10 + level);
    return Status::Internal("not run");
  });
  std::vector<CompactionPriority> buf;
  lc2->runOnce(1, &buf);
  lc2->runOnce(0, &buf);
  // Compactor 1 runs level 1 (adjusted >= 1) but never level 0; compactor
  // 0 starts with level 0.
  ASSERT_FALSE(ran.empty());
  for (int r : ran) {
    if (r / 10 == 1) {
      EXPECT_NE(r % 10, 0) << r;
    }
  }
  auto first0 = std::find_if(ran.begin(), ran.end(), [](int r) { return r / 10 == 0; });
  ASSERT_NE(first0, ran.end());
  EXPECT_EQ(*first0 % 10, 0);
  EXPECT_EQ(lc2->cstatus().numRanges(), 0u);
  EXPECT_EQ(lc2->cstatus().numTables(), 0u);
}

TEST_F(PlanningTest, Level0ToBaseTakesOldestOverlappingRun) {
  Options opt = Opts();
  opt.MaxLevels = 3;
  auto lc = Make(opt);
  // Oldest first: 1 and 2 overlap, 3 does not overlap them, 4 overlaps 1.
  lc->level(0)->addTable(MemTable(1, Range(0, 10, 1)));
  lc->level(0)->addTable(MemTable(2, Range(5, 15, 2)));
  lc->level(0)->addTable(MemTable(3, Range(50, 60, 3)));
  lc->level(0)->addTable(MemTable(4, Range(0, 3, 4)));
  lc->level(1)->initTables({MemTable(20, Range(0, 4, 1)), MemTable(21, Range(12, 20, 1)),
                            MemTable(22, Range(30, 40, 1))});
  CompactDef cd;
  cd.thisLevel = lc->level(0);
  cd.nextLevel = lc->level(1);
  cd.t = lc->levelTargets();
  ASSERT_TRUE(lc->fillTablesL0ToLbase(&cd));
  std::vector<uint64_t> top, bot;
  for (auto& t : cd.top) top.push_back(t->ID());
  for (auto& t : cd.bot) bot.push_back(t->ID());
  EXPECT_EQ(top, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(bot, (std::vector<uint64_t>{20, 21}));

  // The same range is under compaction now: a second plan is refused.
  CompactDef cd2;
  cd2.thisLevel = lc->level(0);
  cd2.nextLevel = lc->level(1);
  cd2.t = cd.t;
  EXPECT_FALSE(lc->fillTablesL0ToLbase(&cd2));
  // A priority between 0 and 1 declines before looking.
  cd2.p.adjusted = 0.5;
  EXPECT_FALSE(lc->fillTablesL0ToLbase(&cd2));
  lc->cstatus().deleteDef(cd);
  EXPECT_EQ(lc->cstatus().numRanges(), 0u);
  EXPECT_EQ(lc->cstatus().numTables(), 0u);
}

TEST_F(PlanningTest, Level0ToLevel0) {
  auto lc = Make(Opts());
  for (int i = 1; i <= 5; ++i) lc->level(0)->addTable(MemTable(i, Range(0, 10, i)));
  struct Case {
    std::string name;
    int compactor;
    std::chrono::seconds age;
    bool want;
  };
  const std::vector<Case> cases = {
      {"other compactors never", 1, std::chrono::seconds(20), false},
      {"tables too young", 0, std::chrono::seconds(5), false},
      {"old enough", 0, std::chrono::seconds(11), true},
  };
  for (const Case& c : cases) {
    now_ = std::chrono::system_clock::now() + c.age;
    CompactDef cd;
    cd.compactorId = c.compactor;
    cd.thisLevel = lc->level(0);
    cd.nextLevel = lc->level(0);
    cd.t = lc->levelTargets();
    EXPECT_EQ(lc->fillTablesL0ToL0(&cd), c.want) << c.name;
    if (!c.want) continue;
    EXPECT_EQ(cd.top.size(), 5u);
    EXPECT_TRUE(cd.thisRange.inf);
    EXPECT_EQ(cd.t.fileSz[0], 4294967295);
    // Its tables are taken: a second merge finds too few.
    CompactDef again = cd;
    again.top.clear();
    EXPECT_FALSE(lc->fillTablesL0ToL0(&again));
    lc->cstatus().deleteDef(cd);
    EXPECT_EQ(lc->cstatus().numTables(), 0u);
    EXPECT_EQ(lc->cstatus().numRanges(), 0u);
  }
}

// Compactors planning at once never hold the same table or overlapping
// ranges of one level, and every compaction gives its ranges back.
TEST_F(PlanningTest, ConcurrentCompactionsStayDisjoint) {
  Options opt = Opts();
  opt.MaxLevels = 4;
  auto lc = Make(opt);
  std::vector<TablePtr> l1, l2;
  for (int i = 0; i < 12; ++i) l1.push_back(MemTable(100 + i, Range(i * 10, i * 10 + 8, 1, 60)));
  for (int i = 0; i < 6; ++i) l2.push_back(MemTable(200 + i, Range(i * 20, i * 20 + 15, 1)));
  lc->level(1)->initTables(l1);
  lc->level(2)->initTables(l2);

  std::mutex mu;
  std::set<uint64_t> inUse;
  std::atomic<int> ran{0}, clashes{0};
  lc->setCompactionRunner([&](int, int, CompactDef* cd) {
    std::vector<uint64_t> ids;
    for (auto& t : cd->top) ids.push_back(t->ID());
    for (auto& t : cd->bot) ids.push_back(t->ID());
    {
      std::lock_guard<std::mutex> l(mu);
      for (uint64_t id : ids) {
        if (!inUse.insert(id).second) clashes++;
      }
    }
    std::this_thread::yield();
    {
      std::lock_guard<std::mutex> l(mu);
      for (uint64_t id : ids) inUse.erase(id);
    }
    ran++;
    return (ran % 3 == 0) ? Status::Internal("failed on purpose") : Status();
  });
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < 300; ++i) {
        CompactionPriority p;
        p.level = 1;
        (void)lc->doCompact(c, p);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(ran.load(), 0);
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(lc->cstatus().numRanges(), 0u);
  EXPECT_EQ(lc->cstatus().numTables(), 0u);
  EXPECT_EQ(lc->cstatus().delSize(1), 0);
}

TEST_F(PlanningTest, DoCompactErrors) {
  auto lc = Make(Opts());
  CompactionPriority p;
  p.level = 1;
  EXPECT_TRUE(lc->doCompact(0, p).Is(errFillTables));  // empty level
  lc->level(1)->addTable(MemTable(1, Range(0, 10, 1)));
  lc->setCompactionRunner(nullptr);
  Status s = lc->doCompact(0, p);  // no runner
  EXPECT_EQ(s.code(), Code::kNotSupported) << s;
  EXPECT_EQ(lc->cstatus().numRanges(), 0u);
  EXPECT_EQ(lc->cstatus().numTables(), 0u);
}

// The last level is rewritten only for old tables with at least 10 MiB of
// stale data whose newest version no reader needs any more.
TEST_F(PlanningTest, LastLevelTables) {
  table::Options topt = testing::SmallTableOptions();
  topt.BlockSize = 64 << 10;
  table::Builder b(topt);
  const std::string big(1 << 20, 's');
  for (int i = 0; i < 11; ++i) {
    y::ValueStruct v;
    v.Value = big;
    b.AddStaleKey(y::KeyWithTs(fmt::format("s{:02d}", i), 50), v, 0);
  }
  auto img = b.Finish();
  ASSERT_TRUE(img.ok()) << img.status();
  auto stale = table::OpenInMemoryTable(std::move(*img), 7, topt);
  ASSERT_TRUE(stale.ok()) << stale.status();
  ASSERT_GE((*stale)->StaleDataSize().value(), 10u << 20);
  auto fresh = MemTable(8, Range(0, 10, 60));

  struct Case {
    std::string name;
    uint64_t discardTs;
    std::chrono::hours age;
    bool want;
  };
  const std::vector<Case> cases = {
      {"newest version still visible", 40, std::chrono::hours(2), false},
      {"too young", 100, std::chrono::hours(0), false},
      {"old, stale, discardable", 100, std::chrono::hours(2), true},
  };
  Options opt = Opts();
  opt.MaxLevels = 3;
  auto lc = Make(opt);
  lc->level(2)->initTables({fresh, *stale});
  for (const Case& c : cases) {
    discardTs_ = c.discardTs;
    now_ = std::chrono::system_clock::now() + c.age;
    CompactionPriority p;
    p.level = 2;
    std::vector<uint64_t> top;
    lc->setCompactionRunner([&](int, int level, CompactDef* cd) {
      EXPECT_EQ(level, 2);
      EXPECT_EQ(cd->nextLevel, cd->thisLevel);
      for (auto& t : cd->top) top.push_back(t->ID());
      return Status();
    });
    Status s = lc->doCompact(2, p);
    EXPECT_EQ(s.ok(), c.want) << c.name << ": " << s;
    if (c.want) {
      EXPECT_EQ(top, std::vector<uint64_t>{7}) << c.name;
    }
    EXPECT_EQ(lc->cstatus().numRanges(), 0u);
  }
}

TEST_F(PlanningTest, CheckOverlapLooksAtLevelsBelow) {
  Options opt = Opts();
  opt.MaxLevels = 4;
  auto lc = Make(opt);
  lc->level(2)->initTables({MemTable(1, Range(0, 10, 1))});
  lc->level(3)->initTables({MemTable(2, Range(50, 60, 1))});
  struct Case {
    std::vector<TablePtr> tables;
    int level;
    bool want;
  };
  const std::vector<Case> cases = {
      {{MemTable(10, Range(5, 8, 2))}, 2, true},
      {{MemTable(11, Range(5, 8, 2))}, 3, false},  // level 2 is above the levels asked
      {{MemTable(12, Range(20, 30, 2))}, 1, false},
      // The range of several tables spans the gap between them.
      {{MemTable(13, Range(20, 22, 2)), MemTable(14, Range(70, 72, 2))}, 3, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lc->checkOverlap(cases[i].tables, cases[i].level), cases[i].want) << i;
  }
}

// Giving back a compaction that was never registered means the status no
// longer describes the running compactions: the process stops.
TEST_F(PlanningTest, DeletingAnUnregisteredCompactionIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto lc = Make(Opts());
  lc->level(1)->addTable(MemTable(1, Range(0, 10, 1)));
  CompactDef cd;
  cd.thisLevel = lc->level(1);
  cd.nextLevel = lc->level(2);
  cd.top = {MemTable(1, Range(0, 10, 1))};
  cd.thisRange = getKeyRange(cd.top);
  cd.nextRange = cd.thisRange;
  EXPECT_DEATH(lc->cstatus().deleteDef(cd), "keyRange not found");
}

}  // namespace
}  // namespace vallow
