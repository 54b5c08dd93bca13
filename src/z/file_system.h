// FileSystem: the one seam through which the engine touches the disk. Every
// open, read, write, mapping, msync, fsync, truncate, rename, remove, lock,
// directory listing and directory sync of the engine goes through a
// FileSystem, so that a test can put a wrapper in front of the real one:
// count and name the sync points, fail a chosen call with an I/O error, or
// remember what was synced and later throw the rest away.
//
// FileSystem::Default() is the POSIX implementation, one per process, never
// destroyed. The engine takes a FileSystem* from its options (Options::FS,
// table::Options::FS, ...); a null pointer there means the default.
//
// Ownership: a File is owned by whoever opened it (a std::unique_ptr) and
// closes its descriptor when destroyed, ignoring errors; call Close() to see
// them. A mapping made by File::Map belongs to the caller, who releases it
// with File::Unmap while the File object lives; it stays valid after the
// File is closed (MmapFile's pinned mappings rely on that). A FileLock holds its lock until
// Unlock() or its destruction. The FileSystem must outlive every File and
// FileLock it handed out.
//
// Thread safety: a FileSystem is safe from any thread. A File's positional
// calls (ReadAt, WriteAt, Size, Sync, the mapping calls) are safe from any
// thread as the system calls under them are; Append (which moves the file's
// position), Truncate and Close need external exclusion from other calls on
// the same File.
//
// Errors: an operating-system failure is an I/O error (a missing file: not
// found) whose message is "<op> <name>: <strerror>", the form of every
// operating-system error of package z. Callers wrap them with their own text.
#ifndef VALLOW_Z_FILE_SYSTEM_H_
#define VALLOW_Z_FILE_SYSTEM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"

namespace vallow::z {

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the descriptor if still open, ignoring errors.
  virtual ~File() = default;

  // The name the file was opened with.
  virtual const std::string& name() const = 0;

  // Reads up to `n` bytes at `offset` into `buf` and returns their count:
  // fewer than `n` only at the end of the file (0 at or past it).
  virtual Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) = 0;

  // Writes all of `data` at `offset` (pwrite), without moving the position.
  virtual Status WriteAt(uint64_t offset, std::string_view data) = 0;

  // Writes all the pieces, one after another, from `offset` on (pwritev),
  // without moving the position: one write of their concatenation, without
  // making it. The default writes them one by one with WriteAt.
  virtual Status WriteAtV(uint64_t offset, std::span<const std::string_view> pieces) {
    for (std::string_view p : pieces) {
      if (p.empty()) continue;
      if (Status s = WriteAt(offset, p); !s.ok()) return s;
      offset += p.size();
    }
    return Status();
  }

  // Writes all the pieces, one after another, at the file's position and
  // moves the position past them (writev). With O_DSYNC the bytes are on
  // disk when it returns.
  virtual Status Append(std::span<const std::string_view> pieces) = 0;
  Status Append(std::string_view data) {
    return Append(std::span<const std::string_view>(&data, 1));
  }

  // Moves the position of Append to `offset` (lseek).
  virtual Status Seek(uint64_t offset) = 0;

  // The file's length (fstat).
  virtual Result<uint64_t> Size() = 0;

  // When the file's data was last modified (fstat).
  virtual Result<std::chrono::system_clock::time_point> ModTime() = 0;

  // Sets the file's length (ftruncate). A mapping of the old length must not
  // be touched beyond the new one.
  virtual Status Truncate(uint64_t size) = 0;

  // Makes the file's data and length durable (fsync), including the bytes
  // written through a mapping of it.
  virtual Status Sync() = 0;

  // Starts writing the bytes of [offset, offset + n) back to disk without
  // waiting for them (sync_file_range, SYNC_FILE_RANGE_WRITE), so that a
  // later Sync of a large file has less left to do and the disk works while
  // the writer goes on. Not a durability point: only Sync makes bytes
  // durable. The default does nothing.
  virtual Status StartWriteback(uint64_t offset, uint64_t n) {
    (void)offset;
    (void)n;
    return Status();
  }

  // Maps bytes [0, size) of the file, shared, read-write when `writable`.
  // REQUIRES: size > 0 (the system refuses an empty mapping).
  virtual Result<char*> Map(size_t size, bool writable) = 0;

  // msync(MS_SYNC) of [addr, addr + size), a range of a mapping of this
  // file: its bytes are durable when it returns.
  virtual Status SyncMapping(char* addr, size_t size) = 0;

  // Lets the system take back this process's pages of [addr, addr + size),
  // a page-aligned range of a shared mapping of this file
  // (madvise(MADV_DONTNEED)). The bytes stay as written: modified pages
  // pass to the file's page cache and are written back as usual (a later
  // SyncMapping or Sync still makes them durable), and a later access reads
  // them in again. Only the process's resident memory shrinks.
  virtual Status DropMappedPages(char* addr, size_t size) = 0;

  // Releases a mapping returned by Map. The range must not be used again,
  // whether or not this succeeds.
  virtual Status Unmap(char* addr, size_t size) = 0;

  // Closes the descriptor. Idempotent; every other call but Unmap fails
  // afterwards.
  virtual Status Close() = 0;
};

