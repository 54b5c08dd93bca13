// `vallow backup`: writes a version-agnostic backup of the database at
// "dir" and "vlog-dir" to a file that `restore` can load: a full one, or with
// "--since" only the versions above a previous backup's, and tells on
// standard error which "--since" the next backup of the chain takes.
//
// With "-f -" the backup goes to standard output (a pipe or a redirect) and
// every message to standard error, so that the output holds the backup only.
#include "backup.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "db.h"
#include "nlohmann/json.hpp"
#include "vallow/flags.h"
#include "vallow/key_source.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `backup`.
struct BackupOptions {
  std::string backupFile;  // file to write, created or truncated; "-" is standard output
  int64_t numVersions;     // versions kept when opening the database; <= 0 keeps all
  EncKeyFlags encKey;      // master key of an encrypted database
  uint64_t since;          // versions at or below it are left out; 0: a full backup
  bool json;               // a JSON line describing the backup when done
};

// Bytes the backup collects before each write to its file: 64 MiB.
constexpr size_t kBackupBufferSize = 67108864;

// A buffered writer over a file descriptor, which it closes unless it is
// standard output. Not thread-safe: the backup writes from one task.
class OutputFile {
 public:
  OutputFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    buf_.reserve(kBackupBufferSize);
  }
  ~OutputFile() { (void)Close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Status Write(std::string_view bytes) {
    if (buf_.size() + bytes.size() > kBackupBufferSize) {
      if (Status s = Flush(); !s.ok()) return s;
    }
    if (bytes.size() >= kBackupBufferSize) return WriteAll(bytes);
    buf_.append(bytes);
    return Status();
  }

  Status Flush() {
    Status s = WriteAll(buf_);
    buf_.clear();
    return s;
  }

  // Makes what was written durable. A pipe has nothing to sync.
  Status Sync() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Errno("stat");
    if (!S_ISREG(st.st_mode)) return Status();
    if (::fsync(fd_) != 0) return Errno("sync");
    return Status();
  }

  Status Close() {
    if (fd_ < 0) return Status();
    const int fd = fd_;
    fd_ = -1;
    if (fd == STDOUT_FILENO) return Status();
    if (::close(fd) != 0) return Errno("close");
    return Status();
  }

 private:
  Status WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("write");
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Status();
  }

  Status Errno(const char* op) const {
    return Status::IOError(fmt::format("{} {}: {}", op, name_, std::strerror(errno)));
  }

  int fd_;
  const std::string name_;
  std::string buf_;
};

Status doBackup(const BackupOptions& bo) {
  const bool toStdout = bo.backupFile == "-";
  if (toStdout) MessagesToStandardError();
  Result<std::string> key = EncryptionKeyFromFlags(bo.encKey);
  if (!key.ok()) return key.status();

  int keep = std::numeric_limits<int>::max();
  if (bo.numVersions > 0) {
    keep = static_cast<int>(std::min<int64_t>(bo.numVersions, std::numeric_limits<int>::max()));
  }
  Options opt = DBOptionsFromRootFlags().WithNumVersionsToKeep(keep);
  // An encrypted database keeps its decrypted table indexes in a cache.
  if (!key->empty())
    opt = opt.WithEncryptionKey(std::move(*key)).WithIndexCacheSize(kEncryptedIndexCacheSize);
  Result<std::unique_ptr<DB>> opened = DB::Open(opt);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<DB> db = std::move(*opened);

  int fd = STDOUT_FILENO;
  if (!toStdout) {
    fd = ::open(bo.backupFile.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
      (void)db->Close();
      return Status::IOError(fmt::format("open {}: {}", bo.backupFile, std::strerror(errno)));
    }
  }
  OutputFile out(fd, toStdout ? "standard output" : bo.backupFile);
  BackupSummary sum;
  Result<uint64_t> version = db->Backup(
      [&out, &sum](std::string_view b) {
        sum.size += b.size();
        return out.Write(b);
      },
      bo.since, &sum);
  Status s = version.status();
  if (s.ok()) s = out.Flush();
  if (s.ok()) s = out.Sync();
  if (Status c = out.Close(); s.ok()) s = c;
  // The database was only read: an error closing it is not the backup's.
  (void)db->Close();
  if (!s.ok()) return s;
  // Only once the file is durable: a version printed for a failed backup
  // would make the next one skip what this one did not save.
  std::fprintf(stderr, "To back up only what changes from now on, pass --since %llu\n",
               static_cast<unsigned long long>(sum.until));
  if (bo.json) {
    const nlohmann::json j{{"since", sum.since},
                           {"until", sum.until},
                           {"entries", sum.entries},
                           {"bytes", sum.size},
                           {"file", bo.backupFile}};
    const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(toStdout ? stderr : stdout, "%s\n", line.c_str());
  }
  return Status();
}

}  // namespace

void AddBackupCommand(Command* root) {
  auto bo = std::make_shared<BackupOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "backup", "Backup Vallow database.",
      "Backup Vallow database to a file in a version-agnostic manner.\n\n"
      "Iterates over each key-value pair, encodes it along with its metadata and\n"
      "version in protocol buffers and writes them to a file. This file can later be\n"
      "used by the restore command to create an identical copy of the\n"
      "database.",
      [bo] { return doBackup(*bo); }));
  StringFlag(cmd, &bo->backupFile, "backup-file", "f", "vallow.bak", "File to backup to");
  IntFlag(cmd, &bo->numVersions, "num-versions", "n", 0,
          "Number of versions to keep. A value <= 0 means keep all versions.");
  AddEncKeyFlags(cmd, &bo->encKey);
  Uint64Flag(cmd, &bo->since, "since", "", 0,
             "Back up only the versions above this one, as printed by the previous backup of the "
             "chain (0: a full backup)");
  BoolFlag(cmd, &bo->json, "json", "", false,
           "When done, print one JSON line with since, until, entries, bytes and file (on "
           "standard error with -f -)");
}

}  // namespace vallow::cmd
