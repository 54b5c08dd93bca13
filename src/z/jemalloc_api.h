// jemalloc's extended API, declared weakly. The library never links jemalloc
// (it would replace the embedding program's malloc), but when the program
// brought it (Debian's build, without a symbol prefix) these resolve;
// otherwise they are null and the caller falls back to the C allocator.
// Which one it is is fixed when the process loads, so a buffer always meets
// the allocator that made it again when it is freed.
//
// For the z package's allocation code only: everything else goes through
// calloc.h, engine_heap.h or worker_arena.h.
#ifndef VALLOW_Z_JEMALLOC_API_H_
#define VALLOW_Z_JEMALLOC_API_H_

#include <cstddef>

extern "C" {
void* mallocx(size_t size, int flags) __attribute__((weak));
void sdallocx(void* ptr, size_t size, int flags) __attribute__((weak));
size_t nallocx(size_t size, int flags) __attribute__((weak));
int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));
void malloc_stats_print(void (*write_cb)(void*, const char*), void* cbopaque, const char* opts)
    __attribute__((weak));
}

#endif  // VALLOW_Z_JEMALLOC_API_H_
