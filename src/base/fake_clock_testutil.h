// The one fake clock of every test: a wall clock that moves only when the
// test says so, for code that takes an injectable clock (the cache's
// time-to-live; anything whose expiry a test must not wait for).
//
// Thread safety: any thread may read or set it.
#ifndef VALLOW_BASE_FAKE_CLOCK_TESTUTIL_H_
#define VALLOW_BASE_FAKE_CLOCK_TESTUTIL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vallow {

class FakeClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Starts at `secs` seconds after the epoch.
  explicit FakeClock(int64_t secs) : ns_(secs * 1000000000) {}

  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  // Whole seconds since the epoch, for clocks that count in seconds.
  int64_t Seconds() const { return ns_.load() / 1000000000; }
  // A clock function reading this fake clock; it must not outlive it.
  std::function<TimePoint()> clock() {
    return [this] { return Now(); };
  }
  void SetSeconds(double s) { ns_.store(static_cast<int64_t>(s * 1e9)); }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  // The time point `s` seconds after the epoch.
  static TimePoint At(double s) {
    return TimePoint(std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9)));
  }

 private:
  std::atomic<int64_t> ns_;  // nanoseconds since the epoch
};

}  // namespace vallow

#endif  // VALLOW_BASE_FAKE_CLOCK_TESTUTIL_H_
