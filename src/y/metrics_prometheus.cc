/*
 * Turns a JSON snapshot of the metrics into Prometheus text. MetricsPrometheus takes the snapshot
 * and hands it to MetricsPrometheusFrom, which looks each name up in the Families table for its
 * type, label and help, then writes the HELP and TYPE lines followed by the samples. SafeName and
 * LabelValue clean names and keys on the way out. The table is the only state kept between calls
 * and does not change once built, so no lock is needed here.
 */
#include "y/metrics_prometheus.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "y/metrics.h"

namespace vallow::y {

namespace {

struct Family {
  // Goes into the TYPE line as it stands; the exact word "counter" also makes
  // MetricsPrometheusFrom append "_total" to the family name.
  const char* type;   // "counter" or "gauge"
  const char* label;  // label of a map's keys; null for a plain value
  // Written to the HELP line without escaping, so the text must hold no line feed or backslash.
  const char* help;
};

// What each metric is; a metric missing here is exported as untyped.
const std::map<std::string_view, Family>& Families() {
  // Built once, under the thread-safe initialization of local statics, and deliberately not freed,
  // so a caller running during process exit still finds it. The string_view keys point at string
  // literals, which live as long as the program.
  static const auto* families = new std::map<std::string_view, Family>{
      {"vallow_read_num_vlog", {"counter", nullptr, "Values read from value-log files."}},
      {"vallow_read_bytes_vlog", {"counter", nullptr, "Bytes read from value-log files."}},
      {"vallow_write_num_vlog", {"counter", nullptr, "Entries appended to value-log files."}},
      {"vallow_write_bytes_vlog", {"counter", nullptr, "Bytes appended to value-log files."}},
      {"vallow_read_bytes_lsm",
       {"counter", nullptr, "Value bytes of versions found in the levels by point reads."}},
      {"vallow_write_bytes_l0", {"counter", nullptr, "Estimated bytes put into memtables."}},
      {"vallow_get_num_memtable", {"counter", nullptr, "Memtables consulted by point reads."}},
      {"vallow_get_num_user", {"counter", nullptr, "Point reads."}},
      {"vallow_put_num_user", {"counter", nullptr, "Entries of queued write requests."}},
      {"vallow_write_bytes_user",
       {"counter", nullptr, "Estimated bytes of write requests, refused ones included."}},
      {"vallow_get_with_result_num_user", {"counter", nullptr, "Point reads that found a value."}},
      {"vallow_iterator_num_user", {"counter", nullptr, "Iterators made by transactions."}},
      {"vallow_compaction_current_num_lsm",
       {"gauge", nullptr, "Tables taking part in the compactions now running."}},
      {"vallow_write_bytes_flush",
       {"counter", nullptr, "Bytes of level-0 tables written by memtable flushes."}},
      {"vallow_write_bytes_compaction",
       {"counter", "level", "Bytes of tables written into each level by compactions."}},
      {"vallow_get_num_lsm", {"counter", "level", "Tables consulted per level by point reads."}},
      {"vallow_hit_num_lsm_bloom_filter",
       {"counter", "key",
        "Bloom filter outcomes: tables skipped per level; DoesNotHave_ALL counts every check, "
        "DoesNotHave_HIT the checks that excluded the key."}},
      {"vallow_size_bytes_lsm", {"gauge", "dir", "Bytes of the table files per directory."}},
      {"vallow_size_bytes_vlog", {"gauge", "dir", "Bytes of the value-log files per directory."}},
      {"vallow_write_pending_num_memtable",
       {"gauge", "dir", "Write requests gathered by the writer per directory."}},
      {"vallow_size_bytes_level", {"gauge", "level", "Bytes of the tables on each level."}},
      {"vallow_num_tables_level", {"gauge", "level", "Tables on each level."}},
      {"vallow_size_bytes_vlog_file", {"gauge", "file", "Data bytes of each value-log file."}},
      {"vallow_discard_bytes_vlog_file",
       {"gauge", "file", "Bytes of each value-log file counted as garbage."}},
      {"vallow_hit_num_cache", {"counter", "cache", "Hits of the block and index caches."}},
      {"vallow_miss_num_cache", {"counter", "cache", "Misses of the block and index caches."}},
  };
  return *families;
}

// A metric name as Prometheus allows it: [a-zA-Z_:][a-zA-Z0-9_:]*.
std::string SafeName(std::string_view in) {
  std::string out;
  for (char c : in) {
    // A digit passes only when something precedes it: "a9" stays, while "9a" becomes "_a".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                    (c >= '0' && c <= '9' && !out.empty());
    out.push_back(ok ? c : '_');
  }
  return out.empty() ? "_" : out;
}

// A label value: backslash, double quote and line feed escaped; bytes that
// are not printable ASCII (a directory name in another encoding) become '?'
// so that the text stays valid UTF-8.
std::string LabelValue(std::string_view in) {
  std::string out;
  for (char c : in) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u >= 0x7f) {
      out.push_back('?');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string MetricsPrometheusFrom(const nlohmann::json& metrics) {
  std::string out;
  // nlohmann's object iterates in key order.
  for (const auto& [name, value] : metrics.items()) {
    // The lookup uses the raw name; SafeName may change it afterwards.
    auto f = Families().find(name);
    const bool known = f != Families().end();
    // A std::string, so that the comparison with "counter" looks at the characters and not at
    // pointer values.
    const std::string type = known ? f->second.type : "untyped";
    std::string family = SafeName(name);
    if (type == "counter") family += "_total";
    const char* help = known ? f->second.help : "A vallow metric.";
    // Written before the value is examined, so a map without keys still announces its family, only
    // without samples.
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family, help, family, type);
    if (value.is_object()) {
      const std::string label = known && f->second.label ? f->second.label : "key";
      for (const auto& [key, v] : value.items()) {
        // get<int64_t>() would cut a float down to an integer and throw on a string, so entries
        // that are not integers are left out.
        if (!v.is_number_integer()) continue;
        // Doubled braces are literal ones to fmt: level "l0" with value 3 gives
        // vallow_get_num_lsm_total{level="l0"} 3.
        out +=
            fmt::format("{}{{{}=\"{}\"}} {}\n", family, label, LabelValue(key), v.get<int64_t>());
      }
    } else if (value.is_number_integer()) {
      out += fmt::format("{} {}\n", family, value.get<int64_t>());
    }
  }
  return out;
}

std::string MetricsPrometheus() { return MetricsPrometheusFrom(MetricsToJson()); }

}  // namespace vallow::y
