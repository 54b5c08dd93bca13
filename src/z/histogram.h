// HistogramData: counts of 64-bit values in buckets with fixed bounds, plus
// their minimum, maximum, sum and count.
//
// Bucket i counts values v with Bounds[i-1] <= v < Bounds[i] (bucket 0:
// v < Bounds[0]); one extra last bucket counts values at or above the last
// bound. Percentile(p) answers with a bound: the upper bound of the bucket
// in which the p-th share of the values falls, or the last bound when it
// falls into the overflow bucket.
//
// Thread safety: none; the owner serialises access (the value-threshold task
// is the only user of its histogram).
#ifndef VALLOW_Z_HISTOGRAM_H_
#define VALLOW_Z_HISTOGRAM_H_

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vallow::z {

struct HistogramData {
  // REQUIRES: `bounds` is ascending and not empty.
  explicit HistogramData(std::vector<double> bounds);

  // Records one value.
  void Update(int64_t v);
  // The bound at which the `p` share (0..1) of the recorded values is
  // reached; Bounds[0] when nothing was recorded.
  double Percentile(double p) const;
  // Forgets every recorded value; the bounds stay.
  void Clear();
  // Multi-line text form: min, max, count, three percentiles and one line
  // per non-empty bucket with its share and the running share.
  std::string String() const;

  std::vector<double> Bounds;
  int64_t Count = 0;
  std::vector<int64_t> CountPerBucket;  // Bounds.size() + 1 entries
  int64_t Min = std::numeric_limits<int64_t>::max();
  int64_t Max = 0;
  int64_t Sum = 0;
};

// "512 B", "1.0 KiB", "16 MiB": sizes in powers of 1024, one decimal below 10
// units.
std::string IBytes(uint64_t n);

}  // namespace vallow::z

#endif  // VALLOW_Z_HISTOGRAM_H_
