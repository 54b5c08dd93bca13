#include "z/calloc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#ifndef VALLOW_NO_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include "base/fatal.h"
#include "z/histogram.h"

namespace vallow::z {
namespace {

// What the registry remembers of a live region.
struct Dalloc {
  std::string tag;
  int64_t size;
};

// Split by address so that threads allocating at once rarely share a lock.
struct Registry {
  static constexpr int kShards = 64;
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<uintptr_t, Dalloc> live;  // guarded by mu, keyed by start address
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
#ifdef VALLOW_NO_JEMALLOC
  return static_cast<char*>(std::calloc(n, 1));
#else
  return static_cast<char*>(mallocx(n, MALLOCX_ZERO));
#endif
}

void RawFree(char* p, size_t n) {
#ifdef VALLOW_NO_JEMALLOC
  (void)n;
  std::free(p);
#else
  sdallocx(p, n, 0);
#endif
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
  std::lock_guard<std::mutex> l(sh.mu);
  sh.live.erase(reinterpret_cast<uintptr_t>(p));
}

Region Calloc(size_t n, std::string_view tag) {
  if (n == 0) return Region();
  if (n > kMaxCallocSize) Fatal("out of memory");
  char* p = RawCalloc(n);
  if (p == nullptr) Fatal("out of memory");
  {
    Registry::Shard& sh = Dallocs().For(p);
    std::lock_guard<std::mutex> l(sh.mu);
    sh.live[reinterpret_cast<uintptr_t>(p)] = Dalloc{std::string(tag), static_cast<int64_t>(n)};
  }
  num_bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  return Region(p, n);
}

int64_t NumAllocBytes() { return num_bytes.load(std::memory_order_relaxed); }

std::string Leaks() {
  Registry& reg = Dallocs();
  std::map<std::string, uint64_t> per_tag;
  bool any = false;
  for (Registry::Shard& sh : reg.shards) {
    std::lock_guard<std::mutex> l(sh.mu);
    any = any || !sh.live.empty();
    for (const auto& [addr, d] : sh.live) per_tag[d.tag] += static_cast<uint64_t>(d.size);
  }
  if (!any) return "NO leaks found.";
  std::string out = "Allocations:\n";
  for (const auto& [tag, sz] : per_tag) out += IBytes(sz) + " at file: " + tag + "\n";
  return out;
}

void StatsPrint() {
#ifdef VALLOW_NO_JEMALLOC
  std::fprintf(stderr, "jemalloc not linked in this build; manual memory held: %lld bytes\n",
               static_cast<long long>(NumAllocBytes()));
#else
  std::string opts = "mdablxe";
  malloc_stats_print(nullptr, nullptr, opts.c_str());
#endif
}

}  // namespace vallow::z
