#include "z/task_pool.h"

#include <algorithm>
#include <utility>

#include "z/worker_arena.h"

namespace vallow::z {

TaskPool::TaskPool(int workers, size_t queue)
    : workers_(std::max(workers, 1)), queue_cap_(std::max<size_t>(queue, 1)) {
  MutexLock j(&join_mu_);
  closer_ = std::make_unique<Closer>(workers_);
  Closer* c = closer_.get();  // outlives its tasks
  for (int i = 0; i < workers_; ++i) {
    c->Spawn([this, c] {
      Run();
      c->Done();
    });
  }
}

TaskPool::~TaskPool() { Stop(); }

bool TaskPool::TrySubmit(Task& task) {
  {
    MutexLock l(&mu_);
    if (stopping_ || queue_.size() >= queue_cap_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.Signal();
  return true;
}

void TaskPool::Stop() {
  {
    MutexLock l(&mu_);
    stopping_ = true;
  }
  cv_.SignalAll();
  // The workers drain the queue and end; the first caller joins them.
  MutexLock j(&join_mu_);
  if (closer_ == nullptr) return;
  closer_->Wait();
  closer_.reset();
}

void TaskPool::Run() {
  // Buffers pass between the workers; one arena lets each reuse the others'.
  (void)JoinWorkerArena();
  for (;;) {
    Task task;
    {
      MutexLock l(&mu_);
      while (queue_.empty() && !stopping_) cv_.Wait(&mu_);
      // Queued tasks run even after stop: their groups wait for them.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Run(std::function<void()> task) {
  running_.Add(1);
  TaskPool::Task wrapped = [this, task = std::move(task)]() mutable {
    {
      // What the task captured goes before the group hears it ended: once
      // it has, the group and whatever the captures point into may go.
      std::function<void()> t = std::move(task);
      t();
    }
    running_.Done();
  };
  if (pool_ != nullptr && pool_->TrySubmit(wrapped)) return;
  wrapped();
}

}  // namespace vallow::z
