// Manual memory: zeroed regions taken from jemalloc and given back
// explicitly, outside the general heap. The library does not link jemalloc:
// it uses jemalloc's extended API when the program linked jemalloc (the
// vallow tool does) and the C allocator otherwise (an embedding program that
// keeps its own malloc, sanitizer builds). Counting and leak reports are the
// same either way.
//
// Every live region is counted in a process-wide byte counter
// (NumAllocBytes) and entered, under the tag its owner gave, in a registry
// from which Leaks() builds a per-tag report. Tracking is always on.
//
// Ownership: a Region owns its bytes and frees them exactly once, when it is
// destroyed or passed to Free(). It can be moved, never copied. The raw
// pointer from data() stays valid until then.
//
// Thread safety: Calloc, Free, NumAllocBytes, Leaks and StatsPrint may be
// called from any thread. A single Region needs external synchronisation like
// any other object.
#ifndef VALLOW_Z_CALLOC_H_
#define VALLOW_Z_CALLOC_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vallow::z {

// The largest region Calloc hands out: 2^50 - 1 bytes.
inline constexpr size_t kMaxCallocSize = (size_t{1} << 50) - 1;

// A zeroed region of manual memory. An empty region (size 0) holds nothing.
class Region {
 public:
  Region() = default;
  Region(Region&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Region& operator=(Region&& other) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() { Reset(); }

  char* data() const { return data_; }
  // Length and capacity are the same: the size asked of Calloc.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<char> span() const { return {data_, size_}; }
  std::string_view view() const { return {data_, size_}; }

  // Frees the bytes (if any) and leaves the region empty. Idempotent.
  void Reset();

 private:
  friend Region Calloc(size_t n, std::string_view tag);
  Region(char* data, size_t size) : data_(data), size_(size) {}

  char* data_ = nullptr;
  size_t size_ = 0;
};

// A zeroed region of n bytes recorded under `tag`. n = 0 gives an empty
// region and touches no counter. Ends the process with "out of memory" when
// the allocator has nothing left.
// REQUIRES: n <= kMaxCallocSize.
Region Calloc(size_t n, std::string_view tag);

// Behaves exactly as Calloc.
inline Region CallocNoRef(size_t n, std::string_view tag) { return Calloc(n, tag); }

// Frees `*r` now (see Region::Reset). An empty region is ignored.
inline void Free(Region* r) { r->Reset(); }

// Bytes currently held through Calloc.
int64_t NumAllocBytes();

// "NO leaks found." when no region is live; otherwise "Allocations:\n" and a
// line "<size> at file: <tag>\n" per tag with the summed sizes of its live
// regions, in no fixed order.
std::string Leaks();

// True when manual memory comes from jemalloc in this process (the program
// linked it), false when it comes from the C allocator. Fixed for the life of
// the process.
bool UsesJemalloc();

// Bytes the process's heap reserves for a request of n bytes (malloc or
// operator new): its size class under jemalloc (nallocx), else glibc
// malloc's chunk (n and an 8-byte header rounded up to 16, at least 32).
// For charging a cache with the memory its entries keep. 0 for n = 0.
size_t AllocationSize(size_t n);

// Prints the allocator's own statistics to standard error (jemalloc's
// statistics print with the options "mdablxe"; a short note when the process
// has no jemalloc).
void StatsPrint();

}  // namespace vallow::z

#endif  // VALLOW_Z_CALLOC_H_
