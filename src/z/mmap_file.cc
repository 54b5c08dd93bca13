#include "z/mmap_file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "z/file.h"

namespace vallow::z {

const Status NewFile = Status::Sentinel(Code::kInternal, "Create a new file");

namespace {

constexpr size_t kOneGiB = size_t{1} << 30;

// "<what>: <name>, error: <strerror>\n", the fixed form of the texts of
// sync, unmap, truncate and close failures.
Status FileError(std::string_view what, const std::string& name, int err) {
  return Status::IOError(fmt::format("{}: {}, error: {}\n", what, name, ::strerror(err)));
}

// Maps `size` bytes of `fd`; nullptr (with errno set) on failure.
char* MapRegion(int fd, size_t size, bool writable) {
  int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
  void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

Status MapError(const std::string& name, size_t size, int err) {
  return Wrapf(ErrnoError("mmap", name, err), "while mmapping {} with size: {}", name, size);
}

}  // namespace

Status MmapReader::Read(char* buf, size_t n, size_t* got) {
  size_t avail = offset_ < file_->size() ? file_->size() - offset_ : 0;
  size_t k = std::min(n, avail);
  if (k > 0) std::memcpy(buf, file_->data() + offset_, k);
  offset_ += k;
  *got = k;
  return k == n ? Status() : ErrEOF;
}

MmapFile::Region::~Region() {
  if (data != nullptr) ::munmap(data, size);
}

MmapFile::MmapFile(MmapFile&& o) noexcept
    : region_(std::move(o.region_)),
      data_(o.data_),
      size_(o.size_),
      fd_(o.fd_),
      name_(std::move(o.name_)) {
  o.data_ = nullptr;
  o.size_ = 0;
  o.fd_ = -1;
}

MmapFile& MmapFile::operator=(MmapFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    region_ = std::move(o.region_);  // the old mapping goes with its last pin
    data_ = o.data_;
    size_ = o.size_;
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.data_ = nullptr;
    o.size_ = 0;
    o.fd_ = -1;
  }
  return *this;
}

MmapFile::~MmapFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string_view> MmapFile::Bytes(size_t offset, size_t n) const {
  if (offset > size_ || size_ - offset < n) return ErrEOF;
  return std::string_view(data_ + offset, n);
}

std::string_view MmapFile::Slice(size_t offset) const {
  if (offset > size_ || size_ - offset < 4) return {};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data_ + offset);
  size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
  size_t start = offset + 4;
  if (size_ - start < n) return {};
  return std::string_view(data_ + start, n);
}

Result<MmapFile::Allocation> MmapFile::AllocateSlice(uint32_t n, size_t offset) {
  size_t start = offset + 4;
  if (start + n > size_) {
    // Double the mapping (by at most 1 GiB); when even that is not enough
    // for this record, grow by the record's whole framed size instead.
    size_t growth = std::min(size_, kOneGiB);
    if (size_ + growth < start + n) growth = std::max(growth, size_t{n} + 4);
    if (size_ + growth < start + n) growth = start + n - size_;  // offset beyond the end
    VALLOW_RETURN_IF_ERROR(Truncate(static_cast<int64_t>(size_ + growth)));
  }
  unsigned char* p = reinterpret_cast<unsigned char*>(data_ + offset);
  p[0] = static_cast<unsigned char>(n >> 24);
  p[1] = static_cast<unsigned char>(n >> 16);
  p[2] = static_cast<unsigned char>(n >> 8);
  p[3] = static_cast<unsigned char>(n);
  return Allocation{data_ + start, n, start + n};
}

Status MmapFile::Sync() {
  if (data_ == nullptr || size_ == 0) return Status();
  if (::msync(data_, size_, MS_SYNC) != 0) return FileError("while sync file", name_, errno);
  return Status();
}

Status MmapFile::Unmap() {
  if (region_ == nullptr) return Status();
  int rc = 0;
  int err = 0;
  if (!pinned()) {
    // The last holder: unmap here, where a failure can be reported.
    rc = ::munmap(region_->data, region_->size);
    err = errno;
    region_->data = nullptr;
  }
  // Whether or not munmap succeeded, the region must not be used again.
  region_.reset();
  data_ = nullptr;
  size_ = 0;
  if (rc != 0) return FileError("while munmap file", name_, err);
  return Status();
}

