// Chan<T>: the bounded blocking queue that every queue of the engine uses.
//
// Senders block while the queue holds `capacity` items; receivers block while
// it is empty. Close() wakes everyone: later sends fail, receivers drain what
// is left and then see the end. A capacity of 0 is treated as 1 (there is no
// rendezvous hand-off).
//
// Send and Recv also come in forms that give up when a Context is done:
// the wait registers a hook on the context that wakes this queue, and also
// wakes at the context's deadline (a passed deadline raises no hook by
// itself, see Context::OnDone).
//
// Thread safety: every method may be called from any thread.
#ifndef VALLOW_BASE_CHAN_H_
#define VALLOW_BASE_CHAN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/status.h"

namespace vallow {

// The error of a send into, or a receive from, a closed (and drained) queue.
inline const Status ErrChanClosed = Status::Sentinel(Code::kFailedPrecondition, "channel closed");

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
    PushLocked(std::move(v));
    return true;
  }

  // Blocks until there is room, the queue is closed or `ctx` is done.
  // Returns ok (queued), ErrChanClosed, or the context's error; `v` is
  // dropped unless queued. An item is queued whenever there is room, even
  // if `ctx` is done by then.
  // REQUIRES: ctx != nullptr.
  Status Send(T v, const std::shared_ptr<Context>& ctx) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return ErrChanClosed;
      if (items_.size() < capacity_) {
        PushLocked(std::move(v));
        return Status();
      }
    }
    Status err;
    WaitWithContext(
        ctx.get(), &not_full_,
        [&](std::unique_lock<std::mutex>&) {
          if (closed_) {
            err = ErrChanClosed;
            return true;
          }
          if (items_.size() < capacity_) {
            PushLocked(std::move(v));
            return true;
          }
          return false;
        },
        &err);
    return err;
  }

  // Never blocks. Returns false when full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(v));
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

  // Blocks until an item arrives, the queue is closed and drained, or `ctx`
  // is done. Returns the item, or nullopt; *err (when given) is then
  // ErrChanClosed or the context's error. Queued items are handed out even
  // when `ctx` is done.
  // REQUIRES: ctx != nullptr.
  std::optional<T> Recv(const std::shared_ptr<Context>& ctx, Status* err = nullptr) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!items_.empty()) return PopLocked();
      if (closed_) {
        if (err != nullptr) *err = ErrChanClosed;
        return std::nullopt;
      }
    }
    std::optional<T> out;
    Status why;
    WaitWithContext(
        ctx.get(), &not_empty_,
        [&](std::unique_lock<std::mutex>&) {
          if (!items_.empty()) {
            out = PopLocked();
            return true;
          }
          if (closed_) {
            why = ErrChanClosed;
            return true;
          }
          return false;
        },
        &why);
    if (err != nullptr) *err = why;
    return out;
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
  // The number of queued items without taking the lock: a hint for a
  // consumer that polls briefly before it blocks. Relaxed: it orders
  // nothing; the item itself is taken under the lock.
  size_t sizeHint() const { return size_hint_.load(std::memory_order_relaxed); }

 private:
  void PushLocked(T v) {
    items_.push_back(std::move(v));
    size_hint_.store(items_.size(), std::memory_order_relaxed);
    not_empty_.notify_one();
  }

  // Waits on `cv` until `ready` (called under mu_) returns true or `ctx` is
  // done; in the latter case *ctx_err gets the context's error. The hook
  // sets `ended` under mu_ before notifying, so a wake-up between the check
  // and the wait cannot be lost. The context itself is never asked under
  // mu_: asking may notice a passed deadline and run the hook right there.
  template <typename Ready>
  void WaitWithContext(Context* ctx, std::condition_variable* cv, Ready ready, Status* ctx_err) {
    bool ended = false;  // guarded by mu_
    const uint64_t hook = ctx->OnDone([this, &ended] {
      std::lock_guard<std::mutex> l(mu_);
      ended = true;
      not_empty_.notify_all();
      not_full_.notify_all();
    });
    const auto deadline = ctx->deadline();
    bool done = false;
    {
      std::unique_lock<std::mutex> l(mu_);
      while (!(done = ready(l))) {
        if (ended) break;
        if (deadline) {
          if (Context::Clock::now() >= *deadline) break;
          cv->wait_until(l, *deadline);
        } else {
          cv->wait(l);
        }
      }
    }
    if (!done) *ctx_err = ctx->Err();
    // Without mu_: RemoveOnDone may wait for the hook, which takes it.
    ctx->RemoveOnDone(hook);
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    size_hint_.store(items_.size(), std::memory_order_relaxed);
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;               // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  std::atomic<size_t> size_hint_{0};  // items_.size(), written under mu_
};

}  // namespace vallow

#endif  // VALLOW_BASE_CHAN_H_
