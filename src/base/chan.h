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
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"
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
  bool Send(T v) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    while (!closed_ && items_.size() >= capacity_) not_full_.Wait(&mu_);
    if (closed_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // Blocks until there is room, the queue is closed or `ctx` is done.
  // Returns ok (queued), ErrChanClosed, or the context's error; `v` is
  // dropped unless queued. An item is queued whenever there is room, even
  // if `ctx` is done by then.
  // REQUIRES: ctx != nullptr.
  Status Send(T v, const std::shared_ptr<Context>& ctx) EXCLUDES(mu_) {
    {
      // Without waiting, no hook on the context is needed.
      MutexLock l(&mu_);
      if (closed_) return ErrChanClosed;
      if (items_.size() < capacity_) {
        PushLocked(std::move(v));
        return Status();
      }
    }
    Status err;
    WaitWithContext(
        ctx.get(), &not_full_,
        [&]() REQUIRES(mu_) {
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
  bool TrySend(T v) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(v));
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

  // Blocks until an item arrives, the queue is closed and drained, or `ctx`
  // is done. Returns the item, or nullopt; *err (when given) is then
  // ErrChanClosed or the context's error. Queued items are handed out even
  // when `ctx` is done.
  // REQUIRES: ctx != nullptr.
  std::optional<T> Recv(const std::shared_ptr<Context>& ctx, Status* err = nullptr) EXCLUDES(mu_) {
    {
      // Without waiting, no hook on the context is needed.
      MutexLock l(&mu_);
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
        [&]() REQUIRES(mu_) {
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
  // The number of queued items without taking the lock: a hint for a
  // consumer that polls briefly before it blocks. Relaxed: it orders
  // nothing; the item itself is taken under the lock.
  size_t sizeHint() const { return size_hint_.load(std::memory_order_relaxed); }

 private:
  void PushLocked(T v) REQUIRES(mu_) {
    items_.push_back(std::move(v));
    size_hint_.store(items_.size(), std::memory_order_relaxed);
    not_empty_.Signal();
  }

  // Waits on `cv` until `ready` (called under mu_) returns true or `ctx` is
  // done; in the latter case *ctx_err gets the context's error. The hook
  // sets `ended` under mu_ before signalling, so a wake-up between the check
  // and the wait cannot be lost. The context itself is never asked under
  // mu_: asking may notice a passed deadline and run the hook right there.
  template <typename Ready>
  void WaitWithContext(Context* ctx, CondVar* cv, Ready ready, Status* ctx_err) EXCLUDES(mu_) {
    bool ended = false;  // guarded by mu_
    const uint64_t hook = ctx->OnDone([this, &ended] {
      MutexLock l(&mu_);
      ended = true;
      not_empty_.SignalAll();
      not_full_.SignalAll();
    });
    const auto deadline = ctx->deadline();
    bool done = false;
    {
      MutexLock l(&mu_);
      while (!(done = ready())) {
        if (ended) break;
        if (deadline) {
          if (Context::Clock::now() >= *deadline) break;
          cv->WaitUntil(&mu_, *deadline);
        } else {
          cv->Wait(&mu_);
        }
      }
    }
    if (!done) *ctx_err = ctx->Err();
    // Without mu_: RemoveOnDone may wait for the hook, which takes it.
    ctx->RemoveOnDone(hook);
  }

  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    size_hint_.store(items_.size(), std::memory_order_relaxed);
    not_full_.Signal();
    return v;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> size_hint_{0};  // items_.size(), written under mu_
};

}  // namespace vallow

#endif  // VALLOW_BASE_CHAN_H_
