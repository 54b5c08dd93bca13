/*
 * Carries file operations to POSIX calls and turns their errno values into Status. OpenFile hands
 * out a PosixFile owning one descriptor and LockFile a PosixFileLock owning another; each closes
 * its own when destroyed. Positioned reads and writes leave the file position alone, while Append
 * continues from the position that Seek sets. Unless the open flags ask for it, a write that
 * returned is not yet durable: contents need Sync or SyncMapping, and a created, renamed or
 * removed name needs SyncDir on its directory.
 */
#include "z/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/error.h"

namespace vallow::z {

namespace {

// ErrnoError, but a missing file or directory is "not found", so that a
// caller can tell it from a failing disk.
Status ErrnoStatus(std::string_view op, const std::string& name, int err) {
  Status s = ErrnoError(op, name, err);
  return err == ENOENT ? Status::NotFound(s.message()) : s;
}

// A descriptor that closes itself, for the short-lived ones below.
struct ScopedFd {
  int fd;
  explicit ScopedFd(int f) : fd(f) {}
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Owns fd_ from construction; -1 marks it closed. Mappings are not recorded here: they outlive
// Close and the destructor, so the caller must Unmap each one.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& name() const override { return name_; }

  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("read", name_, errno);
      }
      // pread returns 0 at end of file, so a short count is a success: asking for 20 bytes at
      // offset 90 of a 100-byte file gives 10.
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

  Status WriteAt(uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      ssize_t w = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("write", name_, errno);
      }
      data.remove_prefix(static_cast<size_t>(w));
      offset += static_cast<uint64_t>(w);
    }
    return Status();
  }

  Status WriteAtV(uint64_t offset, std::span<const std::string_view> pieces) override {
    // The lambda advances offset by what each pwritev wrote, so WritePieces can resume a short
    // write without knowing about offsets. After an error, bytes already written stay in the file.
    return WritePieces(pieces, [this, &offset](const iovec* iov, int n) {
      const ssize_t w = ::pwritev(fd_, iov, n, static_cast<off_t>(offset));
      if (w > 0) offset += static_cast<uint64_t>(w);
      return w;
    });
  }

  Status Append(std::span<const std::string_view> pieces) override {
    // writev moves the file position itself, so successive batches follow one another. With
    // O_APPEND the kernel writes at the end of the file instead, whatever Seek set.
    return WritePieces(pieces, [this](const iovec* iov, int n) { return ::writev(fd_, iov, n); });
  }

  Status Seek(uint64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return ErrnoStatus("seek", name_, errno);
    }
    return Status();
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoStatus("stat", name_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Result<std::chrono::system_clock::time_point> ModTime() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoStatus("stat", name_, errno);
    // Seconds and nanoseconds are summed first, then cut to the clock's own tick, which may be
    // coarser.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }

  Status Truncate(uint64_t size) override {
    // Growing the file fills the new range with zeros; the file position does not move either way.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return ErrnoStatus("truncate", name_, errno);
    }
    return Status();
  }

  Status Sync() override {
    // After a failure, a later fsync that succeeds does not prove that the earlier bytes reached
    // the disk, since the kernel may already have dropped them.
    if (::fsync(fd_) != 0) return ErrnoStatus("fsync", name_, errno);
    return Status();
  }

  Status StartWriteback(uint64_t offset, uint64_t n) override {
#ifdef __linux__
    // Only starts writing dirty pages, without waiting for them or flushing metadata, so Sync is
    // still needed for durability. On Linux an n of 0 means up to the end of the file.
    if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n),
                          SYNC_FILE_RANGE_WRITE) != 0) {
      return ErrnoStatus("sync_file_range", name_, errno);
    }
#else
    (void)offset;
    (void)n;
