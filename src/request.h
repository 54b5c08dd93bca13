// request: the unit the write pipeline hands around, the entries of one
// transaction or batch with one value pointer per entry once the value log
// has written them, the outcome, and a reference count.
//
// Requests are recycled through a process-wide pool: Get() takes a fresh
// one (ref 1, Wg 1); the last DecrRef() empties it and returns it to the
// pool. Holders (the caller waiting in Wait(), the publisher while it
// forwards the request) each own one reference.
//
// Thread safety: IncrRef/DecrRef and the wait group are safe from any
// thread. Entries, Ptrs and Err are written by the pipeline before Wg is
// released and read by others only after (Wait, or a reference taken after
// the request was applied).
#ifndef VALLOW_REQUEST_H_
#define VALLOW_REQUEST_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/status.h"
#include "entry.h"
#include "value_pointer.h"

namespace vallow {

// A counter that Wait() blocks on until it is 0.
//
// Wait() first spins for a few microseconds on `zero_seen_`: a write group
// usually completes within that, and a waiter that never sleeps saves the
// writer a futex wake and itself a context switch per commit. `zero_seen_`
// is set under mu_, and a spinning waiter that sees it still takes mu_ once
// before returning, so that the thread that released the group has left
// this object (its notify and unlock) before the waiter may recycle it.
class WaitGroup {
 public:
  void Add(int delta) {
    std::lock_guard<std::mutex> l(mu_);
    count_ += delta;
    Publish();
  }
  void Done() { Add(-1); }
  // Sets the count to `n` (a recycled request starts afresh).
  void Reset(int n) {
    std::lock_guard<std::mutex> l(mu_);
    count_ = n;
    zero_seen_.store(false, std::memory_order_relaxed);
    Publish();
  }
  void Wait() {
    for (int i = 0; i < kSpins; i++) {
      // acquire: pairs with the release in Publish, so what the releasing
      // thread wrote before Done is visible.
      if (zero_seen_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> l(mu_);
        return;
      }
      Pause();
    }
    std::unique_lock<std::mutex> l(mu_);
    zero_.wait(l, [&] { return count_ <= 0; });
  }

 private:
  // About 20 to 50 microseconds of polling, depending on the machine.
  static constexpr int kSpins = 2000;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // REQUIRES: mu_ held.
  void Publish() {
    if (count_ <= 0) {
      zero_seen_.store(true, std::memory_order_release);
      zero_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;                       // guarded by mu_
  std::atomic<bool> zero_seen_{false};  // written under mu_; count_ <= 0
};

struct Request {
  // A request from the pool with no entries, no pointers, no error, one
  // reference and Wg at 1.
  static Request* Get();

  void IncrRef() { ref.fetch_add(1, std::memory_order_relaxed); }
  // The last release drops the entries and returns the request to the pool.
  // acq_rel: the releasing thread's writes must be visible to whoever reuses
  // the record.
  void DecrRef();
  // Waits for the pipeline, reads Err, releases the caller's reference and
  // returns the error.
  Status Wait();

  std::vector<Entry> Entries;
  std::vector<ValuePointer> Ptrs;  // one per entry; zero for inline values
  WaitGroup Wg;
  Status Err;
  std::atomic<int32_t> ref{0};
};

// IncrRef/DecrRef of every request of a list.
void IncrRefAll(const std::vector<Request*>& reqs);
void DecrRefAll(const std::vector<Request*>& reqs);

}  // namespace vallow

#endif  // VALLOW_REQUEST_H_
