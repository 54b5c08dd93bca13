#include "z/engine_heap.h"

#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "base/fatal.h"
#include "z/calloc.h"
#include "z/jemalloc_api.h"

namespace vallow::z {

namespace {

// jemalloc's flags (MALLOCX_ARENA, MALLOCX_TCACHE and MALLOCX_TCACHE_NONE
// in its header).
constexpr int ArenaFlag(unsigned index) { return static_cast<int>((index + 1) << 20); }
constexpr int TcacheFlag(unsigned tcache) { return static_cast<int>((tcache + 2) << 8); }
constexpr int kTcacheNone = 1 << 8;

// Sets one of the arena's decay times; false when jemalloc refused.
bool SetDecay(unsigned index, const char* which, ssize_t ms) {
  const std::string name = "arena." + std::to_string(index) + "." + which;
  return mallctl(name.c_str(), nullptr, nullptr, &ms, sizeof(ms)) == 0;
}

// The flag that sends mallocx to the engine's arena, or 0 when the heap is
// the C allocator. Decided once, so a buffer always meets its own allocator
// again when freed.
int ArenaFlags() {
  static const int flags = [] {
    if (!UsesJemalloc() || mallocx == nullptr || sdallocx == nullptr || nallocx == nullptr ||
        mallctl == nullptr) {
      return 0;
    }
    unsigned index = 0;
    size_t len = sizeof(index);
    if (mallctl("arenas.create", &index, &len, nullptr, 0) != 0) return 0;
    // If jemalloc refuses, the arena keeps its defaults: it still works,
    // only holding freed pages longer.
    (void)SetEngineArenaDecay(index, kEngineHeapDecayMs);
    return ArenaFlag(index);
  }();
  return flags;
}

// Each thread's cache of engine-heap buffers. A thread's own (automatic)
// cache cannot serve: what is freed into it is handed to the thread's next
// malloc of the size, in the embedder's arena, and the engine arena's
// buffers would leak into the general heap and back. Without any cache
// every buffer takes the arena's lock, which the readers then queue on. So
// each thread that uses the heap gets an explicit cache, used for nothing
// else, destroyed (its buffers returned to the arena) when the thread ends.
//
// The state is a plain integer, readable even while the thread's objects
// are destroyed: kTcacheUnmade until the first use, kTcacheGone once the
// cache is destroyed or could not be made (then buffers bypass any cache).
constexpr int kTcacheUnmade = -1;
constexpr int kTcacheGone = -2;
thread_local int tcache_state = kTcacheUnmade;

struct TcacheOwner {
  ~TcacheOwner() {
    if (tcache_state >= 0) {
      unsigned id = static_cast<unsigned>(tcache_state);
      (void)mallctl("tcache.destroy", nullptr, nullptr, &id, sizeof(id));
    }
    tcache_state = kTcacheGone;
  }
};

// The flags for this thread's allocations and frees. REQUIRES: ArenaFlags() != 0.
int ThreadFlags(int arena) {
  if (tcache_state >= 0) return arena | TcacheFlag(static_cast<unsigned>(tcache_state));
  if (tcache_state == kTcacheGone) return arena | kTcacheNone;
  // First use on this thread: make the cache and register its destruction.
  // jemalloc allows some thousands of explicit caches at once; past that
  // the thread goes without.
  tcache_state = kTcacheGone;
  unsigned id = 0;
  size_t len = sizeof(id);
  if (mallctl("tcache.create", &id, &len, nullptr, 0) != 0) return arena | kTcacheNone;
  thread_local TcacheOwner owner;
  tcache_state = static_cast<int>(id);
  return arena | TcacheFlag(id);
}

}  // namespace

bool SetEngineArenaDecay(unsigned index, long dirty_ms) {
  if (!UsesJemalloc() || mallctl == nullptr) return false;
  // A muzzy decay of 0 purges with MADV_DONTNEED at once instead of first
  // with MADV_FREE, whose pages stay resident until the system is short of
  // memory.
  const bool dirty = SetDecay(index, "dirty_decay_ms", dirty_ms);
  const bool muzzy = SetDecay(index, "muzzy_decay_ms", 0);
  return dirty && muzzy;
}

char* EngineHeapAlloc(size_t n) {
  const int arena = ArenaFlags();
  void* p = arena != 0 ? mallocx(n, ThreadFlags(arena)) : std::malloc(n);
  // Out of memory: the process cannot go on (as when operator new fails).
  if (p == nullptr) Fatal("out of memory");
  return static_cast<char*>(p);
}

void EngineHeapFree(char* p, size_t n) {
  if (p == nullptr) return;
  const int arena = ArenaFlags();
  if (arena != 0) {
    sdallocx(p, n, ThreadFlags(arena));
  } else {
    std::free(p);
  }
}

size_t EngineHeapAllocationSize(size_t n) {
  if (n == 0) return 0;
  const int arena = ArenaFlags();
  if (arena != 0) {
    size_t r = nallocx(n, arena);
    if (r != 0) return r;  // 0: beyond jemalloc's largest class
  }
  return AllocationSize(n);
}

EngineHeapBuffer NewEngineHeapBuffer(size_t n, bool engine) {
  if (engine) return EngineHeapBuffer(EngineHeapAlloc(n), EngineHeapDeleter(n, true));
  char* p = static_cast<char*>(std::malloc(n));
  // Out of memory: the process cannot go on (as when operator new fails).
  if (p == nullptr) Fatal("out of memory");
  return EngineHeapBuffer(p, EngineHeapDeleter(n, false));
}

bool EngineHeapIsArena() { return ArenaFlags() != 0; }

}  // namespace vallow::z