Status MmapFile::Truncate(int64_t size) {
  if (size < 0) {
    return Status::InvalidArgument(fmt::format("invalid size {} for file: {}", size, name_));
  }
  VALLOW_RETURN_IF_ERROR(Sync());
  VALLOW_RETURN_IF_ERROR(Unmap());
  if (::ftruncate(fd_, size) != 0) return FileError("while truncate file", name_, errno);
  if (size == 0) return Status();  // nothing to map; the file is empty
  char* p = MapRegion(fd_, static_cast<size_t>(size), /*writable=*/true);
  if (p == nullptr) return MapError(name_, static_cast<size_t>(size), errno);
  region_ = std::make_shared<Region>(p, static_cast<size_t>(size));
  data_ = p;
  size_ = static_cast<size_t>(size);
  return Status();
}

Status MmapFile::Close(int64_t size) {
  if (fd_ < 0) return Status();
  Status s = Sync();
  if (s.ok()) s = Unmap();
  if (s.ok() && size >= 0 && ::ftruncate(fd_, size) != 0) {
    s = FileError("while truncate file", name_, errno);
  }
  if (!s.ok()) {
    // Leave nothing behind: the mapping and descriptor go even on failure.
    // The first failure is the one the caller needs; later ones add nothing.
    (void)Unmap();
    ::close(fd_);
    fd_ = -1;
    return s;
  }
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc != 0) return ErrnoError("close", name_, err);
  return Status();
}

Status MmapFile::Delete() {
  if (fd_ < 0) return Status();
  // Cutting a file that a pin still maps would make the pinned bytes
  // unreadable (SIGBUS); unlinked, its space is freed with the last pin.
  const bool keep_length = pinned();
  Status s = Unmap();
  if (s.ok() && !keep_length && ::ftruncate(fd_, 0) != 0) {
    s = FileError("while truncate file", name_, errno);
  }
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (!s.ok()) return s;
  if (rc != 0) return FileError("while close file", name_, err);
  if (::unlink(name_.c_str()) != 0) return ErrnoError("remove", name_, errno);
  return Status();
}

Status OpenMmapFile(const std::string& name, int flags, int64_t size, MmapFile* out) {
  *out = MmapFile();
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Wrapf(ErrnoError("open", name, errno), "unable to open: {}", name);
  }
  bool writable = (flags & O_ACCMODE) != O_RDONLY;
  return OpenMmapFileUsing(fd, name, size, writable, out);
}

Status OpenMmapFileUsing(int fd, std::string name, int64_t size, bool writable, MmapFile* out) {
  *out = MmapFile();
  out->fd_ = fd;
  out->name_ = std::move(name);
  const std::string& n = out->name_;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Status s = Wrapf(ErrnoError("stat", n, errno), "cannot stat file: {}", n);
    *out = MmapFile();
    return s;
  }
  int64_t length = st.st_size;
  bool fresh = false;
  if (size > 0 && length == 0) {
    if (::ftruncate(fd, size) != 0) {
      Status s = Wrapf(ErrnoError("truncate", n, errno), "error while truncation");
      *out = MmapFile();
      return s;
    }
    length = size;
    fresh = true;
  }
  char* p = length > 0 ? MapRegion(fd, static_cast<size_t>(length), writable) : nullptr;
  if (p == nullptr) {
    int err = length > 0 ? errno : EINVAL;  // the system refuses an empty mapping
    Status s = MapError(n, static_cast<size_t>(length), err);
    // An existing file that should hold data but is empty is damage (a cut
    // file), not a refusal of the system: same text, a code callers act on.
    if (length == 0) s = Status::Corruption(s.message());
    *out = MmapFile();
    return s;
  }
  out->region_ = std::make_shared<MmapFile::Region>(p, static_cast<size_t>(length));
  out->data_ = p;
  out->size_ = static_cast<size_t>(length);
  return fresh ? NewFile : Status();
}

}  // namespace vallow::z
