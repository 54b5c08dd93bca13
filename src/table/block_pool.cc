#include "table/block_pool.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

namespace vallow::table {

namespace {

// The compression buffer of the pool worker running this, kept from task to
// task for the thread's life.
std::string* WorkerScratch() {
  thread_local std::string scratch;
  return &scratch;
}

}  // namespace

int BlockPool::DefaultWorkers() {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 8);
}

bool BlockPool::TrySubmit(Task& task) {
  // Held apart from the pool's task, so that a refused one goes back to the
  // caller whole.
  auto held = std::make_shared<Task>(std::move(task));
  z::TaskPool::Task run = [held] { (*held)(WorkerScratch()); };
  if (pool_.TrySubmit(run)) return true;
  task = std::move(*held);
  return false;
}

}  // namespace vallow::table
