// Closer: the stop signal and the count of running tasks that every
// background task is started with.
//
// The owner counts each task before it starts (the initial count of the
// constructor, or AddRunning), starts it with Spawn, and later stops all of
// them with SignalAndWait. A task watches HasBeenClosed() (a Context that
// becomes done once Signal has run; use Done(), WaitFor() or OnDone() to fold
// it into a condition variable the task already waits on) and calls Done() on
// every way out.
//
// Ownership: the Closer owns the std::thread of every task started with
// Spawn and joins it in Wait() and in its destructor; no task is detached. A
// task may keep a raw pointer to its Closer: the Closer outlives the thread.
//
// A missing Closer (nullptr) is allowed where the engine passes "no closer":
// Closer::Ctx(nullptr) is a never-cancelled background context,
// Closer::HasBeenClosed(nullptr) a process-wide signal that never becomes
// ready, and Closer::Done(nullptr) does nothing.
//
// Thread safety: every method may be called from any thread at any time,
// except that Wait() must not run on one of the Closer's own tasks for a task
// it is waiting for, and the destructor must not run on one of its tasks.
#ifndef VALLOW_Z_CLOSER_H_
#define VALLOW_Z_CLOSER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace vallow::z {

class Closer {
 public:
  // A Closer whose context is a fresh cancellable child of the process's
  // background context and whose running count starts at `initial`.
  // REQUIRES: initial >= 0.
  explicit Closer(int initial);
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Signals stop and joins every task started with Spawn. It does not wait
  // for the running count: a counted task that was never started must not
  // hold the owner up.
  ~Closer();

  // Adds `delta` to the running count. Ends the process if the count would
  // become negative.
  void AddRunning(int delta) EXCLUDES(mu_);

  // Starts `task` on a new thread owned by this Closer. The task is not
  // counted here: count it first (initial count or AddRunning), and have it
  // call Done() when it ends.
  void Spawn(std::function<void()> task) EXCLUDES(mu_);

  // The context that Signal cancels; hand it to work that should stop with
  // the tasks.
  const std::shared_ptr<Context>& Ctx() const { return ctx_; }
  // Ctx() of `c`, or the background context (never cancelled) for nullptr.
  static const std::shared_ptr<Context>& Ctx(const Closer* c);

  // Cancels the context. Idempotent.
  void Signal();

  // The stop signal: a context that becomes done once Signal has run and
  // stays done.
  const std::shared_ptr<Context>& HasBeenClosed() const { return ctx_; }
  // HasBeenClosed() of `c`, or for nullptr a process-wide signal that never
  // becomes ready.
  static const std::shared_ptr<Context>& HasBeenClosed(const Closer* c);

  // Subtracts one from the running count. Ends the process if it was 0.
  void Done() EXCLUDES(mu_);
  // Done() of `c`; nothing for nullptr.
  static void Done(Closer* c);

  // Blocks until the running count is 0, then joins the threads started so
  // far (they have reported done, so they are ending). On one of this
  // Closer's own tasks (after its Done) it only waits for the count; the
  // owner's Wait or the destructor joins the threads.
  void Wait() EXCLUDES(mu_, join_mu_);

  // Signal, then Wait.
  void SignalAndWait() EXCLUDES(mu_, join_mu_);

 private:
  void JoinTasks() EXCLUDES(mu_, join_mu_);

  const std::shared_ptr<Context> ctx_;

  // Serialises joining, so that a Wait() that returns has seen every thread
  // it took joined, even when another Wait() runs at once. Taken before mu_.
  Mutex join_mu_ ACQUIRED_BEFORE(mu_);

  Mutex mu_;
  CondVar zero_;  // signalled when running_ reaches 0
  int64_t running_ GUARDED_BY(mu_);
  std::vector<std::thread> tasks_ GUARDED_BY(mu_);  // not yet joined
};

// A new Closer with running count `initial`.
std::unique_ptr<Closer> NewCloser(int initial);

}  // namespace vallow::z

#endif  // VALLOW_Z_CLOSER_H_
