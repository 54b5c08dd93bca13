/*
 * Queues tasks under mu_ and runs them on lazily started workers; changed_ wakes both the workers
 * and Drain.
 */
#include "callback_runner.h"

#include <utility>

namespace vallow {

CallbackRunner::CallbackRunner(int workers)
    : maxWorkers_(workers < 1 ? 1 : workers), closer_(std::make_unique<z::Closer>(0)) {}

CallbackRunner::~CallbackRunner() {
  Drain();
  {
    MutexLock l(&mu_);
    stopping_ = true;
  }
  changed_.SignalAll();
  closer_->SignalAndWait();
}

void CallbackRunner::Run(std::function<void()> task) {
  bool spawn = false;
  {
    MutexLock l(&mu_);
    tasks_.push_back(std::move(task));
    // A new worker only when nobody idle can take the task.
    if (idle_ == 0 && workers_ < maxWorkers_) {
      // Counted before the thread exists, so concurrent Run calls cannot start more than
      // maxWorkers_.
      workers_++;
      spawn = true;
    }
  }
  changed_.SignalAll();
  if (spawn) {
    closer_->AddRunning(1);
    closer_->Spawn([this] { work(); });
  }
}

void CallbackRunner::Drain() {
  MutexLock l(&mu_);
  while (!tasks_.empty() || running_ > 0) changed_.Wait(&mu_);
}

void CallbackRunner::work() {
  mu_.lock();
  for (;;) {
    if (tasks_.empty()) {
      // Checked only when the queue is empty, so queued tasks still run before a worker exits.
      if (stopping_) break;
      idle_++;
      changed_.Wait(&mu_);
      idle_--;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Raised under the same lock hold as the pop, so Drain cannot see an empty queue and zero
    // running_ before this task ends.
    running_++;
    mu_.unlock();
    task();
    mu_.lock();
    running_--;
    changed_.SignalAll();
  }
  mu_.unlock();
  closer_->Done();
}

}  // namespace vallow
