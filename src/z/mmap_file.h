// MmapFile: a file whose whole length is mapped into memory with a shared
// mapping. Readers and writers work on the bytes of the mapping; the
// operating system writes dirty pages back, and Sync() forces it.
//
// The mapped length always equals the file's length. The file grows or
// shrinks only through Truncate() (or AllocateSlice() when a record does not
// fit), which re-maps it: every pointer or view into the mapping taken before
// a Truncate() is invalid afterwards, unless a Pin() taken before holds it.
//
// Pins: Pin() returns a reference that keeps the current mapping mapped
// after the MmapFile lets go of it (Truncate, Close, Delete, destruction);
// the last reference unmaps it. A pinned view stays readable for the bytes
// the file still has: shrinking the file below them (Truncate, Close with a
// smaller size) makes them unreadable, so pinned views must lie below every
// length the file will be cut to. Delete() keeps the bytes of a pinned
// mapping readable by unlinking without cutting the file; its space is
// freed with the last pin.
//
// Inside a mapping, AllocateSlice() and Slice() frame records as a 4-byte
// big-endian payload length followed by the payload, back to back.
//
// Ownership: an MmapFile owns its File (of the FileSystem that opened it)
// and its mapping. Destroying one that was not closed unmaps and closes it
// without syncing or resizing. Movable, not copyable. An MmapFile without a
// file ("absent") treats Close() and Delete() as already done. The
// FileSystem must outlive it.
//
// Thread safety: no lock of its own. Concurrent readers of unchanged ranges
// are safe; Truncate() and a growing AllocateSlice() must be excluded from
// every other use by the caller.
#ifndef VALLOW_Z_MMAP_FILE_H_
#define VALLOW_Z_MMAP_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/status.h"
#include "z/file_system.h"

namespace vallow::z {

class MmapFile;
struct OpenedMmapFile;

// A sequential reader over a mapping, from a starting offset. It keeps a
// pointer to the MmapFile, which must outlive it and must not be truncated
// while it is used.
class MmapReader {
 public:
  MmapReader(const MmapFile* file, size_t offset) : file_(file), offset_(offset) {}

  // Copies up to `n` bytes into `buf` and sets *got to their count. Ok when
  // all `n` bytes were copied; ErrEOF when fewer were (also none, at or
  // past the end).
  Status Read(char* buf, size_t n, size_t* got);

  size_t offset() const { return offset_; }

 private:
  const MmapFile* file_;
  size_t offset_;
};

class MmapFile {
 public:
  // The payload area that AllocateSlice() reserved and the offset after it.
  struct Allocation {
    char* data;  // `size` bytes inside the mapping, to be filled by the caller
    size_t size;
    size_t next;  // offset just after the payload
  };

  MmapFile() = default;
  MmapFile(MmapFile&& o) noexcept;
  MmapFile& operator=(MmapFile&& o) noexcept;
  MmapFile(const MmapFile&) = delete;
  MmapFile& operator=(const MmapFile&) = delete;
  ~MmapFile();

  // The mapped bytes; size() is the mapped length (the file's length).
  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // The open file, for positional reads and writes beside the mapping;
  // null when absent.
  File* file() const { return file_.get(); }
  const std::string& name() const { return name_; }
  // Whether there is an open file (false once closed or deleted).
  bool is_open() const { return file_ != nullptr; }

  // A reference that keeps the current mapping, and so every view into it,
  // mapped until released (see "Pins" above). Null when nothing is mapped.
  // REQUIRES: excluded from Truncate, Close and Delete, like any other use.
  std::shared_ptr<const void> Pin() const { return region_; }

  // The `n` bytes at `offset`, sharing the mapping; ErrEOF when fewer
  // than `n` bytes remain after `offset`.
  Result<std::string_view> Bytes(size_t offset, size_t n) const;

