// vlogThreshold: the value threshold that decides which values go to the
// value log (length at or above it) and which stay in the LSM tree.
//
// It starts at the option ValueThreshold. With a percentile above 0, a
// background task keeps a histogram of the lengths of all values written and
// moves the threshold to the upper bound of the histogram bucket that holds
// that percentile, within [ValueThreshold, maxValueThreshold]: with 0.99,
// about 99% of values stay in the tree.
//
// Ownership: owns its task, which close() (or the destructor) stops and
// joins. The histogram belongs to the task alone.
//
// Thread safety: valueThreshold() is one relaxed atomic load and may be
// called from any thread; so may update() and Clear(). Start() and close()
// are for the owner.
#ifndef VALLOW_VALUE_THRESHOLD_H_
#define VALLOW_VALUE_THRESHOLD_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "options.h"
#include "z/histogram.h"

namespace vallow {

class VlogThreshold {
 public:
  using InfoLogger = std::function<void(const std::string&)>;

  // `value_threshold` and `max_value_threshold` bound the threshold (the
  // options ValueThreshold and maxValueThreshold); `percentile` is
  // VLogPercentile, 0 meaning the threshold never moves. `info` (may be
  // empty) receives the information-level log lines.
  // REQUIRES: max_value_threshold >= value_threshold (else the process ends
  // with "maximum threshold bound is less than the min threshold").
  VlogThreshold(int64_t value_threshold, double max_value_threshold, double percentile,
                InfoLogger info = {});
  // From ValueThreshold, maxValueThreshold and VLogPercentile, logging
  // through the options' logger.
  // REQUIRES: checkAndSetOptions has derived maxValueThreshold.
  explicit VlogThreshold(const Options& opt);
  ~VlogThreshold();
  VlogThreshold(const VlogThreshold&) = delete;
  VlogThreshold& operator=(const VlogThreshold&) = delete;

  // Bucket bounds of the threshold histogram: min(mx - mn + 1, 1024) bounds,
  // evenly spaced from mn, the last one mx.
  static std::vector<double> Bounds(double mn, double mx);

  // The current threshold. Relaxed: it is a single independent value and
  // nothing else is published through it.
  int64_t valueThreshold() const { return valueThreshold_.load(std::memory_order_relaxed); }

  // Hands the value lengths of one request to the task; waits while 1000
  // lists are queued (this throttles the writer). Nothing when the
  // percentile is 0 (the threshold could not move), before Start() or after
  // close().
  void update(std::vector<int64_t> sizes);

  // Sets the threshold back to `value_threshold` at once and has the task
  // forget its histogram (after the lists queued before this call).
  void Clear(int64_t value_threshold);
  void Clear(const Options& opt) { Clear(opt.ValueThreshold); }

  // Starts the task. REQUIRES: called at most once.
  void Start();
  // Stops and joins the task; lists still queued are dropped. Idempotent.
  void close();

  // Returns once the task has processed everything queued before the call.
  // For tests; returns at once when the task is not running.
  void Flush();

 private:
  // One request to the task.
  struct Event {
    enum Kind { kSizes, kClear, kBarrier } kind = kSizes;
    std::vector<int64_t> sizes;                   // kSizes
    std::shared_ptr<std::promise<void>> barrier;  // kBarrier
  };

  void listenForValueThresholdUpdate();

  const double percentile_;
  const InfoLogger info_;
  std::atomic<int64_t> valueThreshold_;
  // One queue for lengths, resets and barriers keeps them in order: a reset
  // after a drop-all never forgets lengths written after it.
  Chan<Event> events_{1000};
  z::HistogramData vlMetrics_;  // owned by the task
  // Between Start() and close(): update() queues only then, so a record
  // whose task never ran cannot block the writer on a full queue. Relaxed:
  // a late or early sight of the flag only drops or queues one list.
  std::atomic<bool> running_{false};
  std::thread task_;
};

// The threshold record of a database opened with `opt`; its task is not
// started yet (Start()).
inline std::unique_ptr<VlogThreshold> initVlogThreshold(const Options& opt) {
  return std::make_unique<VlogThreshold>(opt);
}

}  // namespace vallow

#endif  // VALLOW_VALUE_THRESHOLD_H_