#endif
    return Status();
  }

  Result<char*> Map(size_t size, bool writable) override {
    int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    // MAP_SHARED makes stores reach the file and other mappings of it. A size of 0 fails, and
    // touching whole pages past the end of the file raises SIGBUS, so extend the file before using
    // them.
    void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return ErrnoStatus("mmap", name_, errno);
    return static_cast<char*>(p);
  }

  Status SyncMapping(char* addr, size_t size) override {
    if (::msync(addr, size, MS_SYNC) != 0) return ErrnoStatus("msync", name_, errno);
    return Status();
  }

  Status DropMappedPages(char* addr, size_t size) override {
    // For a shared file mapping this loses no stores: the next access faults the page in again
    // from the file. addr must be page-aligned.
    if (::madvise(addr, size, MADV_DONTNEED) != 0) return ErrnoStatus("madvise", name_, errno);
    return Status();
  }

  Status Unmap(char* addr, size_t size) override {
    if (::munmap(addr, size) != 0) return ErrnoStatus("munmap", name_, errno);
    return Status();
  }

  Status Close() override {
    if (fd_ < 0) return Status();
    int fd = fd_;
    // Cleared before closing, so that a second Close or the destructor cannot close a number the
    // kernel has since given to another file. A repeated Close returns ok even if the first one
    // failed.
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoStatus("close", name_, errno);
    return Status();
  }

 private:
  // Writes every byte of `pieces` with `write(iov, n)`, a writev-like call
  // that returns the bytes written or -1 with errno, in batches of up to
  // kMaxIov pieces; a short write resumes inside the piece where it stopped.
  template <typename WriteFn>
  Status WritePieces(std::span<const std::string_view> pieces, WriteFn write) {
    // Stays below Linux's limit of 1024 pieces per call and keeps the array small enough for the
    // stack.
    constexpr size_t kMaxIov = 256;
    size_t next = 0, skip = 0;
    while (next < pieces.size()) {
      if (pieces[next].size() == skip) {  // an empty or finished piece
        ++next;
        skip = 0;
        continue;
      }
      iovec iov[kMaxIov];
      int n = 0;
      for (size_t i = next; i < pieces.size() && n < static_cast<int>(kMaxIov); ++i, ++n) {
        // Only the first piece of a batch can be partly written; skip counts its bytes already
        // stored.
        size_t off = i == next ? skip : 0;
        iov[n].iov_base = const_cast<char*>(pieces[i].data() + off);
        iov[n].iov_len = pieces[i].size() - off;
      }
      const ssize_t w = write(iov, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("write", name_, errno);
      }
      size_t left = static_cast<size_t>(w);
      // Steps over the pieces this call finished. With sizes 3, 0 and 4 and w = 5, the first takes
      // 3, the empty one 0, and skip becomes 2, so the next batch starts at the third byte of the
      // last piece.
      while (next < pieces.size() && left >= pieces[next].size() - skip) {
        left -= pieces[next].size() - skip;
        skip = 0;
        ++next;
      }
      skip += left;
    }
    return Status();
  }

  int fd_;
  const std::string name_;
};

