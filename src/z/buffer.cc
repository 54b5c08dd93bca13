#include "z/buffer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/error.h"
#include "base/fatal.h"

namespace vallow::z {

namespace {

constexpr uint64_t kOneGiB = uint64_t{1} << 30;
// Records per chunk that SortSliceBetween sorts alone before merging.
constexpr size_t kSortChunk = 1024;

void putBE64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

uint64_t getBE64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// A fresh name for an auto-mapped buffer's file in `dir`.
std::string tempName(const std::string& dir) {
  static std::atomic<uint64_t> seq{0};
  // Relaxed: only uniqueness matters.
  uint64_t n = seq.fetch_add(1, std::memory_order_relaxed);
  std::string d = dir.empty() ? std::filesystem::temp_directory_path().string() : dir;
  return fmt::format("{}/buffer_{}_{}_{}", d, getpid(), n, std::rand());
}

}  // namespace

std::string_view BufferTypeString(BufferType t) {
  switch (t) {
    case BufferType::UseCalloc:
      return "UseCalloc";
    case BufferType::UseMmap:
      return "UseMmap";
  }
  return "UseInvalid";
}

Buffer Buffer::NewBuffer(int64_t capacity, std::string_view tag) {
  Buffer b;
  if (capacity < 64) capacity = 64;
  b.tag_ = tag.empty() ? "buffer" : std::string(tag);
  b.region_ = Calloc(static_cast<size_t>(capacity), b.tag_);
  b.buf_ = b.region_.data();
  b.curSz_ = capacity;
  return b;
}

Buffer::Buffer(Buffer&& o) noexcept { *this = std::move(o); }

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this == &o) return *this;
  (void)Release();
  padding_ = o.padding_;
  setOffset(o.offset());
  buf_ = o.buf_;
  bufType_ = o.bufType_;
  curSz_ = o.curSz_;
  maxSz_ = o.maxSz_;
  region_ = std::move(o.region_);
  mmap_ = std::move(o.mmap_);
  autoMmapAfter_ = o.autoMmapAfter_;
  autoMmapDir_ = std::move(o.autoMmapDir_);
  persistent_ = o.persistent_;
  tag_ = std::move(o.tag_);
  o.buf_ = nullptr;
  o.curSz_ = 0;
  o.bufType_ = BufferType::UseCalloc;
  o.setOffset(o.padding_);
  return *this;
}

Buffer::~Buffer() { (void)Release(); }

Buffer& Buffer::WithAutoMmap(int64_t threshold, std::string_view dir) {
  // Invariant: only a calloc buffer can switch to a mapping.
  if (bufType_ != BufferType::UseCalloc) Fatal("can only autoMmap with UseCalloc");
  autoMmapAfter_ = threshold;
  autoMmapDir_ = std::string(dir);
  return *this;
}

Buffer& Buffer::WithMaxSize(int64_t size) {
  maxSz_ = size;
  return *this;
}

// Growth: nothing while offset + n stays below the size; otherwise the size
// grows by its current size plus n, at most 1 GiB per step unless n alone is
// larger. Only the written part is copied.
void Buffer::Grow(uint64_t n) {
  // Invariant: the owner made the buffer with NewBuffer.
  if (buf_ == nullptr) Fatal("z.Buffer needs to be initialized before using");
  uint64_t off = offset();
  // Invariant: the owner sized the bound for everything it writes.
  if (maxSz_ > 0 && off + n > static_cast<uint64_t>(maxSz_)) {
    Fatal(fmt::format("z.Buffer max size exceeded: {} offset: {} grow: {}", maxSz_, off, n));
  }
  if (off + n < static_cast<uint64_t>(curSz_)) return;

  uint64_t growBy = static_cast<uint64_t>(curSz_) + n;
  if (growBy > kOneGiB) growBy = kOneGiB;
  if (n > growBy) growBy = n;
  curSz_ += static_cast<int64_t>(growBy);

  switch (bufType_) {
    case BufferType::UseMmap: {
      Status st = mmap_.Truncate(curSz_);
      // Invariant: a temporary mapping can always be extended (disk full is
      // the only cause and leaves the owner nothing to do).
      if (!st.ok()) {
        Fatal(Wrap(st, fmt::format("while trying to truncate file: {} to size: {}", mmap_.name(),
                                   curSz_))
                  .ToString());
      }
      buf_ = mmap_.data();
      return;
    }
    case BufferType::UseCalloc: {
      if (autoMmapAfter_ > 0 && autoMmapAfter_ < curSz_) {
        auto opened =
            OpenMmapFile(nullptr, tempName(autoMmapDir_), O_RDWR | O_CREAT | O_EXCL, curSz_);
        // Invariant: the temporary directory is writable.
        if (!opened.ok()) Fatal(opened.status().ToString());
        mmap_ = std::move(opened->file);
        std::memcpy(mmap_.data(), buf_, off);
        region_.Reset();
        buf_ = mmap_.data();
        bufType_ = BufferType::UseMmap;
        return;
      }
      Region r = Calloc(static_cast<size_t>(curSz_), tag_);
      std::memcpy(r.data(), buf_, off);
      region_ = std::move(r);
      buf_ = region_.data();
      return;
    }
  }
  // Invariant: bufType_ only ever holds the two values above.
  Fatal("can only use Grow on UseCalloc and UseMmap buffers");
}

