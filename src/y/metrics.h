// Process-wide metrics: named integer counters and maps of counters that the
// engine updates and the debug HTTP page publishes (MetricsJson).
//
// Every metric exists from the first use on under its fixed name, e.g.
// "vallow_get_num_user"; names are listed beside the updaters below. Maps are
// keyed by a level name ("l0", "l1", ...), a directory, or, for the bloom
// filter, also by "DoesNotHave_ALL" and "DoesNotHave_HIT".
//
// Every updater takes the database's MetricsEnabled flag first and does
// nothing when it is false, so a database with metrics off moves nothing.
//
// Thread safety: every function here is safe from any thread. Counters are
// atomics updated with relaxed order: they only count and publish no other
// data. A map takes its own lock to find or add a key; keys are never
// removed, so the counter found stays valid after the lock is released.
#ifndef VALLOW_Y_METRICS_H_
#define VALLOW_Y_METRICS_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vallow::y {

// Counters (+val).
void NumReadsVlogAdd(bool enabled, int64_t val);         // "vallow_read_num_vlog"
void NumBytesReadsVlogAdd(bool enabled, int64_t val);    // "vallow_read_bytes_vlog"
void NumWritesVlogAdd(bool enabled, int64_t val);        // "vallow_write_num_vlog"
void NumBytesWrittenVlogAdd(bool enabled, int64_t val);  // "vallow_write_bytes_vlog"
void NumBytesReadsLSMAdd(bool enabled, int64_t val);     // "vallow_read_bytes_lsm"
void NumBytesWrittenToL0Add(bool enabled, int64_t val);  // "vallow_write_bytes_l0"
void NumMemtableGetsAdd(bool enabled, int64_t val);      // "vallow_get_num_memtable"
void NumGetsAdd(bool enabled, int64_t val);              // "vallow_get_num_user"
void NumPutsAdd(bool enabled, int64_t val);              // "vallow_put_num_user"
void NumBytesWrittenUserAdd(bool enabled, int64_t val);  // "vallow_write_bytes_user"
void NumGetsWithResultsAdd(bool enabled, int64_t val);   // "vallow_get_with_result_num_user"
void NumIteratorsCreatedAdd(bool enabled, int64_t val);  // "vallow_iterator_num_user"
// A gauge: + tables when a compaction starts building, - the same at its end.
void NumCompactionTablesAdd(bool enabled, int64_t val);  // "vallow_compaction_current_num_lsm"
// Bytes of the level-0 tables that memtable flushes wrote.
void NumBytesFlushedAdd(bool enabled, int64_t val);  // "vallow_write_bytes_flush"

// Maps keyed by level name (+val under `level`).
// "vallow_write_bytes_compaction"
void NumBytesCompactionWrittenAdd(bool enabled, std::string_view level, int64_t val);
void NumLSMGetsAdd(bool enabled, std::string_view level, int64_t val);  // "vallow_get_num_lsm"
// "vallow_hit_num_lsm_bloom_filter"; `key` is a level name, "DoesNotHave_ALL"
// or "DoesNotHave_HIT".
void NumLSMBloomHitsAdd(bool enabled, std::string_view key, int64_t val);

// Maps keyed by directory (set to val under `dir`).
void LSMSizeSet(bool enabled, std::string_view dir, int64_t val);   // "vallow_size_bytes_lsm"
void VlogSizeSet(bool enabled, std::string_view dir, int64_t val);  // "vallow_size_bytes_vlog"
// "vallow_write_pending_num_memtable"
void PendingWritesSet(bool enabled, std::string_view dir, int64_t val);

// The size last set for `dir`; empty when never set or when !enabled.
std::optional<int64_t> LSMSizeGet(bool enabled, std::string_view dir);
std::optional<int64_t> VlogSizeGet(bool enabled, std::string_view dir);

// State gauges: what a database publishes about itself as a whole, replacing
// what it published before, under an owner key (its directory). The exported
// value of a key is the sum over the owners that publish it, so two open
// databases add up like the level maps above; value-log files are keyed by
// their path and so never collide.
using GaugeValues = std::vector<std::pair<std::string, int64_t>>;
struct DBGauges {
  GaugeValues levelBytes;   // "vallow_size_bytes_level": table bytes per level name
  GaugeValues levelTables;  // "vallow_num_tables_level": tables per level name
  // "vallow_size_bytes_vlog_file": data bytes per value-log file path
  GaugeValues vlogFileBytes;
  // "vallow_discard_bytes_vlog_file": bytes the discard statistics count as
  // garbage, per value-log file path
  GaugeValues vlogFileDiscardBytes;
  GaugeValues cacheHits;    // "vallow_hit_num_cache": hits per cache ("block", "index")
  GaugeValues cacheMisses;  // "vallow_miss_num_cache": misses per cache
};
// Replaces everything `owner` published; all six maps change together, so a
// snapshot never pairs a file's size with another moment's garbage.
void DBGaugesSet(bool enabled, std::string_view owner, DBGauges gauges);
// Forgets what `owner` published (a database that closes). No-op when it
// published nothing.
void DBGaugesDrop(std::string_view owner);

// Reading by name, for diagnostics and tests. Empty for an unknown name
// (or, for a map, a key never set).
std::optional<int64_t> MetricCounter(std::string_view name);
std::optional<int64_t> MetricMapValue(std::string_view name, std::string_view key);

// Every metric as one JSON object: counters as numbers, maps as objects from
// key to number, e.g. {"vallow_get_num_lsm":{"l0":3},"vallow_get_num_user":7,...}.
// A consistent snapshot of each counter, not of all of them together.
// MetricsJson is the compact text, with bytes that are not UTF-8 (possible in
// directory keys) replaced; callers that dump MetricsToJson themselves must
// ask for the same replacement, or dump() throws.
nlohmann::json MetricsToJson();
std::string MetricsJson();

}  // namespace vallow::y

#endif  // VALLOW_Y_METRICS_H_
