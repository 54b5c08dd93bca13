// The state gauges a database publishes for the status page: they match the
// database's own reports, follow what changes, and go away when it closes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/temp_dir_testutil.h"
#include "batch.h"
#include "db.h"
#include "discard.h"
#include "options.h"
#include "txn.h"
#include "y/metrics.h"

namespace vallow {
namespace {

Options SmallOptions(const std::string& dir) {
  return DefaultOptions(dir)
      .WithMemTableSize(32 << 10)
      .WithNumMemtables(2)
      .WithValueThreshold(64)
      .WithValueLogMaxEntries(400)
      .WithBaseTableSize(32 << 10)
      .WithBaseLevelSize(128 << 10)
      .WithNumLevelZeroTables(2)
      .WithBlockCacheSize(1 << 20)
      .WithLogger(nullptr);
}

// Writes `n` keys with values past the value threshold, `rounds` times over
// (each round makes the previous values garbage once compacted).
void Fill(DB* db, int n, int rounds) {
  for (int r = 0; r < rounds; r++) {
    std::unique_ptr<WriteBatch> wb = db->NewWriteBatch();
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(
          wb->Set("key" + std::to_string(i), std::string(200, static_cast<char>('a' + r))).ok());
    }
    ASSERT_TRUE(wb->Flush().ok());
  }
}

std::optional<int64_t> Gauge(const std::string& name, const std::string& key) {
  return y::MetricMapValue(name, key);
}

// Waits up to 5 s for `done`: the publisher catches up within a second of
// a change.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The level gauges equal the levels report.
bool LevelsPublished(DB* db) {
  for (const LevelInfo& li : db->Levels()) {
    const std::string l = "l" + std::to_string(li.Level);
    if (Gauge("vallow_num_tables_level", l) != li.NumTables ||
        Gauge("vallow_size_bytes_level", l) != li.Size) {
      return false;
    }
  }
  return true;
}

TEST(DBGauges, MatchTheDatabaseAndGoAwayAtClose) {
  TempDir dir;
  auto opened = DB::Open(SmallOptions(dir.path()));
  ASSERT_TRUE(opened.ok()) << opened.status();
  std::unique_ptr<DB> db = std::move(opened).value();
  Fill(db.get(), 2000, 3);
  ASSERT_TRUE(db->Flatten(1).ok());
  ASSERT_TRUE(Eventually([&] { return LevelsPublished(db.get()); }));
  int tables = 0;
  for (const LevelInfo& li : db->Levels()) tables += li.NumTables;
  EXPECT_GT(tables, 1);

  // Every live value-log file, with what the discard statistics hold for it
  // (overwritten values compacted away count there).
  std::map<uint64_t, int64_t> discards;
  db->vlog()->discard()->Iterate(
      [&discards](uint64_t fid, uint64_t d) { discards[fid] = static_cast<int64_t>(d); });
  int64_t garbage = 0;
  const std::vector<ValueLog::FileInfo> files = db->vlog()->fileInfos();
  ASSERT_GT(files.size(), 1u);
  // Compaction (and so the counts) has settled: wait for a publication of it.
  ASSERT_TRUE(Eventually([&] {
    return Gauge("vallow_discard_bytes_vlog_file", files.back().path) ==
           (discards.count(files.back().fid) ? discards[files.back().fid] : 0);
  }));
  for (const ValueLog::FileInfo& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(f.path, vlogFilePath(dir.path(), f.fid));
    EXPECT_EQ(Gauge("vallow_size_bytes_vlog_file", f.path), f.size);
    EXPECT_GT(f.size, 0);
    const int64_t d = discards.count(f.fid) ? discards[f.fid] : 0;
    EXPECT_EQ(Gauge("vallow_discard_bytes_vlog_file", f.path), d);
    EXPECT_LE(d, f.size);
    garbage += d;
  }
  EXPECT_GT(garbage, 0) << "two rounds of overwrites left no garbage";

  // Reads move the block cache's counters.
  const int64_t hits = Gauge("vallow_hit_num_cache", "block").value_or(0);
  const int64_t misses = Gauge("vallow_miss_num_cache", "block").value_or(0);
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(
        db->View([i](Txn* txn) { return txn->Get("key" + std::to_string(i)).status(); }).ok());
  }
  EXPECT_TRUE(Eventually([&] {
    return Gauge("vallow_hit_num_cache", "block").value_or(0) +
               Gauge("vallow_miss_num_cache", "block").value_or(0) >
           hits + misses;
  }));

  ASSERT_TRUE(db->Close().ok());
  for (const ValueLog::FileInfo& f : files) {
    EXPECT_FALSE(Gauge("vallow_size_bytes_vlog_file", f.path).has_value()) << f.path;
  }
}

TEST(DBGauges, NothingPublishedWithMetricsOff) {
  TempDir dir;
  auto opened = DB::Open(SmallOptions(dir.path()).WithMetricsEnabled(false));
  ASSERT_TRUE(opened.ok()) << opened.status();
  std::unique_ptr<DB> db = std::move(opened).value();
  Fill(db.get(), 500, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (const ValueLog::FileInfo& f : db->vlog()->fileInfos()) {
    EXPECT_FALSE(Gauge("vallow_size_bytes_vlog_file", f.path).has_value()) << f.path;
  }
  ASSERT_TRUE(db->Close().ok());
}

}  // namespace
}  // namespace vallow
