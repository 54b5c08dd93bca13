// TaskPool: a fixed set of worker threads that run background tasks handed
// to them through a bounded queue; TaskGroup: a set of related tasks run on
// such a pool (or on the caller's thread when the pool is busy) and waited
// for together.
//
// A database owns one pool for the work of all its compactions (the key
// splits and the writing of their tables), so that the number of threads
// stays fixed however many compactions run and however many tables they
// build. Few long-lived threads also keep the allocator's per-thread caches
// and arenas few: memory freed by one compaction is reused by the next
// instead of staying dirty in arenas no thread touches again.
//
// The queue is bounded: when it is full (or the pool has stopped), TrySubmit
// refuses the task and TaskGroup::Run runs it on the calling thread. So a
// task never waits for a pool thread, no task waits on another, and a pool
// cannot deadlock however its tasks nest: a task that starts more tasks
// (a split that hands its finished tables to writers) either queues them or
// does them itself.
//
// Ownership: the pool owns its threads (under a z::Closer) and joins them in
// Stop() and its destructor, after running every task already queued.
//
// Thread safety: every method may be called from any thread, except that
// TaskGroup::Wait must not run on a thread of the pool its tasks go to (the
// tasks it waits for may be queued behind it).
#ifndef VALLOW_Z_TASK_POOL_H_
#define VALLOW_Z_TASK_POOL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/wait_group.h"
#include "z/closer.h"

namespace vallow::z {

class TaskPool {
 public:
  using Task = std::function<void()>;

  // Starts `workers` threads (at least 1) with room for `queue` tasks (at
  // least 1) waiting.
  TaskPool(int workers, size_t queue) EXCLUDES(join_mu_);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Stop().
  ~TaskPool();

  // Queues `task` for a worker and returns true, or returns false, leaving
  // `task` untouched, when the queue is full or the pool has stopped.
  bool TrySubmit(Task& task) EXCLUDES(mu_);

  // Runs what is queued, then ends the workers; later TrySubmit calls are
  // refused. Idempotent.
  void Stop() EXCLUDES(mu_, join_mu_);

  int Workers() const { return workers_; }

 private:
  void Run() EXCLUDES(mu_);

  const int workers_;
  const size_t queue_cap_;
  Mutex mu_;
  CondVar cv_;  // signalled on a new task and on stop
  std::deque<Task> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  Mutex join_mu_;  // held while the workers are started and joined
  std::unique_ptr<Closer> closer_ GUARDED_BY(join_mu_);
};

// The tasks of one job (one compaction) on a pool. Run hands a task to the
// pool or, when the pool refuses it (or there is none), runs it at once on
// the calling thread; Wait returns once every task given to Run has ended.
// The group must outlive its tasks: its destructor waits for them.
class TaskGroup {
 public:
  // `pool` may be null: every task then runs on its caller's thread.
  explicit TaskGroup(TaskPool* pool) : pool_(pool) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Wait().
  ~TaskGroup();

  // Runs `task` on a worker of the pool, or here when no worker can take
  // it now. Safe from the group's own tasks.
  void Run(std::function<void()> task);

  // Blocks until every task given to Run so far has ended. REQUIRES: not on
  // a thread of the pool (see above).
  void Wait() { running_.Wait(); }

 private:
  TaskPool* const pool_;
  WaitGroup running_;  // the tasks given to Run that have not ended
};

}  // namespace vallow::z

#endif  // VALLOW_Z_TASK_POOL_H_
