/*
 * Adapts a size threshold to the lengths of the values written. Callers queue lists of lengths,
 * one background thread adds them to a histogram, and the chosen percentile becomes the threshold
 * that readers load atomically. Resets and flush barriers travel through the same queue, so the
 * thread handles them in order with the lists. Lists are accepted only between Start() and
 * close().
 */
#include "value_threshold.h"

#include <fmt/format.h>

#include <algorithm>

#include "y/error.h"

namespace vallow {

std::vector<double> VlogThreshold::Bounds(double mn, double mx) {
  // Invariant: checked options keep ValueThreshold at most maxValueThreshold.
  y::AssertTruef(mx >= mn, "maximum threshold bound is less than the min threshold");
  // For 100 to 103, size is 4 and step 0.75, giving 100, 100.75, 101.5 and then 103 itself rather
  // than 102.25. A fractional size is truncated for the count but not for the step.
  const double size = std::min(mx - mn + 1, 1024.0);
  const auto n = static_cast<size_t>(size);
  std::vector<double> bounds(n);
  const double step = (mx - mn) / size;
  for (size_t i = 0; i < n; ++i) {
    if (i == 0) {
      bounds[i] = mn;
    } else if (i == n - 1) {
      bounds[i] = mx;
    } else {
      bounds[i] = bounds[i - 1] + step;
    }
  }
  return bounds;
}

VlogThreshold::VlogThreshold(int64_t value_threshold, double max_value_threshold, double percentile,
                             InfoLogger info)
    : percentile_(percentile),
      info_(std::move(info)),
      valueThreshold_(value_threshold),
      vlMetrics_(Bounds(static_cast<double>(value_threshold), max_value_threshold)) {}

// The lambda captures the logger by copy, so it does not depend on `opt` outliving the
// constructor.
VlogThreshold::VlogThreshold(const Options& opt)
    : VlogThreshold(opt.ValueThreshold, opt.maxValueThreshold, opt.VLogPercentile,
                    [logger = opt.Logger](const std::string& s) {
                      if (logger) logger->Infof("{}", s);
                    }) {}

VlogThreshold::~VlogThreshold() { close(); }

void VlogThreshold::Start() {
  running_.store(true, std::memory_order_relaxed);
  task_ = std::thread([this] { listenForValueThresholdUpdate(); });
}

void VlogThreshold::close() {
  running_.store(false, std::memory_order_relaxed);
  events_.Close();
  // Joining comes after the queue is closed, since the task loops until then. A task never started
  // or already joined is not joinable, which makes a repeated call harmless.
  if (task_.joinable()) task_.join();
}

void VlogThreshold::update(std::vector<int64_t> sizes) {
  if (percentile_ <= 0 || sizes.empty() || !running_.load(std::memory_order_relaxed)) return;
  events_.Send(Event{Event::kSizes, std::move(sizes), nullptr});
}

void VlogThreshold::Clear(int64_t value_threshold) {
  valueThreshold_.store(value_threshold, std::memory_order_relaxed);
  events_.Send(Event{Event::kClear, {}, nullptr});
}

void VlogThreshold::Flush() {
  if (!task_.joinable()) return;
  // Shared by this call and the queued event, so the promise stays alive while the task fulfils
  // it, even if this call returns first.
  auto barrier = std::make_shared<std::promise<void>>();
  std::future<void> done = barrier->get_future();
  if (!events_.Send(Event{Event::kBarrier, {}, barrier})) return;
  done.wait();
}

void VlogThreshold::listenForValueThresholdUpdate() {
  while (true) {
    std::optional<Event> ev = events_.Recv();
    if (!ev || events_.closed()) break;  // stop: queued lists are dropped
    if (ev->kind == Event::kClear) {
      vlMetrics_.Clear();
    } else if (ev->kind == Event::kBarrier) {
      ev->barrier->set_value();
    } else {
      // The histogram accumulates, so the percentile covers all lengths since the last reset, not
      // just this list. The cast below drops any fraction: a bound of 100.75 gives 100.
      for (int64_t len : ev->sizes) vlMetrics_.Update(len);
      // The percentile is always one of the bounds, so within
      // [ValueThreshold, maxValueThreshold].
      auto p = static_cast<int64_t>(vlMetrics_.Percentile(percentile_));
      if (p != valueThreshold_.load(std::memory_order_relaxed)) {
        if (info_) info_(fmt::format("updating value of threshold to: {}", p));
        valueThreshold_.store(p, std::memory_order_relaxed);
      }
    }
  }
  // Release any Flush() still waiting.
  while (std::optional<Event> ev = events_.TryRecv()) {
    if (ev->kind == Event::kBarrier) ev->barrier->set_value();
  }
}

}  // namespace vallow
