// The engine's own heap for buffers that come and go in bulk: decoded table
// blocks, which the block cache admits and evicts many thousand times a
// second.
//
// Under jemalloc a buffer made on a reader's thread lands in that thread's
// arena, and the pages it leaves when freed stay with the arena, resident,
// for the arena's decay time (ten seconds by default) before they go back
// to the system. With a cache that turns over constantly, every reader's
// arena then holds its own share of such pages. The engine heap is one
// arena the engine creates for itself, with a short decay of its own, so
// the engine's churn neither waits in the embedding program's arenas nor
// changes how those decay: no global option, no other arena is touched.
//
// Without jemalloc (an embedding program with its own malloc, sanitizer
// builds) the heap is the C allocator.
//
// Thread safety: every function may be called from any thread. The arena
// is made once per process and kept for its life (jemalloc never destroys
// an arena that may still hold live buffers).
#ifndef VALLOW_Z_ENGINE_HEAP_H_
#define VALLOW_Z_ENGINE_HEAP_H_

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace vallow::z {

// Milliseconds a freed page of the engine heap may stay resident before it
// is given back to the system.
inline constexpr long kEngineHeapDecayMs = 250;

// Gives jemalloc arena `index`, one the engine made for itself, a short
// decay: freed pages back to the system within `dirty_ms` milliseconds (0:
// at once), straight away rather than through a lazy second stage. False
// (the arena keeps its defaults) when there is no jemalloc or it refused.
bool SetEngineArenaDecay(unsigned index, long dirty_ms);

// n bytes, uninitialised, from the engine heap. Ends the process with "out
// of memory" when the allocator has nothing left, as operator new would.
// REQUIRES: n > 0.
char* EngineHeapAlloc(size_t n);

// Gives back a buffer EngineHeapAlloc returned; `n` is the size asked for.
// A null pointer is ignored.
void EngineHeapFree(char* p, size_t n);

// Bytes the engine heap reserves for a request of n bytes (its size class),
// for charging a cache with what an entry keeps. 0 for n = 0.
size_t EngineHeapAllocationSize(size_t n);

// True when the engine heap is an arena of its own in this process (the
// program linked jemalloc and it made the arena); false when it is the C
// allocator. Fixed for the life of the process.
bool EngineHeapIsArena();

// Frees a buffer of the size it holds into the heap it came from: the
// engine heap, or the general one (malloc).
class EngineHeapDeleter {
 public:
  EngineHeapDeleter() = default;
  EngineHeapDeleter(size_t n, bool engine) : n_(n), engine_(engine) {}
  void operator()(char* p) const {
    if (engine_) {
      EngineHeapFree(p, n_);
    } else {
      std::free(p);
    }
  }
  size_t size() const { return n_; }
  bool engine() const { return engine_; }

 private:
  size_t n_ = 0;
  bool engine_ = true;
};

// An owned buffer, from the engine heap or the general one.
using EngineHeapBuffer = std::unique_ptr<char[], EngineHeapDeleter>;

// A fresh buffer of n bytes (uninitialised) from the engine heap, or from
// the general heap when `engine` is false: for a buffer that lives and dies
// on one thread within one task, whose pages the thread's own arena reuses
// at once. REQUIRES: n > 0.
EngineHeapBuffer NewEngineHeapBuffer(size_t n, bool engine = true);

}  // namespace vallow::z

#endif  // VALLOW_Z_ENGINE_HEAP_H_
