#include "z/calloc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "base/fatal.h"
#include "base/mutex.h"
#include "z/histogram.h"
#include "z/jemalloc_api.h"

namespace vallow::z {
namespace {

// jemalloc's flag for zeroed memory (MALLOCX_ZERO in its header).
constexpr int kMallocxZero = 0x40;

// True when all of jemalloc's entry points that Calloc and StatsPrint use
// are present, and jemalloc answers a query (so it is not a stub).
bool DetectJemalloc() {
  if (mallocx == nullptr || sdallocx == nullptr || mallctl == nullptr ||
      malloc_stats_print == nullptr) {
    return false;
  }
  const char* version = nullptr;
  size_t len = sizeof(version);
  return mallctl("version", &version, &len, nullptr, 0) == 0 && version != nullptr;
}

// Decided once; every later call agrees, so regions always meet their own
// allocator again in RawFree.
bool HaveJemalloc() {
  static const bool have = DetectJemalloc();
  return have;
}

// What the registry remembers of a live region.
struct Dalloc {
  std::string tag;
  int64_t size;
};

// Split by address so that threads allocating at once rarely share a lock.
struct Registry {
  static constexpr int kShards = 64;
  struct alignas(64) Shard {
    Mutex mu;
    std::unordered_map<uintptr_t, Dalloc> live GUARDED_BY(mu);  // keyed by start address
  };
  Shard shards[kShards];
  Shard& For(const void* p) {
    uint64_t a = reinterpret_cast<uintptr_t>(p);
    return shards[(a * 0x9E3779B97F4A7C15ull) >> 58];
  }
};

// Leaked on purpose: regions freed from static destructors must still find it.
Registry& Dallocs() {
  static Registry* r = new Registry;
  return *r;
}

// Only counts; no other memory is published through it.
std::atomic<int64_t> num_bytes{0};

char* RawCalloc(size_t n) {
  if (HaveJemalloc()) return static_cast<char*>(mallocx(n, kMallocxZero));
  return static_cast<char*>(std::calloc(n, 1));
}

void RawFree(char* p, size_t n) {
  if (HaveJemalloc()) {
    sdallocx(p, n, 0);
  } else {
    std::free(p);
  }
}

}  // namespace

Region& Region::operator=(Region&& other) noexcept {
  if (this != &other) {
    Reset();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void Region::Reset() {
  if (size_ == 0) return;
  char* p = data_;
  size_t n = size_;
  data_ = nullptr;
  size_ = 0;
  RawFree(p, n);
  num_bytes.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
  Registry::Shard& sh = Dallocs().For(p);
  MutexLock l(&sh.mu);
  sh.live.erase(reinterpret_cast<uintptr_t>(p));
}

Region Calloc(size_t n, std::string_view tag) {
  if (n == 0) return Region();
  // Out of memory: the process cannot go on (as when operator new fails).
  if (n > kMaxCallocSize) Fatal("out of memory");
  char* p = RawCalloc(n);
  // Out of memory: the process cannot go on (as when operator new fails).
  if (p == nullptr) Fatal("out of memory");
  {
    Registry::Shard& sh = Dallocs().For(p);
    MutexLock l(&sh.mu);
    sh.live[reinterpret_cast<uintptr_t>(p)] = Dalloc{std::string(tag), static_cast<int64_t>(n)};
  }
  num_bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  return Region(p, n);
}

size_t AllocationSize(size_t n) {
  if (n == 0) return 0;
  if (HaveJemalloc() && nallocx != nullptr) {
    size_t r = nallocx(n, 0);
    if (r != 0) return r;  // 0: beyond jemalloc's largest class
  }
  return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15});
}

int64_t NumAllocBytes() { return num_bytes.load(std::memory_order_relaxed); }

std::string Leaks() {
  Registry& reg = Dallocs();
  std::map<std::string, uint64_t> per_tag;
  bool any = false;
  for (Registry::Shard& sh : reg.shards) {
    MutexLock l(&sh.mu);
    any = any || !sh.live.empty();
    for (const auto& [addr, d] : sh.live) per_tag[d.tag] += static_cast<uint64_t>(d.size);
  }
  if (!any) return "NO leaks found.";
  std::string out = "Allocations:\n";
  for (const auto& [tag, sz] : per_tag) out += IBytes(sz) + " at file: " + tag + "\n";
  return out;
}

bool UsesJemalloc() { return HaveJemalloc(); }

void StatsPrint() {
  if (!HaveJemalloc()) {
    std::fprintf(stderr, "jemalloc not linked in this process; manual memory held: %lld bytes\n",
                 static_cast<long long>(NumAllocBytes()));
    return;
  }
  std::string opts = "mdablxe";
  malloc_stats_print(nullptr, nullptr, opts.c_str());
}

}  // namespace vallow::z
