#include "level_handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "levels_testutil.h"
#include "y/key.h"

namespace vallow {
namespace {

using testing::FileTable;
using testing::KV;
using testing::MemTable;
using testing::Range;

std::string Decoded(const FoundValue& f) {
  y::ValueStruct v;
  v.Decode(f.encoded);
  return std::string(v.Value);
}

// Level 0 is searched newest table first and every table is probed; the
// highest version at or below the read timestamp wins whichever table it is
// in. Deeper levels probe the one table whose range can hold the key.
TEST(LevelHandlerTest, GetPicksNewestVisibleVersion) {
  LevelHandler l0(0, false, 15);
  // Table 1 (older) holds version 5 of "k0001" and version 9 of "k0002";
  // table 2 (newer) versions 7 and 3.
  l0.initTables({MemTable(1, {{"k0001", 5, "a5"}, {"k0002", 9, "b9"}}),
                 MemTable(2, {{"k0001", 7, "a7"}, {"k0002", 3, "b3"}, {"k0003", 4, "c4"}})});
  LevelHandler l1(1, false, 15);
  l1.initTables({MemTable(4, Range(10, 20, 2)), MemTable(3, Range(0, 10, 2))});

  struct Case {
    LevelHandler* level;
    std::string key;
    uint64_t readTs;
    bool found;
    uint64_t version;
    std::string value;
  };
  const std::vector<Case> cases = {
      {&l0, "k0001", 10, true, 7, "a7"},  // newer table, higher version
      {&l0, "k0002", 10, true, 9, "b9"},  // older table holds the higher version
      {&l0, "k0001", 6, true, 5, "a5"},   // version 7 not visible at 6
      {&l0, "k0002", 8, true, 3, "b3"},
      {&l0, "k0001", 4, false, 0, ""},  // every version is newer than the read
      {&l0, "k0009", 10, false, 0, ""},
      {&l1, "k0015", 10, true, 2, "v15@2"},
      {&l1, "k0003", 10, true, 2, "v3@2"},
      {&l1, "k0099", 10, false, 0, ""},  // after every table
      {&l1, "k00", 10, false, 0, ""},    // before every table
  };
  for (const Case& c : cases) {
    auto r = c.level->get(y::KeyWithTs(c.key, c.readTs));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->found, c.found) << c.key << "@" << c.readTs;
    if (!c.found) continue;
    EXPECT_EQ(r->version, c.version) << c.key << "@" << c.readTs;
    EXPECT_EQ(Decoded(*r), c.value) << c.key << "@" << c.readTs;
  }
  EXPECT_EQ(l0.getTableForKey(y::KeyWithTs("k0001", 1)).size(), 2u);
  EXPECT_TRUE(releaseTables(l0.getTableForKey(y::KeyWithTs("k0001", 1))).ok());
}

// A deeper level finds its table by the 8-byte prefixes of the tables'
// biggest keys and compares whole keys only where those prefixes are
// equal. User keys here share their first 8 bytes across tables (and one
// is shorter than 8 bytes), so a search that trusted equal prefixes, or
// that ignored the version of a lookup at a table's biggest user key, would
// pick the wrong table.
TEST(LevelHandlerTest, GetFindsTheTableWhenKeysShareLongPrefixes) {
  LevelHandler l1(1, false, 15);
  // Keys sort: "abc" < "abcdefgh01" < ... < "abcdefgh05" < "abcdefgh07" <
  // ... < "abcdefgi00" < "abcdefgi02".
  l1.initTables(
      {MemTable(2, {{"abcdefgh07", 4, "h07"}, {"abcdefgh09", 4, "h09"}}),
       MemTable(1, {{"abc", 4, "short"}, {"abcdefgh01", 4, "h01"}, {"abcdefgh05", 4, "h05"}}),
       MemTable(3, {{"abcdefgi00", 4, "i00"}, {"abcdefgi02", 4, "i02"}})});
  struct Case {
    std::string key;
    uint64_t readTs;
    bool found;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"abc", 9, true, "short"},  // shorter than the prefix
      {"abcdefgh01", 9, true, "h01"},
      {"abcdefgh05", 9, true, "h05"},  // the first table's biggest user key
      {"abcdefgh05", 3, false, ""},    // ... below its version: after that table
      {"abcdefgh06", 9, false, ""},    // between tables with equal prefixes
      {"abcdefgh07", 9, true, "h07"},
      {"abcdefgh09", 9, true, "h09"},  // the second table's biggest
      {"abcdefgh0", 9, false, ""},     // a prefix of stored keys, in no table
      {"abcdefgh99", 9, false, ""},    // after the second, before the third
      {"abcdefgi00", 9, true, "i00"},  // the next 8-byte prefix
      {"abcdefgi02", 9, true, "i02"},
      {"abcdefgi03", 9, false, ""},  // after every table
      {"ab", 9, false, ""},          // before every table
  };
  for (const Case& c : cases) {
    auto r = l1.get(y::KeyWithTs(c.key, c.readTs));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->found, c.found) << c.key << "@" << c.readTs;
    if (c.found) {
      EXPECT_EQ(Decoded(*r), c.value) << c.key << "@" << c.readTs;
    }
  }
}

