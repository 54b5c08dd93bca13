/*
 * Sorts 64-bit values into buckets with fixed bounds and keeps running statistics beside the
 * counts. Recording touches only the counters; percentiles and the text report are computed from
 * them on demand, so a percentile is a bucket bound and not a recorded value.
 */
#include "z/histogram.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vallow::z {

// The bucket count is read from the member Bounds, since the parameter has been moved from. This
// relies on Bounds being declared before CountPerBucket.
HistogramData::HistogramData(std::vector<double> bounds)
    : Bounds(std::move(bounds)), CountPerBucket(Bounds.size() + 1, 0) {}

void HistogramData::Update(int64_t v) {
  Max = std::max(Max, v);
  Min = std::min(Min, v);
  Sum += v;
  Count += 1;
  // Bounds are compared as integers; the first bound above v names the
  // bucket, none means the overflow bucket.
  size_t i = 0;
  for (; i < Bounds.size(); ++i) {
    if (v < static_cast<int64_t>(Bounds[i])) break;
  }
  CountPerBucket[i] += 1;
}

// Walks the buckets, subtracting their counts from the target rank until nothing is left. The rank
// is truncated: 4 values at 0.99 give 3.
double HistogramData::Percentile(double p) const {
  if (Count == 0) return Bounds[0];
  auto r = static_cast<int64_t>(static_cast<double>(Count) * p);
  for (size_t i = 0; i < CountPerBucket.size(); ++i) {
    r -= CountPerBucket[i];
    if (r <= 0) {
      // Bounds has no entry for this index, so the last bound is returned below.
      if (i == Bounds.size()) break;  // overflow bucket
      return Bounds[i];
    }
  }
  return Bounds.back();
}

void HistogramData::Clear() {
  Count = 0;
  CountPerBucket.assign(Bounds.size() + 1, 0);
  Max = 0;
  Sum = 0;
  // The largest value lets the next Update set the minimum.
  Min = std::numeric_limits<int64_t>::max();
}

std::string HistogramData::String() const {
  std::string b;
  b += " -- Histogram: \n";
  b += fmt::format("Min value: {} \n", Min);
  b += fmt::format("Max value: {} \n", Max);
  b += fmt::format("Count: {} \n", Count);
  b += fmt::format("50p: {:.2f} \n", Percentile(0.5));
  b += fmt::format("75p: {:.2f} \n", Percentile(0.75));
  b += fmt::format("90p: {:.2f} \n", Percentile(0.9));
  int64_t num_bounds = static_cast<int64_t>(Bounds.size());
  double cum = 0;
  for (int64_t i = 0; i < static_cast<int64_t>(CountPerBucket.size()); ++i) {
    int64_t count = CountPerBucket[i];
    if (count == 0) continue;
    // Count > 0 here, so the share is well defined.
    double pct = static_cast<double>(count) * 100 / static_cast<double>(Count);
    cum += pct;
    // The overflow bucket has no upper bound to index.
    if (i == num_bounds) {
      b += fmt::format("[{}, {}) {} {:.2f}% {:.2f}%\n",
                       IBytes(static_cast<uint64_t>(Bounds[i - 1])), "infinity", count, pct, cum);
      continue;
    }
    uint64_t lo = i == 0 ? 0 : static_cast<uint64_t>(Bounds[i - 1]);
    uint64_t hi = static_cast<uint64_t>(Bounds[i]);
    b += fmt::format("[{}, {}) {} {:.2f}% {:.2f}%\n", lo, hi, count, pct, cum);
  }
  b += " --\n";
  return b;
}

std::string IBytes(uint64_t n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  int unit = 0;
  while (v >= 1024 && unit < 6) {
    v /= 1024;
    ++unit;
  }
  // Rounding comes before the choice of format, so 9.97 becomes 10 and prints as "10", not "10.0".
  v = std::floor(v * 10 + 0.5) / 10;  // one decimal, rounded
  if (v < 10) return fmt::format("{:.1f} {}", v, kUnits[unit]);
  return fmt::format("{:.0f} {}", v, kUnits[unit]);
}

}  // namespace vallow::z
