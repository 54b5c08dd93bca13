#include "z/mmap_file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "z/file.h"

namespace vallow::z {

namespace {

constexpr size_t kOneGiB = size_t{1} << 30;

// "<what>: <name>, error: <cause>\n", the fixed form of the texts of sync,
// unmap, truncate and close failures; keeps the cause's code.
Status FileError(std::string_view what, const std::string& name, const Status& cause) {
  return Status::WithMessage(cause,
                             fmt::format("{}: {}, error: {}\n", what, name, cause.message()));
}

Status MapError(const std::string& name, size_t size, const Status& cause) {
  return Wrapf(cause, "while mmapping {} with size: {}", name, size);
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
  // The last holder of a pinned mapping cannot report a failure: the
  // mapping is gone for it either way.
  if (data != nullptr) (void)file->Unmap(data, size);
}

MmapFile::MmapFile(MmapFile&& o) noexcept
    : region_(std::move(o.region_)),
      data_(o.data_),
      size_(o.size_),
      file_(std::move(o.file_)),
      fs_(o.fs_),
      name_(std::move(o.name_)) {
  o.data_ = nullptr;
  o.size_ = 0;
}

MmapFile& MmapFile::operator=(MmapFile&& o) noexcept {
  if (this != &o) {
    Reset();
    region_ = std::move(o.region_);
    data_ = o.data_;
    size_ = o.size_;
    file_ = std::move(o.file_);
    fs_ = o.fs_;
    name_ = std::move(o.name_);
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

MmapFile::~MmapFile() { Reset(); }

void MmapFile::Reset() {
  region_.reset();  // the mapping goes with its last pin
  data_ = nullptr;
  size_ = 0;
  if (file_ != nullptr) (void)file_->Close();
  file_.reset();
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

Status MmapFile::DropResident(size_t offset, size_t n) const {
  if (data_ == nullptr || offset >= size_) return Status();
  n = std::min(n, size_ - offset);
  // The mapping starts on a page boundary, so offsets align as addresses do.
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t from = (offset + page - 1) / page * page;
  const size_t to = (offset + n) / page * page;
  if (to <= from) return Status();
  return file_->DropMappedPages(data_ + from, to - from);
}

Status MmapFile::Sync() {
  if (data_ == nullptr || size_ == 0) return Status();
  Status s = file_->SyncMapping(data_, size_);
  if (!s.ok()) return FileError("while sync file", name_, s);
  return Status();
}

Status MmapFile::Unmap() {
  if (region_ == nullptr) return Status();
  Status s;
  if (!pinned()) {
    // The last holder: unmap here, where a failure can be reported.
    s = file_->Unmap(region_->data, region_->size);
    region_->data = nullptr;
  }
  // Whether or not the unmap succeeded, the region must not be used again.
  region_.reset();
  data_ = nullptr;
  size_ = 0;
  if (!s.ok()) return FileError("while munmap file", name_, s);
  return Status();
}

Status MmapFile::Truncate(int64_t size) {
  if (size < 0) {
    return Status::InvalidArgument(fmt::format("invalid size {} for file: {}", size, name_));
  }
  if (file_ == nullptr) return Status::FailedPrecondition("truncate of a closed file: " + name_);
  VALLOW_RETURN_IF_ERROR(Sync());
  return Resize(size);
}

Status MmapFile::Resize(int64_t size) {
  if (size < 0) {
    return Status::InvalidArgument(fmt::format("invalid size {} for file: {}", size, name_));
  }
  if (file_ == nullptr) return Status::FailedPrecondition("truncate of a closed file: " + name_);
  const size_t old = size_;
  VALLOW_RETURN_IF_ERROR(Unmap());
  // On failure the caller keeps a mapping of the old length where the file
  // still has it (a refused growth, as on a full disk, changes nothing).
  auto restore = [&](Status err) {
    if (old > 0 && static_cast<size_t>(size) >= old) {
      if (Result<char*> p = file_->Map(old, /*writable=*/true); p.ok()) {
        region_ = std::make_shared<Region>(*p, old, file_);
        data_ = *p;
        size_ = old;
      }
    }
    return err;
  };
  Status s = file_->Truncate(static_cast<uint64_t>(size));
  if (!s.ok()) return restore(FileError("while truncate file", name_, s));
  if (size == 0) return Status();  // nothing to map; the file is empty
  Result<char*> p = file_->Map(static_cast<size_t>(size), /*writable=*/true);
  if (!p.ok()) return restore(MapError(name_, static_cast<size_t>(size), p.status()));
  region_ = std::make_shared<Region>(*p, static_cast<size_t>(size), file_);
  data_ = *p;
  size_ = static_cast<size_t>(size);
  return Status();
}

Status MmapFile::Close(int64_t size) {
  if (file_ == nullptr) return Status();
  Status s = Sync();
  if (s.ok()) s = Unmap();
  if (s.ok() && size >= 0) {
    Status t = file_->Truncate(static_cast<uint64_t>(size));
    if (!t.ok()) s = FileError("while truncate file", name_, t);
  }
  if (!s.ok()) {
    // Leave nothing behind: the mapping and file go even on failure.
    Reset();
    return s;
  }
  s = file_->Close();
  file_.reset();
  return s;
}

Status MmapFile::Delete() {
  if (file_ == nullptr) return Status();
  // Cutting a file that a pin still maps would make the pinned bytes
  // unreadable (SIGBUS); unlinked, its space is freed with the last pin.
  const bool keep_length = pinned();
  Status s = Unmap();
  if (s.ok() && !keep_length) {
    Status t = file_->Truncate(0);
    if (!t.ok()) s = FileError("while truncate file", name_, t);
  }
  Status c = file_->Close();
  file_.reset();
  if (!s.ok()) return s;
  if (!c.ok()) return FileError("while close file", name_, c);
  return FileSystem::Or(fs_)->Remove(name_);
}

Result<OpenedMmapFile> OpenMmapFile(FileSystem* fs, const std::string& name, int flags,
                                    int64_t size) {
  fs = FileSystem::Or(fs);
  Result<FileSystem::Opened> f = fs->OpenFile(name, flags, 0666);
  if (!f.ok()) return Wrapf(f.status(), "unable to open: {}", name);
  bool writable = (flags & O_ACCMODE) != O_RDONLY;
  return OpenMmapFileUsing(fs, std::move(f->file), size, writable);
}

Result<OpenedMmapFile> OpenMmapFileUsing(FileSystem* fs, std::unique_ptr<File> file, int64_t size,
                                         bool writable) {
  OpenedMmapFile out;
  MmapFile& mf = out.file;
  mf.name_ = file->name();
  mf.file_ = std::move(file);
  mf.fs_ = fs;
  const std::string& n = mf.name_;
  // On any failure below `out` goes out of scope and closes the file.
  Result<uint64_t> st = mf.file_->Size();
  if (!st.ok()) return Wrapf(st.status(), "cannot stat file: {}", n);
  uint64_t length = *st;
  if (size > 0 && length == 0) {
    Status t = mf.file_->Truncate(static_cast<uint64_t>(size));
    if (!t.ok()) return Wrapf(t, "error while truncation");
    length = static_cast<uint64_t>(size);
    out.created = true;
  }
  if (length == 0) {
    // The system refuses an empty mapping. An existing file that should
    // hold data but is empty is damage (a cut file), not a refusal of the
    // system: the same text, a code callers act on.
    return Status::Corruption(MapError(n, 0, ErrnoError("mmap", n, EINVAL)).message());
  }
  Result<char*> p = mf.file_->Map(static_cast<size_t>(length), writable);
  if (!p.ok()) return MapError(n, static_cast<size_t>(length), p.status());
  mf.region_ = std::make_shared<MmapFile::Region>(*p, static_cast<size_t>(length), mf.file_);
  mf.data_ = *p;
  mf.size_ = static_cast<size_t>(length);
  return out;
}

}  // namespace vallow::z
