// File-open helpers and an owning file descriptor.
//
// File: owns one open descriptor and closes it when destroyed. Movable, not
// copyable. Not safe for concurrent Close() with other calls.
#ifndef VALLOW_Y_FILE_H_
#define VALLOW_Y_FILE_H_

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace vallow::y {

// Flags of OpenExistingFile, combined by OR.
inline constexpr int kSync = 1;      // data-synchronous writes (O_DSYNC)
inline constexpr int kReadOnly = 2;  // open read-only

class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  int Release();
  // Closes the descriptor; errors carry the file's name.
  Status Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Opens an existing file read-write (read-only with kReadOnly; O_DSYNC with
// kSync).
Result<File> OpenExistingFile(const std::string& name, int flags);
// Creates or truncates `name` for reading and writing, mode 0600; O_DSYNC
// when `sync`.
Result<File> OpenTruncFile(const std::string& name, bool sync);

}  // namespace vallow::y

#endif  // VALLOW_Y_FILE_H_
