/*
 * Tests the process-wide metrics through their public functions: update, read back by name or from
 * the JSON text, compare. CounterCases and MapCases pair each updater with the name it publishes
 * under, so one loop covers a whole group, and GaugeNames lists the names that DBGaugesSet fills.
 * JsonHoldsEveryMetric compares the number of exported metrics with the three lists together, so a
 * new metric must be entered in one of them. The last test runs updaters and readers side by side
 * in several threads.
 */
#include "y/metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vallow::y {
namespace {

// Metrics are process-wide: other tests in this binary move them, and a
// repeated run (--gtest_repeat) finds the values its previous round left. So
// every check compares a value with the baseline taken before, and a check
// that needs a key never seen gets one made fresh for this round.
std::string FreshKey(const std::string& prefix) {
  // Shared by all prefixes and not reset between rounds, so a repeated test gets a new suffix:
  // "x#0" now, "x#1" on the next call. It is a plain int, so FreshKey must not be called from
  // several threads at once.
  static int round = 0;
  return prefix + "#" + std::to_string(round++);
}
int64_t Counter(const std::string& name) {
  auto v = MetricCounter(name);
  EXPECT_TRUE(v.has_value()) << name;
  // The failed expectation above does not stop the test; -1 only lets the caller carry on.
  return v.value_or(-1);
}
int64_t MapValue(const std::string& name, const std::string& key) {
  // An absent key reads as 0, which suits baselines. A check on whether a key exists must call
  // MetricMapValue itself, since 0 here can mean either case.
  return MetricMapValue(name, key).value_or(0);
}

struct CounterCase {
  std::function<void(bool, int64_t)> add;
  const char* name;
};
const std::vector<CounterCase>& CounterCases() {
  static const std::vector<CounterCase> cases = {
      {NumReadsVlogAdd, "vallow_read_num_vlog"},
      {NumBytesReadsVlogAdd, "vallow_read_bytes_vlog"},
      {NumWritesVlogAdd, "vallow_write_num_vlog"},
      {NumBytesWrittenVlogAdd, "vallow_write_bytes_vlog"},
      {NumBytesReadsLSMAdd, "vallow_read_bytes_lsm"},
      {NumBytesWrittenToL0Add, "vallow_write_bytes_l0"},
      {NumMemtableGetsAdd, "vallow_get_num_memtable"},
      {NumGetsAdd, "vallow_get_num_user"},
      {NumPutsAdd, "vallow_put_num_user"},
      {NumBytesWrittenUserAdd, "vallow_write_bytes_user"},
      {NumGetsWithResultsAdd, "vallow_get_with_result_num_user"},
      {NumIteratorsCreatedAdd, "vallow_iterator_num_user"},
      {NumCompactionTablesAdd, "vallow_compaction_current_num_lsm"},
      {NumBytesFlushedAdd, "vallow_write_bytes_flush"},
  };
  return cases;
}

struct MapCase {
  std::function<void(bool, std::string_view, int64_t)> update;
  const char* name;
  bool adds;  // false: sets
};
const std::vector<MapCase>& MapCases() {
  static const std::vector<MapCase> cases = {
      {NumBytesCompactionWrittenAdd, "vallow_write_bytes_compaction", true},
      {NumLSMGetsAdd, "vallow_get_num_lsm", true},
      {NumLSMBloomHitsAdd, "vallow_hit_num_lsm_bloom_filter", true},
      {LSMSizeSet, "vallow_size_bytes_lsm", false},
      {VlogSizeSet, "vallow_size_bytes_vlog", false},
      {PendingWritesSet, "vallow_write_pending_num_memtable", false},
  };
  return cases;
}

TEST(MetricsTest, CountersMoveOnlyWhenEnabled) {
  for (const auto& c : CounterCases()) {
    SCOPED_TRACE(c.name);
    int64_t before = Counter(c.name);
    c.add(false, 5);
    EXPECT_EQ(Counter(c.name), before);
    c.add(true, 5);
    c.add(true, -2);  // the compaction gauge goes down again
    // 5 - 2 = 3 above the baseline; the disabled call must have contributed nothing.
    EXPECT_EQ(Counter(c.name), before + 3);
  }
  EXPECT_FALSE(MetricCounter("vallow_no_such_metric").has_value());
  EXPECT_FALSE(MetricCounter("vallow_get_num_lsm").has_value());  // a map, not a counter
}

TEST(MetricsTest, MapsAddOrSetPerKey) {
  for (const auto& c : MapCases()) {
    SCOPED_TRACE(c.name);
    // Both keys must be unseen: the first check below expects no entry, and the later totals
    // assume a start from nothing.
    const std::string k1 = FreshKey(std::string("MapsAddOrSetPerKey/") + c.name + "/a");
    const std::string k2 = FreshKey(std::string("MapsAddOrSetPerKey/") + c.name + "/b");
    c.update(false, k1, 7);
    EXPECT_FALSE(MetricMapValue(c.name, k1).has_value()) << "disabled update made a key";
    c.update(true, k1, 7);
    c.update(true, k1, 4);
    c.update(true, k2, 1);
    // 7 then 4 gives 11 in a map that adds and 4 in one that sets. The 1 stored under k2 must not
    // leak into k1.
    EXPECT_EQ(MapValue(c.name, k1), c.adds ? 11 : 4);
    EXPECT_EQ(MapValue(c.name, k2), 1);
    // The key exists by now, so this covers a disabled update of a present key, where the first
    // call covered a missing one.
    c.update(false, k1, 100);
    EXPECT_EQ(MapValue(c.name, k1), c.adds ? 11 : 4);
  }
  EXPECT_FALSE(MetricMapValue("vallow_no_such_map", "l0").has_value());
}

TEST(MetricsTest, BloomFilterKeys) {
  // These key names are fixed, so a fresh key is no option and each one gets its own baseline.
  int64_t all = MapValue("vallow_hit_num_lsm_bloom_filter", "DoesNotHave_ALL");
  int64_t hit = MapValue("vallow_hit_num_lsm_bloom_filter", "DoesNotHave_HIT");
  int64_t l3 = MapValue("vallow_hit_num_lsm_bloom_filter", "l3");
  NumLSMBloomHitsAdd(true, "DoesNotHave_ALL", 2);
  NumLSMBloomHitsAdd(true, "DoesNotHave_HIT", 1);
  NumLSMBloomHitsAdd(true, "l3", 1);
  EXPECT_EQ(MapValue("vallow_hit_num_lsm_bloom_filter", "DoesNotHave_ALL"), all + 2);
  EXPECT_EQ(MapValue("vallow_hit_num_lsm_bloom_filter", "DoesNotHave_HIT"), hit + 1);
  EXPECT_EQ(MapValue("vallow_hit_num_lsm_bloom_filter", "l3"), l3 + 1);
}

TEST(MetricsTest, SizeGetters) {
  const std::string dir = FreshKey("/metrics-test/size-getters");
  EXPECT_FALSE(LSMSizeGet(true, dir).has_value()) << "never set";
  EXPECT_FALSE(VlogSizeGet(true, dir).has_value());
  // A disabled set must not even leave a zero behind, or the getter would return a value instead
  // of being empty.
  LSMSizeSet(false, dir, 10);
  EXPECT_FALSE(LSMSizeGet(true, dir).has_value());
  LSMSizeSet(true, dir, 10);
  // The same directory gets different values in the two maps, so a getter that read the wrong map
  // would be noticed.
  VlogSizeSet(true, dir, 20);
  // An optional equals a plain number only when it holds that number, so an empty result fails
  // here too.
  EXPECT_EQ(LSMSizeGet(true, dir), 10);
  EXPECT_EQ(VlogSizeGet(true, dir), 20);
  // Metrics off: absent even though a value exists.
  EXPECT_FALSE(LSMSizeGet(false, dir).has_value());
  EXPECT_FALSE(VlogSizeGet(false, dir).has_value());
  // Zero is an ordinary value: it replaces the 10 and must still read as present.
  LSMSizeSet(true, dir, 0);
  EXPECT_EQ(LSMSizeGet(true, dir), 0);
}

const std::vector<std::string>& GaugeNames() {
  static const std::vector<std::string> names = {
      "vallow_size_bytes_level",        "vallow_num_tables_level", "vallow_size_bytes_vlog_file",
      "vallow_discard_bytes_vlog_file", "vallow_hit_num_cache",    "vallow_miss_num_cache",
  };
  return names;
}

// Two databases publish their state; a key's value is the sum over them, a
// new publication replaces the old one whole (a deleted file goes away), and
// a closed database's share goes with it.
TEST(MetricsTest, DBGaugesSumOverOwnersAndReplaceWhole) {
  const std::string a = FreshKey("/gauges/a"), b = FreshKey("/gauges/b");
  // Both owners publish under the same level, so those values add up, while the file paths contain
  // the owner and stay apart.
  const std::string level = FreshKey("l"), fileA = a + "/000001.vlog", fileB = b + "/000001.vlog";
  // Most values scale with base: 100 gives 100 level bytes, 1000 file bytes and 500 bytes of
  // garbage. Tables and cache misses are constant, so two owners give 2 and 4.
  auto gauges = [&](int64_t base, const std::string& file) {
    DBGauges g;
    g.levelBytes = {{level, base}};
    g.levelTables = {{level, 1}};
    g.vlogFileBytes = {{file, base * 10}};
    g.vlogFileDiscardBytes = {{file, base * 5}};
    g.cacheHits = {{"block" + level, base}};
    g.cacheMisses = {{"block" + level, 2}};
    return g;
  };
  DBGaugesSet(false, a, gauges(100, fileA));
  EXPECT_FALSE(MetricMapValue("vallow_size_bytes_level", level).has_value());

  DBGaugesSet(true, a, gauges(100, fileA));
  DBGaugesSet(true, b, gauges(7, fileB));
  // 100 from a plus 7 from b.
  EXPECT_EQ(MapValue("vallow_size_bytes_level", level), 107);
  EXPECT_EQ(MapValue("vallow_num_tables_level", level), 2);
  EXPECT_EQ(MapValue("vallow_size_bytes_vlog_file", fileA), 1000);
  // Only b publishes this file: 7 * 5.
  EXPECT_EQ(MapValue("vallow_discard_bytes_vlog_file", fileB), 35);
  EXPECT_EQ(MapValue("vallow_hit_num_cache", "block" + level), 107);
  EXPECT_EQ(MapValue("vallow_miss_num_cache", "block" + level), 4);

  // a's next publication no longer has its file (collected meanwhile).
  DBGauges next = gauges(50, fileA);
  next.vlogFileBytes.clear();
  next.vlogFileDiscardBytes.clear();
  DBGaugesSet(true, a, next);
  // 50 + 7: the earlier 100 from a is replaced; adding to it would give 157.
  EXPECT_EQ(MapValue("vallow_size_bytes_level", level), 57);
  // With no owner left the key must vanish, not stay at 0, so this asks MetricMapValue; MapValue
  // would hide the difference.
  EXPECT_FALSE(MetricMapValue("vallow_size_bytes_vlog_file", fileA).has_value());
  nlohmann::json j = nlohmann::json::parse(MetricsJson());
  EXPECT_EQ(j["vallow_size_bytes_level"][level].get<int64_t>(), 57);
  // contains() rather than operator[], which would insert the missing key as null into a non-const
  // object.
  EXPECT_FALSE(j["vallow_size_bytes_vlog_file"].contains(fileA));

  DBGaugesDrop(a);
  DBGaugesDrop(a);  // again: nothing left to drop
  // Only the share of b is left.
  EXPECT_EQ(MapValue("vallow_size_bytes_level", level), 7);
  DBGaugesDrop(b);
  EXPECT_FALSE(MetricMapValue("vallow_size_bytes_level", level).has_value());
  EXPECT_FALSE(MetricMapValue("vallow_size_bytes_vlog_file", fileB).has_value());
}

TEST(MetricsTest, JsonHoldsEveryMetric) {
  NumGetsAdd(true, 1);
  NumLSMGetsAdd(true, "l5", 1);
  LSMSizeSet(true, "/metrics-test/json", 4096);
  // Map keys are never removed, so later MetricsJson calls in this process meet these bytes too.
  LSMSizeSet(true, std::string("/metrics-test/\xff\xfe"), 1);  // not UTF-8

  nlohmann::json j = nlohmann::json::parse(MetricsJson());
  ASSERT_TRUE(j.is_object());
  for (const auto& c : CounterCases()) {
    // Asserted before the lookup, because operator[] on a missing name would insert it and so
    // distort the size compared below.
    ASSERT_TRUE(j.contains(c.name)) << c.name;
    EXPECT_TRUE(j[c.name].is_number_integer()) << c.name;
  }
  for (const auto& c : MapCases()) {
    ASSERT_TRUE(j.contains(c.name)) << c.name;
    EXPECT_TRUE(j[c.name].is_object()) << c.name;
  }
  for (const std::string& name : GaugeNames()) {
    ASSERT_TRUE(j.contains(name)) << name;
    EXPECT_TRUE(j[name].is_object()) << name;
  }
  // 14 counters, 6 updater maps and 6 gauge maps make 26. As each listed name was found above, an
  // equal count rules out an exported metric that no list mentions.
  EXPECT_EQ(j.size(), CounterCases().size() + MapCases().size() + GaugeNames().size());
  // The snapshot and this reading are taken at different moments; they agree only because nothing
  // moves the counter in between.
  EXPECT_EQ(j["vallow_get_num_user"].get<int64_t>(), Counter("vallow_get_num_user"));
  EXPECT_EQ(j["vallow_get_num_lsm"]["l5"].get<int64_t>(), MapValue("vallow_get_num_lsm", "l5"));
  EXPECT_EQ(j["vallow_size_bytes_lsm"]["/metrics-test/json"].get<int64_t>(), 4096);
}

TEST(MetricsConcurrentTest, UpdatesFromManyThreadsAllCount) {
  constexpr int kThreads = 8, kOps = 2000, kKeys = 5;
  const int64_t gets = Counter("vallow_get_num_user");
  const int64_t puts = Counter("vallow_put_num_user");
  std::vector<std::string> keys;
  const std::string prefix = FreshKey("concurrent");
  for (int k = 0; k < kKeys; k++) keys.push_back(prefix + "/l" + std::to_string(k));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it. keys can be captured by
    // reference: it is complete before the first thread starts, is only read afterwards, and
    // outlives the threads thanks to the joins.
    threads.emplace_back([&keys, t] {
      for (int i = 0; i < kOps; i++) {
        NumGetsAdd(true, 1);
        NumPutsAdd(true, 2);
        // Keys appear for the first time from several threads at once.
        NumLSMGetsAdd(true, keys[(i + t) % kKeys], 1);
        PendingWritesSet(true, "concurrent/dir", t);
        if (i % 100 == 0) (void)MetricsJson();  // readers beside writers
      }
    });
  }
  // Joining also makes the relaxed updates of every thread visible here, so the totals below can
  // be exact.
  for (auto& th : threads) th.join();

  // 8 * 2000 = 16000 more gets, and twice that for puts, which add 2 each time.
  EXPECT_EQ(Counter("vallow_get_num_user"), gets + kThreads * kOps);
  EXPECT_EQ(Counter("vallow_put_num_user"), puts + 2 * kThreads * kOps);
  int64_t total = 0;
  for (const auto& k : keys) total += MapValue("vallow_get_num_lsm", k);
  // Each of the 5 keys gets 3200 of the 16000 updates. If two threads each made their own counter
  // for one new key, updates would be lost and the sum would fall short.
  EXPECT_EQ(total, kThreads * kOps);
  int64_t pending = MapValue("vallow_write_pending_num_memtable", "concurrent/dir");
  // The order of the competing sets is open, so any thread number from 0 to 7 may be the last one
  // stored.
  EXPECT_GE(pending, 0);
  EXPECT_LT(pending, kThreads);
}

}  // namespace
}  // namespace vallow::y