class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixFileLock() override { (void)Unlock(); }

  Status Unlock() override {
    if (fd_ < 0) return Status();
    int fd = fd_;
    fd_ = -1;
    // Closing the only descriptor of the open file drops its flock.
    if (::close(fd) != 0) return ErrnoStatus("close", name_, errno);
    return Status();
  }

 private:
  int fd_;
  const std::string name_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<Opened> OpenFile(const std::string& name, int flags, uint32_t mode) override {
    flags |= O_CLOEXEC;
    // Here a single open settles whether the file was created: without O_CREAT it never is, and
    // with O_EXCL success means it was.
    if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0) {
      int fd = ::open(name.c_str(), flags, mode);
      if (fd < 0) return ErrnoStatus("open", name, errno);
      return Opened{std::make_unique<PosixFile>(fd, name), (flags & O_CREAT) != 0};
    }
    // Whether this open created the file: open an existing one first, else
    // create it exclusively; a racing creator makes the first step win on
    // the next round.
    for (;;) {
      int fd = ::open(name.c_str(), flags & ~O_CREAT, mode);
      if (fd >= 0) return Opened{std::make_unique<PosixFile>(fd, name), false};
      if (errno == EINTR) continue;
      if (errno != ENOENT) return ErrnoStatus("open", name, errno);
      fd = ::open(name.c_str(), flags | O_EXCL, mode);
      if (fd >= 0) return Opened{std::make_unique<PosixFile>(fd, name), true};
      if (errno != EEXIST && errno != EINTR) return ErrnoStatus("open", name, errno);
    }
  }

  Status Rename(const std::string& from, const std::string& to) override {
    // Replaces an existing target atomically. A missing target directory also comes back as not
    // found, although the message names only the source.
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoStatus("rename", from, errno);
    return Status();
  }

  Status Remove(const std::string& name) override {
    if (::unlink(name.c_str()) != 0) return ErrnoStatus("remove", name, errno);
    return Status();
  }

  Status SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Wrapf(ErrnoStatus("open", dir, errno), "while opening {}", dir);
    if (::fsync(fd) != 0) {
      // The descriptor is closed anyway: an fd leak helps nobody, and the
      // sync failure is what the caller needs to see.
      int err = errno;
      ::close(fd);
      return Wrapf(ErrnoStatus("fsync", dir, err), "while syncing {}", dir);
    }
    if (::close(fd) != 0) {
      return Wrapf(ErrnoStatus("close", dir, errno), "while closing {}", dir);
    }
    return Status();
  }

  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return ErrnoStatus("open", dir, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again after each entry because the work in the loop may set it.
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view n(ent->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return ErrnoStatus("readdir", dir, err);
    return names;
  }

  Status CreateDir(const std::string& dir, uint32_t mode) override {
    // Each prefix ending before a '/' first, then the whole path.
    for (size_t i = 1; i <= dir.size(); ++i) {
      if (i < dir.size() && dir[i] != '/') continue;
      const std::string part = dir.substr(0, i);
      // An existing prefix is fine, which also lets several callers create the same tree at once.
      // For "a/b" this makes "a", then "a/b".
      if (::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
      return ErrnoStatus("mkdir", part, errno);
    }
    struct stat st;
    // EEXIST above also covers a plain file at the final path, so success is reported only once
    // the path proves to be a directory.
    if (::stat(dir.c_str(), &st) != 0) return ErrnoStatus("mkdir", dir, errno);
    if (!S_ISDIR(st.st_mode)) return ErrnoStatus("mkdir", dir, ENOTDIR);
    return Status();
  }

  Result<bool> Exists(const std::string& name) override {
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) return true;
    // Only ENOENT means absent; other failures, such as a parent that is a plain file, are
    // returned as errors rather than as false.
    if (errno == ENOENT) return false;
    return ErrnoStatus("stat", name, errno);
  }

  Result<uint64_t> FileSize(const std::string& name) override {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return ErrnoStatus("stat", name, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Result<std::unique_ptr<FileLock>> LockFile(const std::string& name, bool shared) override {
    // The file must already exist, as nothing is created here; read access is enough for flock,
    // even for an exclusive lock.
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus("open", name, errno);
    // The lock belongs to this open, not to the process, so a second conflicting LockFile in the
    // same process fails too. LOCK_NB makes it fail at once instead of waiting.
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      Status s = ErrnoStatus("flock", name, err);
      // Lets the caller tell a lock held elsewhere from a real I/O failure.
      if (err == EWOULDBLOCK) return Status::FailedPrecondition(s.message());
      return s;
    }
    return std::unique_ptr<FileLock>(new PosixFileLock(fd, name));
  }
};

}  // namespace

// The static is initialised once even when threads race to the first call. Callers share the
// instance and must not delete it.
FileSystem* FileSystem::Default() {
  // Leaked on purpose: files may be closed from static destructors.
  static FileSystem* const fs = new PosixFileSystem();
  return fs;
}

}  // namespace vallow::z
