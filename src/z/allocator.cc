#include "z/allocator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>

#include "base/fatal.h"

namespace vallow::z {
namespace {

// floor(log2(i)) for 1 <= i <= 1024; entry 0 is unused.
struct Log2Table {
  int v[1025] = {};
  Log2Table() {
    for (int i = 1; i <= 1024; i++) {
      int l = 0;
      while ((1 << (l + 1)) <= i) l++;
      v[i] = l;
    }
  }
};
const Log2Table calculated_log2;

// floor(log2(sz)) for sz >= 1.
int Log2(uint64_t sz) {
  if (sz <= 1024) return calculated_log2.v[sz];
  sz >>= 10;
  int l = 10;
  while (sz > 1) {
    sz >>= 1;
    l++;
  }
  return l;
}

struct AllocRegistry {
  Mutex mu;
  std::unordered_map<uint64_t, Allocator*> live GUARDED_BY(mu);
  // Identities start at a random multiple of 2^48 so they rarely repeat
  // across runs. Only uniqueness matters: relaxed increments suffice.
  std::atomic<uint64_t> next_ref{(static_cast<uint64_t>(std::random_device{}()) % 65536) << 48};
};

AllocRegistry& Allocs() {
  static AllocRegistry* r = new AllocRegistry;
  return *r;
}

}  // namespace

std::unique_ptr<Allocator> Allocator::New(size_t sz, std::string tag) {
  AllocRegistry& reg = Allocs();
  uint64_t ref = reg.next_ref.fetch_add(1, std::memory_order_relaxed) + 1;
  std::unique_ptr<Allocator> a(new Allocator(ref, std::move(tag)));
  if (sz < 512) sz = 512;
  int l = Log2(sz);
  if ((sz & (sz - 1)) != 0) l++;
  a->buffers_[0] = Calloc(size_t{1} << l, a->tag_);
  MutexLock lk(&reg.mu);
  reg.live[ref] = a.get();
  return a;
}

Allocator::~Allocator() {
  for (Region& r : buffers_) {
    if (r.empty()) break;
    r.Reset();
  }
  AllocRegistry& reg = Allocs();
  MutexLock lk(&reg.mu);
  reg.live.erase(ref_);
}

size_t Allocator::NumLive() {
  AllocRegistry& reg = Allocs();
  MutexLock lk(&reg.mu);
  return reg.live.size();
}

std::span<char> Allocator::Allocate(size_t sz) {
  // Misuse by the program: callers allocate bounded pieces.
  if (sz > kMaxAlloc) Fatal("Unable to allocate more than " + std::to_string(kMaxAlloc) + "\n");
  if (sz == 0) return {};
  for (;;) {
    // Acquire pairs with the release store that published a new region.
    uint64_t v = comp_idx_.fetch_add(sz, std::memory_order_acq_rel) + sz;
    uint64_t i = v >> 32;
    uint64_t p = v & 0xFFFFFFFFu;
    if (i >= static_cast<uint64_t>(kNumSlots)) {
      // Out of memory in practice: the slots hold more than the machine has.
      Fatal("Allocator can not allocate more than " + std::to_string(kNumSlots) + " buffers");
    }
    const Region& r = buffers_[i];
    if (r.size() >= p) return {r.data() + (p - sz), sz};
    MutexLock l(&mu_);
    if ((comp_idx_.load(std::memory_order_acquire) >> 32) == i) {
      AddBufferAt(static_cast<int>(i) + 1, sz);
      // Release publishes the region written by AddBufferAt.
      comp_idx_.store((i + 1) << 32, std::memory_order_release);
    }
  }
}

void Allocator::AddBufferAt(int idx, size_t min_sz) {
  for (;;) {
    if (idx >= kNumSlots) {
      // Out of memory in practice: the slots hold more than the machine has.
      Fatal("Allocator can not allocate more than " + std::to_string(kNumSlots) + " buffers");
    }
    if (buffers_[idx].empty()) break;
    if (buffers_[idx].size() >= min_sz) return;  // a region left from earlier use fits
    idx++;
  }
  // Invariant: buffers are filled in order, so the previous one exists.
  if (idx <= 0 || buffers_[idx - 1].empty()) Fatal("Assertion failure");
  size_t size = 2 * buffers_[idx - 1].size();
  while (size < min_sz) size *= 2;
  if (size > kMaxAlloc) size = kMaxAlloc;
  // Invariant: a slot is filled once.
  if (!buffers_[idx].empty()) Fatal("Assertion failure");
  buffers_[idx] = Calloc(size, tag_);
}

std::span<char> Allocator::AllocateAligned(size_t sz) {
  std::span<char> b = Allocate(sz + 7);
  std::memset(b.data(), 0, b.size());
  uintptr_t addr = reinterpret_cast<uintptr_t>(b.data());
  size_t skip = (8 - (addr & 7)) & 7;
  return b.subspan(skip, sz);
}

std::span<char> Allocator::Copy(std::string_view b) {
  std::span<char> out = Allocate(b.size());
  if (!b.empty()) std::memcpy(out.data(), b.data(), b.size());
  return out;
}

size_t Allocator::Size() const {
  uint64_t v = comp_idx_.load(std::memory_order_relaxed);
  uint64_t i = v >> 32;
  // Invariant: offsets are only made by Allocate, below kNumSlots.
  if (i >= static_cast<uint64_t>(kNumSlots)) Fatal("Size should not reach here");
  size_t sz = 0;
  for (uint64_t j = 0; j < i; j++) sz += buffers_[j].size();
  return sz + (v & 0xFFFFFFFFu);
}

uint64_t Allocator::Allocated() const {
  uint64_t sz = 0;
  for (const Region& r : buffers_) sz += r.size();
  return sz;
}

void Allocator::TrimTo(size_t max) {
  size_t sum = 0;
  int i = 0;
  for (; i < kNumSlots && !buffers_[i].empty(); i++) {
    sum += buffers_[i].size();
    if (sum >= max) break;
  }
  for (; i < kNumSlots; i++) buffers_[i].Reset();
}

std::string Allocator::String() const {
  char buf[128];
  std::snprintf(buf, sizeof(buf), "Allocator: %llx\n", static_cast<unsigned long long>(ref_));
  std::string out = buf;
  size_t cum = 0;
  for (int i = 0; i < kNumSlots && !buffers_[i].empty(); i++) {
    cum += buffers_[i].size();
    std::snprintf(buf, sizeof(buf), "idx: %d len: %zu cum: %zu\n", i, buffers_[i].size(), cum);
    out += buf;
  }
  uint64_t v = comp_idx_.load(std::memory_order_relaxed);
  std::snprintf(buf, sizeof(buf), "bi: %llu pi: %llu\n", static_cast<unsigned long long>(v >> 32),
                static_cast<unsigned long long>(v & 0xFFFFFFFFu));
  out += buf;
  out += "Size: " + std::to_string(Size()) + "\n";
  return out;
}

AllocatorPool::AllocatorPool(size_t capacity, std::chrono::nanoseconds tick)
    : alloc_ch_(capacity), tick_(tick), closer_(1) {
  closer_.Spawn([this] { FreeupAllocators(); });
}

AllocatorPool::~AllocatorPool() { closer_.SignalAndWait(); }

std::unique_ptr<Allocator> AllocatorPool::Get(size_t sz, std::string tag) {
  num_gets_.fetch_add(1, std::memory_order_relaxed);
  if (std::optional<std::unique_ptr<Allocator>> a = alloc_ch_.TryRecv()) {
    (*a)->Reset();
    (*a)->set_tag(std::move(tag));
    return std::move(*a);
  }
  return Allocator::New(sz, std::move(tag));
}

void AllocatorPool::Return(std::unique_ptr<Allocator> a) {
  if (!a) return;
  a->TrimTo(kTrimTo);
  if (!a->usable()) return;         // freed here: a pooled allocator must be able to allocate
  alloc_ch_.TrySend(std::move(a));  // a full pool drops (frees) it
}

void AllocatorPool::Tick() {
  int64_t gets = num_gets_.load(std::memory_order_relaxed);
  if (gets == last_gets_.load(std::memory_order_relaxed)) {
    alloc_ch_.TryRecv();  // frees one idle allocator, if any
  } else {
    last_gets_.store(gets, std::memory_order_relaxed);
  }
}

void AllocatorPool::FreeupAllocators() {
  const std::shared_ptr<Context>& stop = closer_.HasBeenClosed();
  while (!stop->WaitFor(tick_)) Tick();
  alloc_ch_.Close();
  while (alloc_ch_.TryRecv()) {
  }
  closer_.Done();
}

}  // namespace vallow::z