  // The payload of the record whose length prefix is at `offset`, sharing the
  // mapping; empty when the prefix or the payload would run past the end.
  std::string_view Slice(size_t offset) const;

  // Reserves a record of payload length `n` at `offset`: grows the file when
  // it does not fit (by its current length, at most 1 GiB, at least n + 4),
  // writes the length prefix and returns the payload area.
  // REQUIRES: the mapping is writable.
  Result<Allocation> AllocateSlice(uint32_t n, size_t offset);

  // Gives back this process's resident pages of the whole pages inside
  // [offset, offset + n) of the mapping (File::DropMappedPages): the bytes
  // stay as written and are read in again when touched. For data written
  // once and not read soon, such as a log behind its write position.
  // Nothing when the range holds no whole page.
  Status DropResident(size_t offset, size_t n) const;

  MmapReader NewReader(size_t offset) const { return MmapReader(this, offset); }

  // msync(MS_SYNC) of the whole mapping. Nothing for an absent file.
  Status Sync();

  // Sets the file's length to `size` and maps it again, read-write. When a
  // growth fails (the system refuses the new length, or its mapping), the
  // old length stays mapped where the file still has it; a failed shrink
  // leaves no mapping.
  Status Truncate(int64_t size);

  // Truncate() without the sync it starts with: what was written stays in
  // the page cache, dirty, and reaches the disk with a later Sync() (or the
  // system's own writeback). For callers whose durability comes from syncs
  // of their own, where a sync of the whole file here would only make the
  // caller wait for the disk.
  Status Resize(int64_t size);

  // Syncs, unmaps, sets the length to `size` when it is 0 or more (a
  // negative size keeps it) and closes the file. Nothing when absent.
  Status Close(int64_t size);

  // Unmaps, sets the length to 0, closes and removes the file. Does not
  // sync: the data is being thrown away. Nothing when absent.
  Status Delete();

 private:
  friend Result<OpenedMmapFile> OpenMmapFileUsing(FileSystem* fs, std::unique_ptr<File> file,
                                                  int64_t size, bool writable);

  // A mapping, unmapped (through the file that made it) by the last of the
  // MmapFile and its pins to let go. The File object stays alive for the
  // unmap even after it is closed.
  struct Region {
    char* data;
    size_t size;
    std::shared_ptr<File> file;
    Region(char* d, size_t n, std::shared_ptr<File> f) : data(d), size(n), file(std::move(f)) {}
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
  };

  // Releases the mapping (unless pinned) and the file without syncing,
  // ignoring errors.
  void Reset();
  // Lets go of the mapping: unmaps it unless a pin still holds it.
  Status Unmap();
  bool pinned() const { return region_ != nullptr && region_.use_count() > 1; }

  std::shared_ptr<Region> region_;  // owns the mapping that data_ points to
  char* data_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<File> file_;  // shared with the regions, which unmap through it
  FileSystem* fs_ = nullptr;    // removes the file in Delete()
  std::string name_;
};

// A mapped file and whether it is new: it was empty and has just been sized,
// so the caller writes the header of a fresh file.
struct OpenedMmapFile {
  MmapFile file;
  bool created = false;
};

// Opens `name` through `fs` (null: the default) with the open(2) flags
// `flags` and permission 0666, then maps it with OpenMmapFileUsing, writable
// unless the flags are read-only.
Result<OpenedMmapFile> OpenMmapFile(FileSystem* fs, const std::string& name, int flags,
                                    int64_t size);

// Maps the open `file` of `fs` (ownership passes to the result; on failure
// it is closed). When the file is empty and `size` is positive, it is first
// sized to `size` and the result is `created`. An empty file cannot be
// mapped with a `size` of 0 or less.
Result<OpenedMmapFile> OpenMmapFileUsing(FileSystem* fs, std::unique_ptr<File> file, int64_t size,
                                         bool writable);

}  // namespace vallow::z

#endif  // VALLOW_Z_MMAP_FILE_H_
