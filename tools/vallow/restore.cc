// `vallow restore`: loads a backup file into a database that does not exist
// yet at "dir" and "vlog-dir".
//
// Nothing is created before both checks pass: no database may exist there
// yet, and the backup file must open. A load that fails later leaves the
// partly written database in place; restoring into it again is refused.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "backup_load.h"
#include "base/error.h"
#include "db.h"
#include "manifest.h"
#include "vallow/enc_key.h"
#include "vallow/flags.h"
#include "vallow/progress.h"
#include "vallow/progress_counters.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `restore`.
struct RestoreOptions {
  std::string restoreFile;   // backup file to read; "-" is standard input
  int64_t maxPendingWrites;  // write batches in flight during the load
  EncKeyFlags encKey;        // master key of the new database
};

// Closes the descriptor it holds, unless it is standard input.
class InputFile {
 public:
  explicit InputFile(int fd) : fd_(fd) {}
  ~InputFile() {
    if (fd_ > STDIN_FILENO) ::close(fd_);  // read-only: nothing to lose
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

Status doRestore(const RestoreOptions& ro) {
  const bool fromStdin = ro.restoreFile == "-";
  if (fromStdin) MessagesToStandardError();

  // An existing database is never written into.
  const std::string manifest = sstDir + "/" + std::string(ManifestFilename);
  struct stat st;
  if (::stat(manifest.c_str(), &st) == 0) {
    return Status::FailedPrecondition("Cannot restore to an already existing database");
  }
  if (errno != ENOENT) {
    return Status::IOError(fmt::format("stat {}: {}", manifest, std::strerror(errno)));
  }
  if (ro.maxPendingWrites < 1 || ro.maxPendingWrites > std::numeric_limits<int>::max()) {
    return Status::InvalidArgument(
        fmt::format("--max-pending-writes must be between 1 and {}, got {}",
                    std::numeric_limits<int>::max(), ro.maxPendingWrites));
  }
  Result<std::string> key = EncryptionKeyFromFlags(ro.encKey);
  if (!key.ok()) return key.status();

  // The backup opens before the database does: a wrong path must not leave
  // an empty database behind that a second attempt would refuse.
  int fd = STDIN_FILENO;
  if (!fromStdin) {
    fd = ::open(ro.restoreFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return Status::IOError(fmt::format("open {}: {}", ro.restoreFile, std::strerror(errno)));
    }
  }
  InputFile in(fd);

  Options opt = DBOptionsFromRootFlags().WithNumVersionsToKeep(std::numeric_limits<int>::max());
  // An encrypted database keeps its decrypted table indexes in a cache.
  if (!key->empty())
    opt = opt.WithEncryptionKey(std::move(*key)).WithIndexCacheSize(kEncryptedIndexCacheSize);
  Result<std::unique_ptr<DB>> opened = DB::Open(opt);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<DB> db = std::move(*opened);

  FdReader fdReader(in.fd());
  CountingReader reader(&fdReader);
  // A pipe has no size to expect.
  const uint64_t total =
      ::fstat(in.fd(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  std::unique_ptr<Progress> progress = StartProgress("restore", Progress::Unit::kBytes, quiet, [&] {
    return Progress::Counts{reader.read(), total, false};
  });
  Status loaded = db->Load(&reader, static_cast<int>(ro.maxPendingWrites));
  // Close flushes what was loaded into tables: a restore that reported
  // success with its data still only in memory could lose it.
  Status closed = db->Close();
  progress->Finish(loaded.ok() && closed.ok());
  if (!loaded.ok()) return loaded;
  return closed;
}

}  // namespace

void AddRestoreCommand(Command* root) {
  auto ro = std::make_shared<RestoreOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "restore", "Restore Vallow database.",
      "Restore Vallow database from a file.\n\n"
      "It reads a file generated using the backup command (or by calling the\n"
      "DB.Backup() API method) and writes each key-value pair found in the file to\n"
      "the Vallow database.\n\n"
      "Restore creates a new database, and currently does not work on an already\n"
      "existing database.",
      [ro] { return doRestore(*ro); }));
  StringFlag(cmd, &ro->restoreFile, "backup-file", "f", "vallow.bak", "File to restore from");
  IntFlag(cmd, &ro->maxPendingWrites, "max-pending-writes", "w", 256,
          "Max number of pending writes at any time while restore");
  AddEncKeyFlags(cmd, &ro->encKey);
}

}  // namespace vallow::cmd
