#include "y/read_epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vallow::y {
namespace {

// What the writer publishes: `alive` is cleared only once Synchronize has
// returned, just before the object is freed.
struct Published {
  std::atomic<bool> alive{true};
  uint64_t generation;
  explicit Published(uint64_t g) : generation(g) {}
};

// Readers look at the published object inside a guard, over and over,
// while the writer replaces it and retires the old one after Synchronize:
// no reader may ever find a retired object, and the generations a reader
// sees never go back. The writer's run also ends while readers never stop
// entering: Synchronize waits only for guards entered before it.
TEST(ReadEpochTest, NoReaderSeesARetiredObject) {
  struct Case {
    const char* name;
    int readers;
    bool hold;  // readers yield inside the guard (long stays)
    uint64_t generations;
  };
  const std::vector<Case> cases = {
      {"short stays", 4, false, 300},
      {"long stays", 4, true, 300},
      // More readers than slots: threads share slots.
      {"shared slots", 66, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadEpoch epoch;
    std::atomic<Published*> current{new Published(0)};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> faults{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < c.readers; r++) {
      readers.emplace_back([&] {
        uint64_t last = 0;
        started.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) {
          ReadEpoch::Guard g = epoch.Enter();
          Published* p = current.load(std::memory_order_seq_cst);
          if (c.hold) std::this_thread::yield();
          if (!p->alive.load(std::memory_order_relaxed) || p->generation < last) faults++;
          last = p->generation;
        }
      });
    }
    while (started.load() < c.readers) std::this_thread::yield();
    for (uint64_t gen = 1; gen <= c.generations; gen++) {
      Published* old = current.exchange(new Published(gen), std::memory_order_seq_cst);
      epoch.Synchronize();
      old->alive.store(false, std::memory_order_relaxed);
      delete old;
    }
    stop = true;
    for (auto& t : readers) t.join();
    delete current.load();
    EXPECT_EQ(faults.load(), 0);
  }
}

}  // namespace
}  // namespace vallow::y
