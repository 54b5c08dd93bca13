// Buffer: a growable byte region outside the general-purpose heap, used to
// carry large batches of framed records between tasks without allocating per
// record. Its memory comes from Calloc or, past an optional threshold, from a
// memory-mapped temporary file.
//
// Framing: each record is an 8-byte big-endian payload length followed by the
// payload, packed back to back from StartOffset() (always 8, so that no
// record starts at offset 0) to LenWithPadding(). The first 8 bytes belong to
// no record.
//
// Misuse (growing an uninitialised buffer, growing past the maximum size,
// auto-mapping a mapped buffer, Data() past the end, sorting from offset 0)
// ends the process: these are the owner's programming errors, never caused by
// input. Only Release() reports errors.
//
// Ownership: a Buffer owns its region or mapped file; Release() (or the
// destructor, which ignores errors) frees it. Movable, not copyable.
//
// Thread safety: one task at a time uses a buffer. The written length is
// stored atomically, so that a monitoring task may read LenWithPadding(),
// LenNoPadding() and IsEmpty() while the owner writes; every write comes from
// the owner. Pointers and views into the buffer are invalidated by any call
// that grows it.
#ifndef VALLOW_Z_BUFFER_H_
#define VALLOW_Z_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "z/calloc.h"
#include "z/mmap_file.h"

namespace vallow::z {

// The backing of a Buffer.
enum class BufferType : int {
  UseCalloc = 0,
  UseMmap = 1,
};

// "UseCalloc", "UseMmap", or "UseInvalid" for any other value.
std::string_view BufferTypeString(BufferType t);

class Buffer {
 public:
  // A calloc-backed buffer of max(capacity, 64) bytes, tagged `tag` ("buffer"
  // when empty) for leak accounting.
  static Buffer NewBuffer(int64_t capacity, std::string_view tag);

  // An uninitialised buffer: every growth ends the process.
  Buffer() = default;
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Releases the backing, ignoring errors.
  ~Buffer();

  // Moves to a mapped temporary file in `dir` (empty: the system's temporary
  // directory) once growth would take the size above `threshold` bytes (0:
  // never). REQUIRES: the buffer is calloc-backed.
  Buffer& WithAutoMmap(int64_t threshold, std::string_view dir);
  // Bounds LenWithPadding() by `size` (0: unbounded); growth past it ends
  // the process.
  Buffer& WithMaxSize(int64_t size);

  bool IsEmpty() const { return offset() == padding_; }
  // The end of the written part, counting the leading 8 bytes.
  uint64_t LenWithPadding() const { return offset(); }
  uint64_t LenNoPadding() const { return offset() - padding_; }
  uint64_t StartOffset() const { return padding_; }
  // The written bytes [StartOffset(), LenWithPadding()); valid until growth.
  std::span<char> Bytes() const {
    return {buf_ + padding_, static_cast<size_t>(offset() - padding_)};
  }
  // Forgets the written bytes; the memory is kept.
  void Reset() { setOffset(padding_); }

  BufferType bufType() const { return bufType_; }
  // The size of the backing region in bytes.
  int64_t curSz() const { return curSz_; }

  // Makes room for `n` more bytes; see the growth rule in buffer.cc.
  void Grow(uint64_t n);
  // Grows by `n` and returns the `n` bytes at the old end, which now count
  // as written.
  std::span<char> Allocate(uint64_t n);
  // Like Allocate, returning the old end's offset.
  uint64_t AllocateOffset(uint64_t n);
  // Appends the raw bytes of `p` (no framing); returns p.size().
  size_t Write(std::string_view p);

  // Appends a record of `sz` payload bytes and returns the payload for the
  // caller to fill (zeroed or stale bytes until then).
  std::span<char> SliceAllocate(uint64_t sz);
  // Appends `s` as one record.
  void WriteSlice(std::string_view s);
  // The payload of the record whose length starts at `off`, and the offset
  // of the next record (-1 when none follows). `off` at or past the end
  // gives an empty payload and -1.
  std::pair<std::string_view, int64_t> Slice(uint64_t off) const;
  // Calls `f` on each non-empty payload in buffer order; stops at and
  // returns the first error of `f`.
  Status SliceIterate(const std::function<Status(std::string_view)>& f) const;
  // The start of every record, walking as SliceIterate does; the first is
  // always StartOffset(), also for an empty buffer.
  std::vector<uint64_t> SliceOffsets() const;
  // The region from `off` to curSz(). REQUIRES: off <= curSz().
  std::span<char> Data(uint64_t off) const;

  // Sorts the records in place by payload under `less` (true when `a` sorts
  // before `b`). Not stable.
  using Less = std::function<bool(std::string_view a, std::string_view b)>;
  void SortSlice(const Less& less);
  // Sorts the records lying in [start, end), which must be record bounds.
  // REQUIRES: start != 0.
  void SortSliceBetween(uint64_t start, uint64_t end, const Less& less);

  // Frees the backing: a mapped file is closed and (unless persistent)
  // removed. Errors: "while closing file: %s", "while deleting file %s".
  // The buffer is uninitialised afterwards; safe to call again.
  Status Release();

  // Keeps the mapped file on Release (for callers that hand it on).
  void SetPersistent(bool p) { persistent_ = p; }

 private:
  uint64_t offset() const {
    // Relaxed: a monitor reads only the length, never bytes through it.
    return offset_.load(std::memory_order_relaxed);
  }
  void setOffset(uint64_t v) { offset_.store(v, std::memory_order_relaxed); }
  void sortChunks(const std::vector<uint64_t>& bounds, size_t lo, size_t hi, Buffer* scratch,
                  const Less& less);
  void mergeSpans(uint64_t left, uint64_t mid, uint64_t end, Buffer* scratch, const Less& less);

  uint64_t padding_ = 8;
  std::atomic<uint64_t> offset_{8};
  char* buf_ = nullptr;
  BufferType bufType_ = BufferType::UseCalloc;
  int64_t curSz_ = 0;
  int64_t maxSz_ = 0;
  Region region_;  // the backing when UseCalloc
  MmapFile mmap_;  // the backing when UseMmap
  int64_t autoMmapAfter_ = 0;
  std::string autoMmapDir_;
  bool persistent_ = false;
  std::string tag_;
};

}  // namespace vallow::z

#endif  // VALLOW_Z_BUFFER_H_
