#include "y/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "z/file.h"

namespace vallow::y {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status File::Close() {
  if (fd_ < 0) return Status();
  int fd = Release();
  if (::close(fd) != 0) return ErrnoError("close", name_, errno);
  return Status();
}

Result<File> OpenExistingFile(const std::string& name, int flags) {
  int oflags = (flags & kReadOnly) ? O_RDONLY : O_RDWR;
  if (flags & kSync) oflags |= O_DSYNC;
  int fd = ::open(name.c_str(), oflags | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", name, errno);
  return File(fd, name);
}

Result<File> OpenTruncFile(const std::string& name, bool sync) {
  int oflags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (sync) oflags |= O_DSYNC;
  int fd = ::open(name.c_str(), oflags, 0600);
  if (fd < 0) return ErrnoError("open", name, errno);
  return File(fd, name);
}

}  // namespace vallow::y
