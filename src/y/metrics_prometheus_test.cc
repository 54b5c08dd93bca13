// The Prometheus text of the metrics: names, types, labels and escaping, and
// a real Prometheus text parser (Debian's python3-prometheus-client) reading
// back what was written.

#include "y/metrics_prometheus.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/temp_dir_testutil.h"
#include "y/metrics.h"

namespace vallow::y {
namespace {

// Uses a handwritten snapshot instead of the live metrics, so exact values can be expected
// whatever other tests have moved.
TEST(MetricsPrometheusTest, FamiliesSamplesAndEscaping) {
  // nlohmann turns a braced list of pairs that start with a string into an object, so the inner
  // lists become maps. The directory key holds a quote, a backslash, a line feed and the byte
  // 0xff, one for each branch of LabelValue that alters its input.
  nlohmann::json m = {
      {"vallow_get_num_user", 7},
      {"vallow_compaction_current_num_lsm", 2},
      {"vallow_get_num_lsm", {{"l0", 3}, {"l1", 4}}},
      {"vallow_size_bytes_lsm", {{"/data/a\"b\\c\nd\xff", 10}}},
      {"some-new.metric", 1},
  };
  const std::string text = MetricsPrometheusFrom(m);
  struct Case {
    const char* line;
  };
  const Case cases[] = {
      {"# TYPE vallow_get_num_user_total counter\nvallow_get_num_user_total 7\n"},
      {"# TYPE vallow_compaction_current_num_lsm gauge\nvallow_compaction_current_num_lsm 2\n"},
      {"vallow_get_num_lsm_total{level=\"l0\"} 3\nvallow_get_num_lsm_total{level=\"l1\"} 4\n"},
      {"vallow_size_bytes_lsm{dir=\"/data/a\\\"b\\\\c\\nd?\"} 10\n"},
      {"# TYPE some_new_metric untyped\nsome_new_metric 1\n"},
  };
  // A case that spans two lines also proves that they are adjacent, such as a TYPE line directly
  // followed by its sample.
  for (const Case& c : cases) EXPECT_NE(text.find(c.line), std::string::npos) << c.line << text;
}

// Runs `script` under Debian's python3 with `input` on its standard input;
// returns its standard output, or nullopt when it could not run.
std::optional<std::string> RunPython(const std::string& script, const std::string& input) {
  TempDir tmp;
  const std::string in = tmp.Path("in"), py = tmp.Path("p.py");
  FILE* f = fopen(in.c_str(), "wb");
  fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  f = fopen(py.c_str(), "wb");
  fwrite(script.data(), 1, script.size(), f);
  fclose(f);
  // Error output is merged into the text read below, so a Python traceback reaches the caller. A
  // missing interpreter does not make popen return null; the shell reports it through its exit
  // status.
  FILE* p = popen(("/usr/bin/python3 " + py + " < " + in + " 2>&1").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // pclose waits for the child and returns its status; a non-zero one marks the output with
  // "FAILED: ", which callers look for.
  if (pclose(p) != 0) return "FAILED: " + out;
  return out;
}

TEST(MetricsPrometheusTest, ParsesWithPrometheusParser) {
  // A successful import prints nothing, so any output means that the parser cannot be used.
  if (!RunPython("import prometheus_client.parser\n", "")->empty()) {
    GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/setup.sh installs it)";
  }
  // Every metric moves once, so that every family has samples.
  NumGetsAdd(true, 5);
  NumLSMGetsAdd(true, "l0", 2);
  NumLSMBloomHitsAdd(true, "DoesNotHave_ALL", 3);
  LSMSizeSet(true, "/tmp/db \"x\"", 1234);
  // Up and down by one: the gauge ends where it was.
  NumCompactionTablesAdd(true, 1);
  NumCompactionTablesAdd(true, -1);
  DBGauges g;
  g.levelTables = {{"l1", 3}};
  g.vlogFileDiscardBytes = {{"/tmp/db/000002.vlog", 99}};
  g.cacheHits = {{"block", 8}};
  DBGaugesSet(true, "/prometheus-test", g);
  // Prints type, name, labels and value separated by single spaces; a sample without labels
  // therefore has two spaces after its name.
  const std::string script = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for fam in text_string_to_metric_families(sys.stdin.read()):
    for s in fam.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
        print(f"{fam.type} {s.name} {labels} {int(s.value)}")
)";
  auto out = RunPython(script, MetricsPrometheus());
  ASSERT_TRUE(out.has_value());
  // rfind at position 0 can match only at the very start, so this is a "begins with" test.
  ASSERT_EQ(out->rfind("FAILED", 0), std::string::npos) << *out << MetricsPrometheus();
  // Counters that other tests may also move are matched without their value; the lines end at the
  // space before it.
  const char* want[] = {
      "counter vallow_get_num_user_total  ",
      "counter vallow_get_num_lsm_total level=l0 ",
      "counter vallow_hit_num_lsm_bloom_filter_total key=DoesNotHave_ALL ",
      "gauge vallow_size_bytes_lsm dir=/tmp/db \"x\" 1234",
      "gauge vallow_compaction_current_num_lsm  ",
      "gauge vallow_num_tables_level level=l1 3",
      "gauge vallow_discard_bytes_vlog_file file=/tmp/db/000002.vlog 99",
      "counter vallow_hit_num_cache_total cache=block 8",
  };
  for (const char* w : want) EXPECT_NE(out->find(w), std::string::npos) << w << "\n" << *out;
  // The gauges are process-wide, so values left behind would be added to the sums that later tests
  // read.
  DBGaugesDrop("/prometheus-test");
}

}  // namespace
}  // namespace vallow::y