std::span<char> Buffer::Allocate(uint64_t n) {
  Grow(n);
  uint64_t off = offset();
  setOffset(off + n);
  return {buf_ + off, static_cast<size_t>(n)};
}

uint64_t Buffer::AllocateOffset(uint64_t n) {
  Grow(n);
  uint64_t off = offset();
  setOffset(off + n);
  return off;
}

size_t Buffer::Write(std::string_view p) {
  std::span<char> dst = Allocate(p.size());
  if (!p.empty()) std::memcpy(dst.data(), p.data(), p.size());
  return p.size();
}

std::span<char> Buffer::SliceAllocate(uint64_t sz) {
  Grow(8 + sz);
  uint64_t off = offset();
  putBE64(buf_ + off, sz);
  setOffset(off + 8 + sz);
  return {buf_ + off + 8, static_cast<size_t>(sz)};
}

void Buffer::WriteSlice(std::string_view s) {
  std::span<char> dst = SliceAllocate(s.size());
  if (!s.empty()) std::memcpy(dst.data(), s.data(), s.size());
}

std::pair<std::string_view, int64_t> Buffer::Slice(uint64_t off) const {
  uint64_t end = offset();
  if (off >= end) return {{}, -1};
  uint64_t sz = getBE64(buf_ + off);
  uint64_t start = off + 8;
  uint64_t next = start + sz;
  std::string_view res(buf_ + start, static_cast<size_t>(sz));
  if (next >= end) return {res, -1};
  return {res, static_cast<int64_t>(next)};
}

Status Buffer::SliceIterate(const std::function<Status(std::string_view)>& f) const {
  if (IsEmpty()) return Status();
  int64_t next = static_cast<int64_t>(padding_);
  while (next >= 0) {
    auto [s, n] = Slice(static_cast<uint64_t>(next));
    next = n;
    if (s.empty()) continue;
    Status st = f(s);
    if (!st.ok()) return st;
  }
  return Status();
}

std::vector<uint64_t> Buffer::SliceOffsets() const {
  std::vector<uint64_t> offsets;
  int64_t next = static_cast<int64_t>(padding_);
  while (next >= 0) {
    offsets.push_back(static_cast<uint64_t>(next));
    next = Slice(static_cast<uint64_t>(next)).second;
  }
  return offsets;
}

std::span<char> Buffer::Data(uint64_t off) const {
  // Invariant: callers stay inside the region they were given.
  if (off > static_cast<uint64_t>(curSz_)) Fatal("offset beyond current size");
  return {buf_ + off, static_cast<size_t>(static_cast<uint64_t>(curSz_) - off)};
}

void Buffer::SortSlice(const Less& less) { SortSliceBetween(padding_, offset(), less); }

