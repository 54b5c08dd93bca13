// BlockPool: worker threads that compress and encrypt finished table blocks
// for every builder that is handed the pool.
//
// A database owns one pool for all its flushes and compactions, so the
// number of compression threads stays fixed however many tables are built
// at once, and the blocks' buffers are allocated and freed by the same few
// threads (which keeps the allocator's per-thread caches and arenas few).
// A builder made without a pool (tests, tools) owns a small one of its own.
//
// A task is one batch of blocks of one builder; the builder keeps its own
// count of the batches it has handed over and waits for them before it lays
// out the file, and the blocks keep their file order in the builder's list
// whatever order the workers finish them in.
//
// The queue is bounded: when it is full (or the pool has stopped),
// TrySubmit refuses the task and the caller runs it on its own thread. So a
// builder never blocks on the pool and a burst of builds does not pile up
// plain blocks in memory.
//
// The threads and the queue are a z::TaskPool's; this adds the workers'
// scratch buffers.
//
// Ownership: the pool owns its threads (under a z::Closer) and joins them in
// Stop() and its destructor, after running every task already queued.
//
// Thread safety: TrySubmit and Stop may be called from any thread. The pool
// must outlive every builder that was given it.
#ifndef VALLOW_TABLE_BLOCK_POOL_H_
#define VALLOW_TABLE_BLOCK_POOL_H_

#include <cstddef>
#include <functional>
#include <string>

#include "z/task_pool.h"

namespace vallow::table {

class BlockPool {
 public:
  // A unit of work. `scratch` is the running worker's compression buffer,
  // reused from task to task.
  using Task = std::function<void(std::string* scratch)>;

  // Starts `workers` threads (at least 1) with room for `queue` tasks (at
  // least 1) waiting.
  BlockPool(int workers, size_t queue) : pool_(workers, queue) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Queues `task` for a worker and returns true, or returns false, leaving
  // `task` untouched, when the queue is full or the pool has stopped.
  bool TrySubmit(Task& task);

  // Runs what is queued, then ends the workers; later TrySubmit calls are
  // refused. Idempotent; the destructor does it too.
  void Stop() { pool_.Stop(); }

  int Workers() const { return pool_.Workers(); }

  // The number of workers a pool gets when its owner asks for none in
  // particular: one per core, 2 to 8.
  static int DefaultWorkers();

 private:
  z::TaskPool pool_;
};

}  // namespace vallow::table

#endif  // VALLOW_TABLE_BLOCK_POOL_H_