// A table whose block fails its check makes the lookup fail with the
// table's error instead of answering "not found".
TEST(LevelHandlerTest, GetReportsDamagedBlock) {
  testing::TempDir dir;
  table::Options opts = testing::SmallTableOptions();
  opts.ChkMode = options::VerifyBlock;
  auto t = FileTable(dir.path(), 1, Range(0, 200, 1), opts);
  ASSERT_NE(t, nullptr);
  const std::string fname = t->Filename();
  ASSERT_TRUE(t->Close().ok());
  {
    // Flip a byte inside the first block.
    std::fstream f(fname, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.put('\x5a');
  }
  auto reopened = table::Table::Open(fname, opts);
  ASSERT_TRUE(reopened.ok()) << reopened.status();
  LevelHandler l1(1, false, 15);
  l1.initTables({*reopened});
  auto r = l1.get(y::KeyWithTs("k0000", 5));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("while reading table 1"), std::string::npos) << r.status();
  EXPECT_TRUE(l1.close().ok());
  EXPECT_TRUE(std::filesystem::exists(fname));
}

TEST(LevelHandlerTest, OverlappingTablesAndValidate) {
  LevelHandler l2(2, false, 15);
  l2.initTables(
      {MemTable(1, Range(0, 10, 1)), MemTable(2, Range(20, 30, 1)), MemTable(3, Range(40, 50, 1))});
  auto kr = [](std::string a, std::string b) {
    KeyRange r;
    r.left = y::KeyWithTs(a, UINT64_MAX);
    r.right = y::KeyWithTs(b, 0);
    return r;
  };
  struct Case {
    KeyRange kr;
    std::pair<int, int> want;
  };
  const std::vector<Case> cases = {
      {kr("k0000", "k0009"), {0, 1}}, {kr("k0005", "k0025"), {0, 2}},
      {kr("k0010", "k0019"), {1, 1}},  // in a gap: nothing
      {kr("k0000", "k0099"), {0, 3}}, {kr("k0060", "k0070"), {3, 3}},
      {KeyRange(), {0, 0}},
  };
  {
    ReaderLock l(&l2.mu());
    for (const Case& c : cases) EXPECT_EQ(l2.overlappingTables(c.kr), c.want) << c.kr.String();
  }
  EXPECT_TRUE(l2.validate().ok());

  LevelHandler bad(1, false, 15);
  bad.initTables({MemTable(1, Range(0, 10, 1)), MemTable(2, Range(5, 15, 1))});
  Status s = bad.validate();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("Inter: Biggest(j-1)[1]"), std::string::npos) << s;
  // Level 0 tables may overlap.
  LevelHandler l0(0, false, 15);
  l0.initTables({MemTable(1, Range(0, 10, 1)), MemTable(2, Range(5, 15, 1))});
  EXPECT_TRUE(l0.validate().ok());
}

// A table leaves a level only with the level's reference: its file goes when
// the last reader lets go, not while one still holds it. Sizes follow the
// table list.
TEST(LevelHandlerTest, ReplaceAndDeleteKeepReadersSafe) {
  testing::TempDir dir;
  LevelHandler l1(1, false, 15);
  auto a = FileTable(dir.path(), 1, Range(0, 10, 1));
  auto b = FileTable(dir.path(), 2, Range(10, 20, 1));
  auto c = FileTable(dir.path(), 3, Range(0, 20, 2));
  ASSERT_TRUE(a && b && c);
  l1.initTables({b, a});
  EXPECT_EQ(l1.getTotalSize(), a->Size() + b->Size());

  // A reader holds table 1 across the replacement.
  auto held = l1.getTableForKey(y::KeyWithTs("k0003", 5));
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(held[0]->ID(), 1u);

  ASSERT_TRUE(l1.replaceTables({a, b}, {c}).ok());
  EXPECT_TRUE(c->DecrRef().ok());  // the builder's reference; the level keeps its own
  EXPECT_EQ(l1.numTables(), 1);
  EXPECT_EQ(l1.getTotalSize(), c->Size());
  EXPECT_FALSE(std::filesystem::exists(table::NewFilename(2, dir.path())));
  EXPECT_TRUE(std::filesystem::exists(table::NewFilename(1, dir.path())));
  auto r = l1.get(y::KeyWithTs("k0003", 5));
  ASSERT_TRUE(r.ok() && r->found);
  EXPECT_EQ(r->version, 2u);
  EXPECT_TRUE(releaseTables(held).ok());
  EXPECT_FALSE(std::filesystem::exists(table::NewFilename(1, dir.path())));

  ASSERT_TRUE(l1.deleteTables({c}).ok());
  EXPECT_EQ(l1.numTables(), 0);
  EXPECT_EQ(l1.getTotalSize(), 0);
  EXPECT_FALSE(std::filesystem::exists(table::NewFilename(3, dir.path())));
}

