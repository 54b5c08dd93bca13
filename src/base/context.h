// Context: a cancellation signal with an optional deadline, shared by the
// task that cancels and the tasks that watch.
//
// A context is done when it is cancelled, when its deadline passes, or when
// its parent is done. Err() then says which ("context canceled" or
// "context deadline exceeded"). Contexts are handed around as
// std::shared_ptr<Context>; a child keeps its parent alive.
//
// Thread safety: every method may be called from any thread.
#ifndef VALLOW_BASE_CONTEXT_H_
#define VALLOW_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace vallow {

extern const Status ErrContextCanceled;          // "context canceled"
extern const Status ErrContextDeadlineExceeded;  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done by itself.
  static std::shared_ptr<Context> Background();
  // A child that is done when `parent` is, or when cancelled.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // A child that is also done at `deadline`.
  static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline);
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Marks this context (and its children) done with ErrContextCanceled.
  // Idempotent: the first reason wins.
  void Cancel() EXCLUDES(mu_) { Finish(ErrContextCanceled); }

  // Whether the context is done (a passed deadline counts).
  bool Done() EXCLUDES(mu_);
  // Ok while not done; the reason once done.
  Status Err() EXCLUDES(mu_);

  // Blocks until done, or until `timeout` passes. Returns Done().
  bool WaitFor(Clock::duration timeout) EXCLUDES(mu_);
  // Blocks until done.
  void Wait() EXCLUDES(mu_);

  // Calls `fn` once when the context becomes done (at once if it already is).
  // `fn` runs on the cancelling thread with no lock of this context held; use
  // it to wake a condition variable that a task waits on beside other sources.
  // A passed deadline is noticed only when someone asks (Done, Err, WaitFor,
  // OnDone), so a waiter that relies on `fn` must also wake at deadline().
  // Returns an id for RemoveOnDone (0 when `fn` already ran).
  uint64_t OnDone(std::function<void()> fn) EXCLUDES(mu_);
  // Unregisters hook `id`. Once this returns, the hook will not run and is
  // not running on another thread (it waits for a hook already started,
  // unless called from within that hook); so what the hook captured may go.
  // REQUIRES: the caller holds no lock that the hook takes.
  void RemoveOnDone(uint64_t id) EXCLUDES(mu_);

  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  Context() = default;
  void Finish(const Status& reason) EXCLUDES(mu_);
  // Whether done; finishes the context first when its deadline has passed
  // (for which it lets go of mu_ for a moment).
  bool CheckDeadlineLocked() REQUIRES(mu_);

  Mutex mu_;
  CondVar cv_;                  // notified when done and when a hook ends
  Status err_ GUARDED_BY(mu_);  // ok while not done
  // Set while the context is built, before it is shared; constant after.
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Context> parent_;
  uint64_t parent_hook_ = 0;
  uint64_t next_hook_ GUARDED_BY(mu_) = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks_ GUARDED_BY(mu_);
  // The hook that Finish is running right now (0: none) and its thread, so
  // that RemoveOnDone can wait for it.
  uint64_t running_hook_ GUARDED_BY(mu_) = 0;
  std::thread::id running_thread_ GUARDED_BY(mu_);
};

}  // namespace vallow

#endif  // VALLOW_BASE_CONTEXT_H_
