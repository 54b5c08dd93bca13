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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vallow {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until there is room. Returns false (dropping `v`) when closed.
  bool Send(T v) {
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Never blocks. Returns false when full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Like Recv() but gives up after `timeout` (nullopt; check closed()).
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait_for(l, timeout, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Never blocks: an item if one is queued.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> l(mu_);
    return PopLocked();
  }

  // Idempotent.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace vallow

#endif  // VALLOW_BASE_CHAN_H_
