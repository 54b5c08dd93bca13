// The process-wide metrics (metrics.h) in the Prometheus text exposition
// format (version 0.0.4), for a scraper at the debug listener's /metrics.
//
// Each metric becomes one family named after it: monotonic counters get the
// conventional "_total" suffix and type counter ("vallow_get_num_user" ->
// "vallow_get_num_user_total"); values that go up and down are gauges. The
// maps become labelled samples: by "level" ("l0", ...), by "key" for the
// bloom-filter map (level names and the two fixed keys), by "dir" for the
// directory maps. Every family has HELP and TYPE lines; families come in
// name order. Units are in the names already ("bytes", "num" for counts).
//
// Thread safety: safe from any thread (it reads a snapshot of each counter).
#ifndef VALLOW_Y_METRICS_PROMETHEUS_H_
#define VALLOW_Y_METRICS_PROMETHEUS_H_

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vallow::y {

// The text of every metric, ending in a newline.
std::string MetricsPrometheus();

// The same from a snapshot in the form of MetricsToJson(), for tests.
std::string MetricsPrometheusFrom(const nlohmann::json& metrics);

}  // namespace vallow::y

#endif  // VALLOW_Y_METRICS_PROMETHEUS_H_
