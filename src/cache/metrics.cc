/*
 * Counters are summed only when read, and Ratio and String build on those sums without a lock, so
 * figures in one report may come from different moments while other threads count.
 */
#include "cache/metrics.h"

#include <cstdio>

namespace vallow::cache {

z::HistogramData NewLifetimeHistogram() {
  std::vector<double> bounds;
  for (int i = 1; i <= 16; i++) bounds.push_back(static_cast<double>(int64_t{1} << i));
  return z::HistogramData(std::move(bounds));
}

Metrics::Metrics() : life_(NewLifetimeHistogram()) {
  for (auto& w : all_) {
    w = std::make_unique<Words>();
    for (auto& c : *w) c.store(0, std::memory_order_relaxed);
  }
}

uint64_t Metrics::Get(MetricType t) const {
  uint64_t total = 0;
  // Unsigned wraparound keeps the total right after negative deltas: words holding 10 and 2^64 - 3
  // sum to 7.
  for (const auto& c : *all_[t]) total += c.load(std::memory_order_relaxed);
  return total;
}

double Metrics::Ratio() const {
  uint64_t h = Hits(), m = Misses();
  // Avoids 0 / 0, which would give NaN; 3 hits and 1 miss give 0.75.
  if (h == 0 && m == 0) return 0;
  return static_cast<double>(h) / static_cast<double>(h + m);
}

void Metrics::TrackEviction(int64_t seconds) {
  WriterLock l(&mu_);
  life_.Update(seconds);
}

z::HistogramData Metrics::LifeExpectancySeconds() const {
  ReaderLock l(&mu_);
  return life_;
}

void Metrics::Clear() {
  for (auto& w : all_) {
    for (auto& c : *w) c.store(0, std::memory_order_relaxed);
  }
  // Guards only the histogram; an Add running alongside the loop above may survive or be wiped.
  WriterLock l(&mu_);
  life_ = NewLifetimeHistogram();
}

std::string Metrics::String() const {
  // Indexed by MetricType, so the order must follow the enum; a type added without a name would
  // pass null to %s.
  static const char* const kNames[kDoNotUse] = {
      "hit",          "miss",         "keys-added",    "keys-updated", "keys-evicted", "cost-added",
      "cost-evicted", "sets-dropped", "sets-rejected", "gets-dropped", "gets-kept"};
  std::string out;
  char buf[96];
  for (int t = 0; t < kDoNotUse; t++) {
    std::snprintf(buf, sizeof(buf), "%s: %llu ", kNames[t],
                  static_cast<unsigned long long>(Get(static_cast<MetricType>(t))));
    out += buf;
  }
  std::snprintf(buf, sizeof(buf), "gets-total: %llu ",
                static_cast<unsigned long long>(Hits() + Misses()));
  out += buf;
  std::snprintf(buf, sizeof(buf), "hit-ratio: %.2f", Ratio());
  out += buf;
  return out;
}

}  // namespace vallow::cache
