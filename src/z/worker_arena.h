// The allocator arena that the engine's long-lived worker threads share.
//
// Under jemalloc every thread allocates from an arena of its own choosing,
// and a freed page goes back to the arena it came from, where only that
// arena's threads reuse it. Worker pools (compaction splits and table
// writes, block compression) pass buffers from thread to thread, so with
// one arena per worker each arena keeps its own pages freed-but-unreturned
// ("dirty") until they decay, and the process holds many workers' worth of
// them. Binding every worker to one arena lets any worker reuse what any
// other freed. Threads that are not workers (the application's, the
// writer's, readers') keep jemalloc's choice. The arena returns freed pages
// to the system within a quarter second (see SetEngineArenaDecay in
// z/engine_heap.h), so what a finished compaction freed does not stay
// resident for long.
//
// Without jemalloc (an embedding program with its own malloc, sanitizer
// builds) this does nothing.
//
// Thread safety: JoinWorkerArena may be called from any thread; the arena is
// made once per process and never destroyed (jemalloc keeps arenas for the
// process's life).
#ifndef VALLOW_Z_WORKER_ARENA_H_
#define VALLOW_Z_WORKER_ARENA_H_

namespace vallow::z {

// Milliseconds a freed page of the workers' arena may stay resident: long
// enough for the next table build to reuse the pages the last one freed
// (at 0 every build faults them in again), short against jemalloc's default
// of ten seconds, during which the pages of finished compactions stay
// resident.
inline constexpr long kWorkerArenaDecayMs = 250;

// Makes the calling thread allocate from the workers' arena from now on.
// Returns false (and changes nothing) when there is no jemalloc or it
// refused.
bool JoinWorkerArena();

}  // namespace vallow::z

#endif  // VALLOW_Z_WORKER_ARENA_H_
