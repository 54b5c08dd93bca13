// Chan<T>: the bounded blocking queue that every queue of the engine uses.
//
// Senders block while the queue holds `capacity` items; receivers block while
// it is empty. Close() wakes everyone: later sends fail, receivers drain what
// is left and then see the end. A capacity of 0 is treated as 1 (there is no
// rendezvous hand-off).
//
// Thread safety: every method may be called from any thread.
#ifndef VALLOW_BASE_CHAN_H_
#define VALLOW_BASE_CHAN_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/mutex.h"

namespace vallow {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until there is room. Returns false (dropping `v`) when closed.
  bool Send(T v) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    while (!closed_ && items_.size() >= capacity_) not_full_.Wait(&mu_);
    if (closed_) return false;
    items_.push_back(std::move(v));
    not_empty_.Signal();
    return true;
  }

  // Never blocks. Returns false when full or closed.
  bool TrySend(T v) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.Signal();
    return true;
  }

  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> Recv() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    while (!closed_ && items_.empty()) not_empty_.Wait(&mu_);
    return PopLocked();
  }

  // Like Recv() but gives up after `timeout` (nullopt; check closed()).
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mu_) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    MutexLock l(&mu_);
    while (!closed_ && items_.empty()) {
      if (!not_empty_.WaitUntil(&mu_, until)) break;
    }
    return PopLocked();
  }

  // Never blocks: an item if one is queued.
  std::optional<T> TryRecv() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return PopLocked();
  }

  // Idempotent.
  void Close() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    closed_ = true;
    not_empty_.SignalAll();
    not_full_.SignalAll();
  }

  bool closed() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return closed_;
  }
  size_t size() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    not_full_.Signal();
    return v;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vallow

#endif  // VALLOW_BASE_CHAN_H_
