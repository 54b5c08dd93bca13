#include "table/block_pool.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "z/worker_arena.h"

namespace vallow::table {

int BlockPool::DefaultWorkers() {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 8);
}

BlockPool::BlockPool(int workers, size_t queue)
    : workers_(std::max(workers, 1)), queue_cap_(std::max<size_t>(queue, 1)) {
  MutexLock j(&join_mu_);
  closer_ = std::make_unique<z::Closer>(workers_);
  z::Closer* c = closer_.get();  // outlives its tasks
  for (int i = 0; i < workers_; ++i) {
    c->Spawn([this, c] {
      Run();
      c->Done();
    });
  }
}

BlockPool::~BlockPool() { Stop(); }

bool BlockPool::TrySubmit(Task& task) {
  {
    MutexLock l(&mu_);
    if (stopping_ || queue_.size() >= queue_cap_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.Signal();
  return true;
}

void BlockPool::Stop() {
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

void BlockPool::Run() {
  // Blocks come from the builders' threads and go back to them; one arena
  // for all workers lets each reuse the others' freed pages.
  (void)z::JoinWorkerArena();
  std::string scratch;
  for (;;) {
    Task task;
    {
      MutexLock l(&mu_);
      while (queue_.empty() && !stopping_) cv_.Wait(&mu_);
      // Queued tasks run even after stop: their builders wait for them.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task(&scratch);
  }
}

}  // namespace vallow::table