// A held advisory whole-file lock (flock).
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock if still held, ignoring errors.
  virtual ~FileLock() = default;
  // Releases the lock (closes the descriptor holding it). Idempotent.
  virtual Status Unlock() = 0;
};

class FileSystem {
 public:
  // An open file, and whether this open created it (the name did not exist
  // before: only with O_CREAT and without O_EXCL can it be false).
  struct Opened {
    std::unique_ptr<File> file;
    bool created = false;
  };

  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  // The POSIX file system of this process. Never null, never destroyed.
  static FileSystem* Default();
  // `fs`, or Default() when `fs` is null: for options whose FS may be unset.
  static FileSystem* Or(FileSystem* fs) { return fs != nullptr ? fs : Default(); }

  // Opens `name` with the open(2) flags `flags` (O_RDONLY or O_RDWR, and any
  // of O_CREAT, O_EXCL, O_TRUNC, O_DSYNC; O_CLOEXEC is always added) and
  // permission `mode` for a created file. A missing file without O_CREAT is
  // not found; O_CREAT | O_EXCL on an existing one is an I/O error (EEXIST).
  virtual Result<Opened> OpenFile(const std::string& name, int flags, uint32_t mode = 0666) = 0;

  // Renames `from` to `to`, replacing `to` (rename(2)); durable only after
  // SyncDir of the directory.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;

  // Removes the file `name` (unlink(2)); durable only after SyncDir.
  virtual Status Remove(const std::string& name) = 0;

  // Makes the entries created, renamed or removed in `dir` durable: opens it
  // read-only, fsyncs it and closes it.
  virtual Status SyncDir(const std::string& dir) = 0;

  // The names in `dir` (not "." and ".."), in no particular order.
  virtual Result<std::vector<std::string>> ListDir(const std::string& dir) = 0;

  // Creates `dir` and its missing parents with permission `mode`; ok when it
  // exists already as a directory.
  virtual Status CreateDir(const std::string& dir, uint32_t mode = 0700) = 0;

  // Whether `name` exists (stat(2)); an error when that cannot be told.
  virtual Result<bool> Exists(const std::string& name) = 0;

  // The length of the file `name` (stat(2)).
  virtual Result<uint64_t> FileSize(const std::string& name) = 0;

  // Takes the advisory lock (flock) on `name`, a file or a directory,
  // shared or exclusive, without waiting. A lock held elsewhere is
  // kFailedPrecondition with the message "resource temporarily unavailable"
  // beside the name.
  virtual Result<std::unique_ptr<FileLock>> LockFile(const std::string& name, bool shared) = 0;
};

}  // namespace vallow::z

#endif  // VALLOW_Z_FILE_SYSTEM_H_