// Lookups read the level's tables without the level lock while a
// compaction replaces them: each sees the old or the new table, whole, and
// never one whose file is gone. Sanitizer builds check the locking.
TEST(LevelHandlerTest, LookupsRaceReplacements) {
  testing::TempDir dir;
  LevelHandler l1(1, false, 15);
  uint64_t id = 1;
  auto first = FileTable(dir.path(), id++, Range(0, 20, 1));
  ASSERT_TRUE(first);
  l1.initTables({first});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      for (int i = r; !stop.load(std::memory_order_relaxed); i++) {
        const int k = i % 20;
        auto got = l1.get(y::KeyWithTs(fmt::format("k{:04d}", k), 9));
        if (!got.ok() || !got->found || Decoded(*got) != fmt::format("v{}@{}", k, got->version)) {
          bad.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::shared_ptr<table::Table> cur = first;
  for (int round = 0; round < 50; round++) {
    auto next = FileTable(dir.path(), id++, Range(0, 20, 1 + round % 5));
    ASSERT_TRUE(next);
    ASSERT_TRUE(l1.replaceTables({cur}, {next}).ok());
    EXPECT_TRUE(next->DecrRef().ok());  // the builder's reference
    cur = next;
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Every replaced table's file is gone; only the last one stays.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator{}),
            1);
  EXPECT_TRUE(l1.close().ok());
}

// A table moves down a stack of otherwise empty levels the way compaction
// moves it (the lower level takes it, then the upper one drops it) while
// readers look its keys up level by level, top first, as a point read
// does. Empty levels are skipped without their locks; every lookup must
// still find every key, and every level that gains a table must show it.
TEST(LevelHandlerTest, LookupsFindTablesMovingDownEmptyLevels) {
  constexpr int kLevels = 6;
  constexpr int kRounds = 20;
  std::atomic<int> bad{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<LevelHandler>> levels;
    for (int l = 0; l < kLevels; ++l)
      levels.push_back(std::make_unique<LevelHandler>(l, false, 15));
    auto t = MemTable(static_cast<uint64_t>(round + 1), Range(0, 16, 3));
    ASSERT_TRUE(t);
    levels[0]->initTables({t});
    std::atomic<bool> moved{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, r] {
        // At least a few lookups per reader, however fast the moves are.
        for (int i = r; i < r + 40 || !moved.load(std::memory_order_acquire); ++i) {
          const int k = i % 16;
          bool found = false;
          for (auto& level : levels) {
            auto got = level->get(y::KeyWithTs(fmt::format("k{:04d}", k), 9));
            if (!got.ok()) break;
            if (got->found) {
              found = Decoded(*got) == fmt::format("v{}@3", k);
              break;
            }
          }
          if (!found) bad.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (int l = 0; l + 1 < kLevels; ++l) {
      ASSERT_TRUE(levels[l + 1]->replaceTables({}, {t}).ok());
      ASSERT_TRUE(levels[l]->deleteTables({t}).ok());
      auto got = levels[l + 1]->get(y::KeyWithTs("k0005", 9));
      EXPECT_TRUE(got.ok() && got->found) << "level " << l + 1;
      got = levels[l]->get(y::KeyWithTs("k0005", 9));
      EXPECT_TRUE(got.ok() && !got->found) << "level " << l;
    }
    moved.store(true, std::memory_order_release);
    for (auto& th : readers) th.join();
  }
  EXPECT_EQ(bad.load(), 0);
}

TEST(LevelHandlerTest, Level0StallBoundAndClose) {
  testing::TempDir dir;
  LevelHandler l0(0, false, 2);
  auto t1 = FileTable(dir.path(), 1, Range(0, 5, 1));
  auto t2 = FileTable(dir.path(), 2, Range(0, 5, 2));
  auto t3 = FileTable(dir.path(), 3, Range(0, 5, 3));
  EXPECT_TRUE(l0.tryAddLevel0Table(t1));
  EXPECT_TRUE(l0.tryAddLevel0Table(t2));
  EXPECT_FALSE(l0.tryAddLevel0Table(t3));
  EXPECT_EQ(l0.numTables(), 2);
  // The flush's own references go; the level's stay.
  for (auto& t : {t1, t2, t3}) EXPECT_TRUE(t->DecrRef().ok());
  EXPECT_FALSE(std::filesystem::exists(table::NewFilename(3, dir.path())));

  ASSERT_TRUE(l0.close().ok());
  EXPECT_EQ(l0.numTables(), 0);
  EXPECT_TRUE(std::filesystem::exists(table::NewFilename(1, dir.path())));
  EXPECT_TRUE(std::filesystem::exists(table::NewFilename(2, dir.path())));
}

}  // namespace
}  // namespace vallow
