#include "z/worker_arena.h"

#include <cstddef>

#include "z/calloc.h"
#include "z/engine_heap.h"
#include "z/jemalloc_api.h"

namespace vallow::z {

namespace {

// The workers' arena index, or -1 when there is none.
long long WorkerArena() {
  static const long long index = [] {
    if (!UsesJemalloc() || mallctl == nullptr) return -1LL;
    unsigned idx = 0;
    size_t len = sizeof(idx);
    if (mallctl("arenas.create", &idx, &len, nullptr, 0) != 0) return -1LL;
    // The workers' buffers (table builders, compaction splits) are large
    // and come and go with each table: with the default decay their freed
    // pages stay resident for seconds after the work is done, beside the
    // next table's.
    (void)SetEngineArenaDecay(idx, kWorkerArenaDecayMs);
    return static_cast<long long>(idx);
  }();
  return index;
}

}  // namespace

bool JoinWorkerArena() {
  const long long index = WorkerArena();
  if (index < 0) return false;
  unsigned idx = static_cast<unsigned>(index);
  return mallctl("thread.arena", nullptr, nullptr, &idx, sizeof(idx)) == 0;
}

}  // namespace vallow::z
