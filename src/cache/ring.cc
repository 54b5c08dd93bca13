#include "cache/ring.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace vallow::cache {

RingStripe::RingStripe(RingConsumer* consumer, int64_t capacity)
    : cons_(consumer), capa_(static_cast<size_t>(capacity)) {
  data_.reserve(capa_);
}

void RingStripe::Push(uint64_t h) {
  data_.push_back(h);
  if (data_.size() >= capa_) {
    // Taken or not, the batch is gone: start a fresh list.
    (*cons_)(&data_);
    data_.clear();
    data_.reserve(capa_);
  }
}

RingBuffer::RingBuffer(RingConsumer consumer, int64_t capacity) : cons_(std::move(consumer)) {
  size_t n = 1;
  size_t want = 4 * std::max(1u, std::thread::hardware_concurrency());
  while (n < want) n <<= 1;
  slots_ = std::vector<Slot>(n);
  mask_ = n - 1;
  for (Slot& s : slots_) s.stripe = std::make_unique<RingStripe>(&cons_, capacity);
}

void RingBuffer::Push(uint64_t h) {
  // Thread identities are often aligned addresses: mix them so that their
  // low bits spread over the stripes.
  static thread_local const size_t self = static_cast<size_t>(
      (std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ull) >> 32);
  size_t i = self;
  for (size_t tries = 0;; tries++, i++) {
    Slot& s = slots_[i & mask_];
    // After a full round of busy stripes, wait for the first choice.
    if (tries >= slots_.size()) {
      Slot& first = slots_[self & mask_];
      MutexLock l(&first.mu);
      first.stripe->Push(h);
      return;
    }
    if (s.mu.try_lock()) {
      s.stripe->Push(h);
      s.mu.unlock();
      return;
    }
  }
}

}  // namespace vallow::cache
