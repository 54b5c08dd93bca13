#include "y/read_epoch.h"

#include <thread>

namespace vallow::y {

namespace {

// This thread's slot: threads take slots in turn as they first read, so
// up to kSlots threads count on lines of their own.
int threadSlot(int slots) {
  static std::atomic<uint32_t> next{0};
  // Relaxed: only spreads threads over slots.
  thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(mine % static_cast<uint32_t>(slots));
}

}  // namespace

ReadEpoch::Guard ReadEpoch::Enter() {
  Slot& slot = slots_[threadSlot(kSlots)];
  for (;;) {
    const uint64_t phase = phase_.load(std::memory_order_seq_cst);
    std::atomic<int64_t>& count = slot.count[phase & 1];
    count.fetch_add(1, std::memory_order_seq_cst);
    // Still the same phase after counting: a Synchronize that flips it
    // from here on sees this count (the flip comes after our increment in
    // the total order) and waits for it; one that flipped before our
    // first look is over or waits for the other count, and this reader,
    // loading the pointer after that flip, sees the replacement. Had the
    // phase moved, our count could sit unseen in a phase already waited
    // for while we load the old pointer: count again.
    if (phase_.load(std::memory_order_seq_cst) == phase) return Guard(&count);
    count.fetch_sub(1, std::memory_order_relaxed);
  }
}

void ReadEpoch::Synchronize() {
  MutexLock l(&mu_);
  // Readers that looked at the phase before this flip count under `old`;
  // those after it count under the other one and see the replacement.
  const uint64_t old = phase_.fetch_add(1, std::memory_order_seq_cst) & 1;
  for (Slot& slot : slots_) {
    while (slot.count[old].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

}  // namespace vallow::y
