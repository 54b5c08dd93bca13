// read_epoch: lets readers use a published pointer without a lock or a
// shared reference count, and lets the one who replaces it know when no
// reader can still be using the old object.
//
// A reader brackets its use with a Guard; inside it, it loads the published
// pointer and may use what it points to until the guard ends. A writer
// stores the new pointer first, then calls Synchronize(), which returns
// once every guard that could have loaded the old pointer has ended; the
// old object may then go.
//
// How: readers count themselves in one of a number of cache-line slots
// (picked per thread, so that threads on different cores rarely share one)
// under the current phase. Synchronize flips the phase and waits for every
// slot's count under the old phase to reach zero. New readers count under
// the new phase, so the wait ends even while reads go on. A reader checks
// the phase again after counting itself and recounts if it moved: its
// count is then in the phase that was current when it loaded the pointer,
// which is the phase the next Synchronize waits for (see Enter).
//
// The argument orders the reader's count, its second look at the phase and
// its load of the pointer against the writer's store of the pointer, its
// flip and its looks at the counts in one total order: the published
// pointer must be stored and loaded with memory_order_seq_cst, as the
// epoch's own operations are.
//
// Readers pay two uncontended atomic writes to their own slot and two loads
// of the phase, which changes only at Synchronize.
//
// Thread safety: Enter and Synchronize may be called from any thread. A
// thread must not call Synchronize while it holds a Guard of the same epoch
// (it would wait for itself).
#ifndef VALLOW_Y_READ_EPOCH_H_
#define VALLOW_Y_READ_EPOCH_H_

#include <atomic>
#include <cstdint>

#include "base/mutex.h"

namespace vallow::y {

class ReadEpoch {
 public:
  // One reader's stay. Moves; ends at destruction.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : count_(o.count_) { o.count_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // Release: the reader's loads of the old object happen before the
      // writer, which acquires this count, frees it.
      if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_release);
    }

   private:
    friend class ReadEpoch;
    explicit Guard(std::atomic<int64_t>* count) : count_(count) {}
    std::atomic<int64_t>* count_;
  };

  ReadEpoch() = default;
  ReadEpoch(const ReadEpoch&) = delete;
  ReadEpoch& operator=(const ReadEpoch&) = delete;

  // Starts a read. Load the published pointer after this returns.
  Guard Enter();

  // Returns once every Guard entered before the call has ended. Call it
  // after publishing the replacement.
  void Synchronize() EXCLUDES(mu_);

 private:
  static constexpr int kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<int64_t> count[2] = {0, 0};  // readers inside, by phase
  };

  Slot slots_[kSlots];
  std::atomic<uint64_t> phase_{0};  // its low bit picks the count
  Mutex mu_;                        // one Synchronize at a time
};

}  // namespace vallow::y

#endif  // VALLOW_Y_READ_EPOCH_H_
