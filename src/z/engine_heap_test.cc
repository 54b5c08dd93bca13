#include "z/engine_heap.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "z/calloc.h"
#include "z/worker_arena.h"

extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace vallow::z {
namespace {

// The jemalloc arena that holds `p`, or -1 without jemalloc.
long long ArenaOf(const void* p) {
  if (!UsesJemalloc() || mallctl == nullptr) return -1;
  unsigned index = 0;
  size_t len = sizeof(index);
  if (mallctl("arenas.lookup", &index, &len, &p, sizeof(p)) != 0) return -1;
  return index;
}

// One decay time of arena `index`, or -100 when jemalloc does not answer.
long long Decay(long long index, const char* which) {
  ssize_t ms = -100;
  size_t len = sizeof(ms);
  const std::string name = "arena." + std::to_string(index) + "." + which;
  if (mallctl(name.c_str(), &ms, &len, nullptr, 0) != 0) return -100;
  return ms;
}

// With jemalloc the heap is an arena of its own, shared by all threads and
// apart from the calling thread's arena (which the embedding program
// owns), with the short decay set on it and on it only; without jemalloc it
// is the C allocator.
TEST(EngineHeapTest, IsAnArenaOfItsOwnWithTheShortDecay) {
  EXPECT_EQ(EngineHeapIsArena(), UsesJemalloc());
  if (!EngineHeapIsArena()) GTEST_SKIP() << "the C allocator serves";
  EngineHeapBuffer here = NewEngineHeapBuffer(4096);
  EngineHeapBuffer there;
  std::thread([&] { there = NewEngineHeapBuffer(4096); }).join();
  const long long heap = ArenaOf(here.get());
  ASSERT_GE(heap, 0);
  EXPECT_EQ(ArenaOf(there.get()), heap);
  // A buffer asked of the general heap is not in the engine's arena.
  EngineHeapBuffer from_malloc = NewEngineHeapBuffer(4096, false);
  EXPECT_FALSE(from_malloc.get_deleter().engine());
  EXPECT_NE(ArenaOf(from_malloc.get()), heap);
  char* general = static_cast<char*>(std::malloc(4096));
  const long long own = ArenaOf(general);
  std::free(general);
  EXPECT_NE(own, heap);
  EXPECT_EQ(Decay(heap, "dirty_decay_ms"), kEngineHeapDecayMs);
  EXPECT_EQ(Decay(heap, "muzzy_decay_ms"), 0);
  EXPECT_NE(Decay(own, "dirty_decay_ms"), kEngineHeapDecayMs);
}

// The workers' arena, the other one the engine makes, gets its short decay.
TEST(EngineHeapTest, WorkersArenaHasTheShortDecay) {
  if (!UsesJemalloc()) GTEST_SKIP() << "the C allocator serves";
  long long arena = -1;
  std::thread([&] {
    ASSERT_TRUE(JoinWorkerArena());
    char* p = static_cast<char*>(std::malloc(100));
    arena = ArenaOf(p);
    std::free(p);
  }).join();
  ASSERT_GE(arena, 0);
  EXPECT_EQ(Decay(arena, "dirty_decay_ms"), kWorkerArenaDecayMs);
  EXPECT_EQ(Decay(arena, "muzzy_decay_ms"), 0);
}

// A buffer of any size class (small, large, past the thread caches' limit)
// holds all its bytes, may be freed on another thread than the one that
// made it, and after the making thread (and its cache) is gone.
TEST(EngineHeapTest, BuffersHoldTheirBytesAndMoveBetweenThreads) {
  const std::vector<size_t> sizes = {1, 8, 100, 4095, 4096, 4097, 14 << 10, 64 << 10, 3 << 20};
  std::vector<EngineHeapBuffer> made(sizes.size());
  std::thread([&] {
    for (size_t i = 0; i < sizes.size(); i++) {
      made[i] = NewEngineHeapBuffer(sizes[i]);
      std::memset(made[i].get(), static_cast<int>('a' + i), sizes[i]);
    }
  }).join();
  for (size_t i = 0; i < sizes.size(); i++) {
    SCOPED_TRACE(sizes[i]);
    ASSERT_EQ(made[i].get_deleter().size(), sizes[i]);
    EXPECT_GE(EngineHeapAllocationSize(sizes[i]), sizes[i]);
    const std::string want(sizes[i], static_cast<char>('a' + i));
    EXPECT_EQ(std::string_view(made[i].get(), sizes[i]), want);
  }
  // Freed by several threads at once, each through its own cache.
  std::vector<std::thread> freers;
  for (size_t i = 0; i < made.size(); i++) {
    freers.emplace_back([&made, i] {
      made[i].reset();
      // And reused on the same thread, from its cache.
      EngineHeapBuffer again = NewEngineHeapBuffer(4096);
      again.get()[4095] = 1;
    });
  }
  for (auto& t : freers) t.join();
  EXPECT_EQ(EngineHeapAllocationSize(0), 0u);
  EngineHeapFree(nullptr, 10);  // ignored
}

}  // namespace
}  // namespace vallow::z
