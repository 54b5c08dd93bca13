// Allocator: a bump allocator over up to 64 manual-memory regions whose sizes
// double, for many short-lived buffers that die together (a table build's
// blocks, a stream batch). AllocatorPool keeps idle allocators for reuse.
//
// Ownership: an Allocator is owned through std::unique_ptr; destroying it
// (what other allocators call Release) frees all its regions and removes it from the
// process-wide registry. Slices it hands out are never freed one by one:
// they stay valid until the next Reset() or the allocator's destruction.
// The pool owns the allocators queued in it; Get() hands ownership to the
// caller and Return() takes it back.
//
// Thread safety: Allocate, AllocateAligned and Copy may run concurrently on
// one allocator: the fast path is one atomic add, and only adding a region
// takes the allocator's lock. Reset, TrimTo, Size, Allocated, String and
// destruction need the caller to hold the allocator exclusively.
// AllocatorPool::Get and Return may be called from any thread.
#ifndef VALLOW_Z_ALLOCATOR_H_
#define VALLOW_Z_ALLOCATOR_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/mutex.h"
#include "z/calloc.h"
#include "z/closer.h"

namespace vallow::z {

class Allocator {
 public:
  // Largest single request, and the cap on one region's size: 1 GiB.
  static constexpr size_t kMaxAlloc = size_t{1} << 30;
  static constexpr int kNumSlots = 64;

  // A new allocator whose first region is the smallest power of two that is
  // at least max(sz, 512) bytes, tagged `tag`; entered in the registry.
  static std::unique_ptr<Allocator> New(size_t sz, std::string tag);

  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;
  ~Allocator();

  // sz bytes valid until Reset or destruction. Fresh regions are zero;
  // reused ones keep their old contents. sz = 0 gives an empty span.
  // Ends the process for sz > kMaxAlloc ("Unable to allocate more than
  // 1073741824\n") and when all 64 slots are used up.
  std::span<char> Allocate(size_t sz);
  // sz zeroed bytes starting at an 8-byte aligned address.
  std::span<char> AllocateAligned(size_t sz);
  // A copy of `b` in this allocator's memory.
  std::span<char> Copy(std::string_view b);

  // Hands out every region's bytes again from the start; contents are kept.
  void Reset() { comp_idx_.store(0, std::memory_order_relaxed); }
  // Bytes handed out so far (full earlier regions plus the current offset).
  size_t Size() const;
  // Sum of the sizes of all regions.
  uint64_t Allocated() const;
  // Frees the regions from the first one at which the running sum of
  // region sizes reaches `max`.
  void TrimTo(size_t max);
  // Whether the first region is still present (a trimmed-out allocator
  // cannot allocate any more).
  bool usable() const { return !buffers_[0].empty(); }

  uint64_t ref() const { return ref_; }
  const std::string& tag() const { return tag_; }
  // Tag for regions added from now on. REQUIRES: exclusive access.
  void set_tag(std::string tag) { tag_ = std::move(tag); }

  // "Allocator: %x\n", one "idx: %d len: %d cum: %d\n" per region,
  // "bi: %d pi: %d\n" and "Size: %d\n".
  std::string String() const;

  // The mutual-exclusion lock guarding region additions.
  void Lock() ACQUIRE(mu_) { mu_.lock(); }
  bool TryLock() TRY_ACQUIRE(true, mu_) { return mu_.try_lock(); }
  void Unlock() RELEASE(mu_) { mu_.unlock(); }

  // Number of live allocators in the process-wide registry.
  static size_t NumLive();

 private:
  Allocator(uint64_t ref, std::string tag) : ref_(ref), tag_(std::move(tag)) {}
  // Makes sure slot idx or a later one can serve minSz bytes (see .cc).
  void AddBufferAt(int idx, size_t min_sz) REQUIRES(mu_);

  Mutex mu_;
  // High 32 bits: index of the current region; low 32 bits: bytes used in
  // it. Stores that move to a new region publish it with release order.
  std::atomic<uint64_t> comp_idx_{0};
  // Filled slots form a prefix; a slot is only written under mu_ while no
  // reader can reach it (its index has not been published yet). Not marked
  // GUARDED_BY: readers reach published slots without the lock, and Reset,
  // TrimTo and destruction rely on exclusive access instead.
  std::array<Region, kNumSlots> buffers_;
  const uint64_t ref_;
  std::string tag_;
};

// A bounded pool of idle allocators with a task that frees one idle
// allocator per tick when no Get happened since the previous tick.
class AllocatorPool {
 public:
  // Allocators returned are trimmed to this many bytes.
  static constexpr size_t kTrimTo = 419430400;  // 400 MiB

  // A pool keeping at most `capacity` idle allocators; its freeing task
  // wakes every `tick` (2 s by default).
  explicit AllocatorPool(size_t capacity, std::chrono::nanoseconds tick = std::chrono::seconds(2));
  AllocatorPool(const AllocatorPool&) = delete;
  AllocatorPool& operator=(const AllocatorPool&) = delete;
  // Release(): stops the freeing task and frees every idle allocator.
  ~AllocatorPool();

  // An idle allocator (reset, retagged, regions as they were, whatever sz
  // asks) or a new one.
  std::unique_ptr<Allocator> Get(size_t sz, std::string tag);
  // Trims `a` to kTrimTo and keeps it if there is room; else frees it. A null
  // `a` is ignored. An allocator that trimming left without a first region
  // is freed rather than pooled.
  void Return(std::unique_ptr<Allocator> a);

  // One round of the freeing task: frees one idle allocator when no Get
  // happened since the previous round. Exposed so tests need no clock.
  void Tick();
  // Idle allocators held now.
  size_t idle() const { return alloc_ch_.size(); }

 private:
  void FreeupAllocators();

  std::atomic<int64_t> num_gets_{0};  // only counts
  Chan<std::unique_ptr<Allocator>> alloc_ch_;
  const std::chrono::nanoseconds tick_;
  std::atomic<int64_t> last_gets_{0};  // only Tick reads and writes it

  Closer closer_;  // runs FreeupAllocators
};

}  // namespace vallow::z

#endif  // VALLOW_Z_ALLOCATOR_H_
