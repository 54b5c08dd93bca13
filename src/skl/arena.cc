#include "skl/arena.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "y/error.h"

namespace vallow::skl {

namespace {
// The arena's base is aligned so that a node offset that is a multiple of 8
// gives an address that is one, as the node's 64-bit value word requires.
constexpr std::align_val_t kArenaAlign{kNodeAlign + 1};
// Arenas at least this large are mapped directly and asked for transparent
// huge pages: searches touch nodes all over the arena, and with 4 KiB pages
// nearly every step is a TLB miss as well as a cache miss.
constexpr uint64_t kHugePageSize = 2 << 20;

bool IsMapped(uint64_t size) { return size >= kHugePageSize; }

char* AllocateBuffer(uint64_t size) {
  // Invariant: NewSkiplist and the options checks bound arena sizes to 32-bit offsets.
  y::AssertTruef(size <= UINT32_MAX, "Arena size {} exceeds the 32-bit offset range", size);
  if (!IsMapped(size)) return static_cast<char*>(::operator new(size, kArenaAlign));
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // No memory for a memtable: the process cannot go on, as when operator new fails.
  y::AssertTruef(p != MAP_FAILED, "Arena of {} bytes: mmap failed: {}", size, std::strerror(errno));
  // Advice only; without huge pages the arena works the same, slower.
  (void)madvise(p, size, MADV_HUGEPAGE);
  return static_cast<char*>(p);
}
}  // namespace

Arena::Arena(uint64_t size) : n_(1), cap_(size), buf_(AllocateBuffer(size)) {}

Arena::~Arena() {
  if (IsMapped(cap_)) {
    munmap(buf_, cap_);
  } else {
    ::operator delete(buf_, kArenaAlign);
  }
}

uint64_t Arena::Allocate(uint32_t size) {
  // Relaxed: the atomic add alone makes regions disjoint. The bytes written
  // into a region are published by the skiplist's release stores, not by
  // this counter.
  uint64_t new_total = n_.fetch_add(size, std::memory_order_relaxed) + size;
  // Invariant: writers check the memtable is not full (and replay checks the arena) first.
  y::AssertTruef(new_total <= cap_, "Arena too small, toWrite:{} newTotal:{} limit:{}", size,
                 new_total, cap_);
  return new_total;
}

uint32_t Arena::PutNode(int height) {
  // Only the first `height` links exist; allocating kNodeAlign spare bytes
  // lets the node start at the next multiple of 8 inside the region.
  uint32_t len = kMaxNodeSize - kOffsetSize * (kMaxHeight - height) + kNodeAlign;
  uint64_t new_total = Allocate(len);
  uint32_t offset = static_cast<uint32_t>((new_total - len + kNodeAlign) & ~uint64_t{kNodeAlign});
  // Begin the lifetimes of the node's atomics in the raw region.
  Node* node = reinterpret_cast<Node*>(buf_ + offset);
  new (&node->value) std::atomic<uint64_t>(0);
  node->key_offset = 0;
  node->key_size = 0;
  node->height = static_cast<uint16_t>(height);
  for (int i = 0; i < height; i++) new (&node->Tower(i)) std::atomic<uint32_t>(0);
  return offset;
}

uint32_t Arena::PutKey(std::string_view key) {
  uint32_t size = static_cast<uint32_t>(key.size());
  uint32_t offset = static_cast<uint32_t>(Allocate(size) - size);
  if (size > 0) std::memcpy(buf_ + offset, key.data(), size);
  return offset;
}

uint32_t Arena::PutVal(const y::ValueStruct& v) {
  uint32_t size = v.EncodedSize();
  uint32_t offset = static_cast<uint32_t>(Allocate(size) - size);
  uint32_t written = v.Encode(buf_ + offset, size);
  // Invariant: EncodedSize() and Encode() agree on the encoding.
  y::AssertTruef(written == size, "value encoded to {} bytes, expected {}", written, size);
  return offset;
}

y::ValueStruct Arena::GetVal(uint32_t offset, uint32_t size) const {
  y::ValueStruct v;
  v.Decode(std::string_view(buf_ + offset, size));
  return v;
}

}  // namespace vallow::skl
