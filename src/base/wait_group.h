// WaitGroup: a counter that Wait() blocks on until it is 0; for an owner
// that waits for work it handed to other threads (a write request's
// commit, a compaction's tasks, the stream tasks reading a caller's
// buffer).
//
// Wait() first polls `zero_seen_` for some microseconds: a write group
// usually completes within that, and a waiter that never sleeps saves the
// writer a futex wake and itself a context switch per commit. It then
// checks the count under mu_, which also means that the thread that
// released the group has left this object (its signal and unlock) before
// the waiter may destroy or recycle it.
//
// The count may go back up after reaching 0 (more work handed out); a Wait
// then waits for that too. An Add that races with a Wait at 0 may or may
// not be waited for: add before handing the work on.
//
// Thread safety: every method may be called from any thread.
#ifndef VALLOW_BASE_WAIT_GROUP_H_
#define VALLOW_BASE_WAIT_GROUP_H_

#include <atomic>

#include "base/mutex.h"

namespace vallow {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int delta) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    count_ += delta;
    PublishLocked();
  }
  void Done() EXCLUDES(mu_) { Add(-1); }
  // Sets the count to `n` (a recycled request starts afresh).
  void Reset(int n) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    count_ = n;
    PublishLocked();
  }
  void Wait() EXCLUDES(mu_) {
    for (int i = 0; i < kSpins; i++) {
      // acquire: pairs with the release in PublishLocked, so what the
      // releasing thread wrote before Done is visible.
      if (zero_seen_.load(std::memory_order_acquire)) break;
      Pause();
    }
    MutexLock l(&mu_);
    while (count_ > 0) zero_.Wait(&mu_);
  }

 private:
  // Tens of microseconds of polling. Never a yield of the processor: on a busy
  // machine a yield can give it away for milliseconds.
  static constexpr int kSpins = 2000;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  void PublishLocked() REQUIRES(mu_) {
    zero_seen_.store(count_ <= 0, std::memory_order_release);
    if (count_ <= 0) zero_.SignalAll();
  }

  Mutex mu_;
  CondVar zero_;
  int count_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> zero_seen_{false};  // written under mu_: count_ <= 0
};

}  // namespace vallow

#endif  // VALLOW_BASE_WAIT_GROUP_H_