void Buffer::SortSliceBetween(uint64_t start, uint64_t end, const Less& less) {
  if (start >= end) return;
  // Invariant: offset 0 is the padding, never a record.
  if (start == 0) Fatal("start can never be zero");

  // Chunk boundaries: the start of every kSortChunk-th record, then `end`.
  std::vector<uint64_t> bounds;
  size_t count = 0;
  for (uint64_t off = start; off < end;) {
    if (count % kSortChunk == 0) bounds.push_back(off);
    off += 8 + getBE64(buf_ + off);
    count++;
  }
  if (bounds.empty() || bounds.back() != end) bounds.push_back(end);

  Buffer scratch =
      NewBuffer(static_cast<int64_t>(static_cast<double>((end - start) / 2) * 1.1), tag_);
  std::vector<uint64_t> offs;
  offs.reserve(kSortChunk);
  for (size_t i = 0; i + 1 < bounds.size(); i++) {
    offs.clear();
    for (uint64_t off = bounds[i]; off < bounds[i + 1]; off += 8 + getBE64(buf_ + off)) {
      offs.push_back(off);
    }
    auto payload = [this](uint64_t off) {
      return std::string_view(buf_ + off + 8, static_cast<size_t>(getBE64(buf_ + off)));
    };
    std::sort(offs.begin(), offs.end(),
              [&](uint64_t a, uint64_t b) { return less(payload(a), payload(b)); });
    scratch.Reset();
    for (uint64_t off : offs) scratch.Write(std::string_view(buf_ + off, 8 + getBE64(buf_ + off)));
    std::span<char> sorted = scratch.Bytes();
    // Invariant: a permutation of the chunk's records fills it exactly.
    if (sorted.size() != bounds[i + 1] - bounds[i]) Fatal("Assertion failure");
    std::memcpy(buf_ + bounds[i], sorted.data(), sorted.size());
  }
  sortChunks(bounds, 0, bounds.size() - 1, &scratch, less);
  (void)scratch.Release();  // calloc memory: cannot fail
}

// Merges the sorted chunks between bounds[lo] and bounds[hi].
void Buffer::sortChunks(const std::vector<uint64_t>& bounds, size_t lo, size_t hi, Buffer* scratch,
                        const Less& less) {
  if (hi - lo <= 1) return;
  size_t mid = lo + (hi - lo) / 2;
  sortChunks(bounds, lo, mid, scratch, less);
  sortChunks(bounds, mid, hi, scratch, less);
  mergeSpans(bounds[lo], bounds[mid], bounds[hi], scratch, less);
}

// Merges the sorted spans [left, mid) and [mid, end): the left one is copied
// out, then records are written from `left` on. The write position never
// passes the right span's head, because the left copy's remaining bytes
// always fit between them.
void Buffer::mergeSpans(uint64_t left, uint64_t mid, uint64_t end, Buffer* scratch,
                        const Less& less) {
  scratch->Reset();
  scratch->Write(std::string_view(buf_ + left, mid - left));
  const char* l = scratch->Bytes().data();
  const char* lend = l + (mid - left);
  uint64_t r = mid;
  uint64_t w = left;
  while (l < lend && r < end) {
    uint64_t lsz = getBE64(l);
    uint64_t rsz = getBE64(buf_ + r);
    if (less(std::string_view(l + 8, lsz), std::string_view(buf_ + r + 8, rsz))) {
      std::memcpy(buf_ + w, l, 8 + lsz);
      l += 8 + lsz;
      w += 8 + lsz;
    } else {
      std::memmove(buf_ + w, buf_ + r, 8 + rsz);
      r += 8 + rsz;
      w += 8 + rsz;
    }
  }
  if (l < lend) std::memcpy(buf_ + w, l, lend - l);
  // The rest of the right span is already in place.
}

Status Buffer::Release() {
  Status result;
  if (bufType_ == BufferType::UseMmap && mmap_.is_open()) {
    std::string name = mmap_.name();
    Status st = mmap_.Close(-1);
    if (!st.ok()) {
      result = Wrap(st, fmt::format("while closing file: {}", name));
    } else if (!persistent_) {
      st = FileSystem::Default()->Remove(name);
      if (!st.ok()) result = Wrap(st, fmt::format("while deleting file {}", name));
    }
  }
  region_.Reset();
  buf_ = nullptr;
  curSz_ = 0;
  bufType_ = BufferType::UseCalloc;
  setOffset(padding_);
  return result;
}

}  // namespace vallow::z
