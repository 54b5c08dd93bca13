// Test helper: an injectable clock for the cache's expiry code.
#ifndef VALLOW_CACHE_FAKE_CLOCK_TESTUTIL_H_
#define VALLOW_CACHE_FAKE_CLOCK_TESTUTIL_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "cache/ttl.h"

namespace vallow::cache {

// A wall clock that moves only when the test says so.
class FakeClock {
 public:
  explicit FakeClock(int64_t secs) : ns_(secs * 1000000000) {}
  Clock clock() {
    return [this] { return TimePoint(std::chrono::nanoseconds(ns_.load())); };
  }
  void SetSeconds(double s) { ns_.store(static_cast<int64_t>(s * 1e9)); }
  TimePoint At(double s) const { return TimePoint(std::chrono::nanoseconds(int64_t(s * 1e9))); }

 private:
  std::atomic<int64_t> ns_;
};

}  // namespace vallow::cache

#endif  // VALLOW_CACHE_FAKE_CLOCK_TESTUTIL_H_
