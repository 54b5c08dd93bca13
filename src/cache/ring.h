// RingBuffer: batches the key hashes of cache reads on their way to the
// policy, so that frequency counting costs a read one short critical section
// on a stripe that other threads rarely share.
//
// A RingBuffer holds a fixed set of RingStripes. A reading thread picks a
// stripe by its thread identity (moving on to the next stripe while the
// chosen one is busy), appends the hash, and when the stripe holds
// `capacity` hashes hands the batch to the consumer. A batch the consumer
// refuses is dropped: frequency information is allowed to be lossy.
//
// Ownership: the consumer must outlive the ring buffer.
// Thread safety: Push may be called from any thread.
#ifndef VALLOW_CACHE_RING_H_
#define VALLOW_CACHE_RING_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace vallow::cache {

// Takes a full batch; returns whether it kept it. Leaves the vector empty.
using RingConsumer = std::function<bool(std::vector<uint64_t>*)>;

class RingStripe {
 public:
  RingStripe(RingConsumer* consumer, int64_t capacity);

  // Appends h; hands the batch over when it is full.
  // REQUIRES: the caller holds the stripe exclusively.
  void Push(uint64_t h);

 private:
  RingConsumer* cons_;
  std::vector<uint64_t> data_;
  const size_t capa_;
};

class RingBuffer {
 public:
  // REQUIRES: capacity > 0.
  RingBuffer(RingConsumer consumer, int64_t capacity);

  void Push(uint64_t h);

 private:
  struct alignas(64) Slot {
    Mutex mu;
    std::unique_ptr<RingStripe> stripe PT_GUARDED_BY(mu);  // set at construction
  };

  RingConsumer cons_;
  std::vector<Slot> slots_;
  size_t mask_;
};

}  // namespace vallow::cache

#endif  // VALLOW_CACHE_RING_H_
