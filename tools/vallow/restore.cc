// `vallow restore`: loads a backup file, or a chain of them (a full backup
// and the incremental ones taken after it, in order), into a database that
// does not exist yet at "dir" and "vlog-dir".
//
// Nothing is created before every check passes: no database may exist there
// yet, every backup file must open, and each file's framing, header and
// trailer are walked and the chain's versions must follow on without a gap
// (a file is refused rather than half loaded). A load that fails later
// leaves the partly written database in place; restoring into it again is
// refused. Standard input cannot be walked ahead: its trailer is checked
// when the load reaches it.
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
#include <utility>
#include <vector>

#include "backup_load.h"
#include "base/error.h"
#include "db.h"
#include "manifest.h"
#include "vallow/flags.h"
#include "vallow/key_source.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `restore`.
struct RestoreOptions {
  // Backup files to read, in order: one file, or a full backup and its
  // incremental ones. "-" is standard input (alone only).
  std::vector<std::string> restoreFiles;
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

// One backup file of the restore, opened and checked.
struct ChainLink {
  std::string name;
  std::unique_ptr<InputFile> in;
  BackupSummary sum;  // unknown (all zero) for standard input
};

// Refuses a chain whose versions do not follow on: it must start with a
// full backup, and each next file must start where the previous one ended.
// A single file without a header restores as before (a backup of another
// build or an older one); in a longer chain its place cannot be checked.
Status checkChain(const std::vector<ChainLink>& chain) {
  if (chain.size() == 1 && !chain[0].sum.hasHeader) return Status();
  for (size_t i = 0; i < chain.size(); ++i) {
    const ChainLink& l = chain[i];
    if (!l.sum.hasHeader) {
      return Status::InvalidArgument(fmt::format(
          "{} has no backup header (an older backup or another build's): its place in a chain "
          "cannot be checked; restore it alone",
          l.name));
    }
    if (i == 0) {
      if (l.sum.since != 0) {
        return Status::InvalidArgument(fmt::format(
            "{} is an incremental backup of the versions after {}: a chain starts with a full "
            "backup",
            l.name, l.sum.since));
      }
      continue;
    }
    const ChainLink& prev = chain[i - 1];
    if (l.sum.since > prev.sum.until) {
      return Status::InvalidArgument(
          fmt::format("gap in the chain: {} ends at version {} but {} holds the versions after {}",
                      prev.name, prev.sum.until, l.name, l.sum.since));
    }
    if (l.sum.since < prev.sum.until) {
      return Status::InvalidArgument(fmt::format(
          "wrong order: {} holds the versions after {}, which {} (ending at version {}) already "
          "holds; give the files oldest first, each once",
          l.name, l.sum.since, prev.name, prev.sum.until));
    }
  }
  return Status();
}

// Opens and checks every file of `ro`, in order; nothing is written.
Result<std::vector<ChainLink>> openChain(const RestoreOptions& ro) {
  std::vector<ChainLink> chain;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string& name : ro.restoreFiles) {
    ChainLink l;
    l.name = name;
    if (name == "-") {
      if (ro.restoreFiles.size() > 1) {
        return Status::InvalidArgument(
            "standard input (-f -) restores alone: a chain of backups is checked before it is "
            "loaded, which needs files");
      }
      l.in = std::make_unique<InputFile>(STDIN_FILENO);
      chain.push_back(std::move(l));
      continue;
    }
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::IOError(fmt::format("open {}: {}", name, std::strerror(errno)));
    l.in = std::make_unique<InputFile>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      return Status::IOError(fmt::format("stat {}: {}", name, std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
      // A pipe or a device cannot be walked ahead; alone, the load checks it.
      if (ro.restoreFiles.size() > 1) {
        return Status::InvalidArgument(fmt::format(
            "{} is not a regular file: a chain of backups is checked before it is loaded", name));
      }
      chain.push_back(std::move(l));
      continue;
    }
    for (const auto& [dev, ino] : seen) {
      if (dev == st.st_dev && ino == st.st_ino) {
        return Status::InvalidArgument(fmt::format("{} is given twice", name));
      }
    }
    seen.emplace_back(st.st_dev, st.st_ino);
    Result<BackupSummary> sum = InspectBackup(fd);
    if (!sum.ok()) return Status::WithMessage(sum.status(), name + ": " + sum.status().message());
    l.sum = *sum;
    chain.push_back(std::move(l));
  }
  if (Status s = checkChain(chain); !s.ok()) return s;
  return chain;
}

Status doRestore(const RestoreOptions& ro) {
  for (const std::string& f : ro.restoreFiles) {
    if (f == "-") MessagesToStandardError();
  }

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

  // The backups open and are checked before the database opens: a wrong
  // path or a broken chain must not leave a database behind that a second
  // attempt would refuse.
  Result<std::vector<ChainLink>> chain = openChain(ro);
  if (!chain.ok()) return chain.status();

  Options opt = DBOptionsFromRootFlags().WithNumVersionsToKeep(std::numeric_limits<int>::max());
  // An encrypted database keeps its decrypted table indexes in a cache.
  if (!key->empty())
    opt = opt.WithEncryptionKey(std::move(*key)).WithIndexCacheSize(kEncryptedIndexCacheSize);
  Result<std::unique_ptr<DB>> opened = DB::Open(opt);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<DB> db = std::move(*opened);

  Status loaded;
  for (const ChainLink& l : *chain) {
    FdReader reader(l.in->fd());
    loaded = db->Load(&reader, static_cast<int>(ro.maxPendingWrites));
    if (!loaded.ok()) {
      // A lone file keeps the load's own message, as it always had.
      if (chain->size() > 1) loaded = Status::WithMessage(loaded, l.name + ": " + loaded.message());
      break;
    }
  }
  // Close flushes what was loaded into tables: a restore that reported
  // success with its data still only in memory could lose it.
  Status closed = db->Close();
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
  // Given several times, the files of a chain, oldest first.
  StringsFlag(cmd, &ro->restoreFiles, "backup-file", "f", "vallow.bak", "File to restore from");
  IntFlag(cmd, &ro->maxPendingWrites, "max-pending-writes", "w", 256,
          "Max number of pending writes at any time while restore");
  AddEncKeyFlags(cmd, &ro->encKey);
}

}  // namespace vallow::cmd
