// CallbackRunner: runs short tasks (commit callbacks) on a few worker threads
// of its own, so that a callback never runs on the thread that asked for it
// and may take locks that thread holds.
//
// Tasks run in the order they were queued, by up to `workers` threads that
// start on first use. A task may queue further tasks. Drain() waits until
// every queued task has run; the destructor drains, then stops and joins the
// workers, all started under one z::Closer (no thread is detached).
//
// A task must not wait for a task queued after it: with every worker busy
// that wait never ends.
//
// Thread safety: Run and Drain may be called from any thread, also from a
// task (Drain from a task would wait for itself: don't).
#ifndef VALLOW_CALLBACK_RUNNER_H_
#define VALLOW_CALLBACK_RUNNER_H_

#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "z/closer.h"

namespace vallow {

class CallbackRunner {
 public:
  explicit CallbackRunner(int workers);
  ~CallbackRunner();
  CallbackRunner(const CallbackRunner&) = delete;
  CallbackRunner& operator=(const CallbackRunner&) = delete;

  // Queues `task`.
  void Run(std::function<void()> task) EXCLUDES(mu_);
  // Blocks until the queue is empty and no task is running.
  void Drain() EXCLUDES(mu_);

 private:
  void work() EXCLUDES(mu_);

  const int maxWorkers_;
  Mutex mu_;
  CondVar changed_;  // a task queued, a task finished, or stopping
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  int workers_ GUARDED_BY(mu_) = 0;  // started
  int idle_ GUARDED_BY(mu_) = 0;     // started and waiting for a task
  int running_ GUARDED_BY(mu_) = 0;  // running a task
  bool stopping_ GUARDED_BY(mu_) = false;
  // Declared last: destroyed (joining the workers) before the fields they use.
  std::unique_ptr<z::Closer> closer_;
};

}  // namespace vallow

#endif  // VALLOW_CALLBACK_RUNNER_H_
