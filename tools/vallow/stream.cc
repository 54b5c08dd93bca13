// `vallow stream`: copies the database at "dir" into a new database with
// other options (compression, versions kept, encryption key), or dumps it
// into a backup file.
#include "stream.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

#include "base/error.h"
#include "db.h"
#include "options.h"
#include "vallow/flags.h"
#include "vallow/key_source.h"
#include "vallow/progress.h"
#include "vallow/progress_counters.h"
#include "vallow/root.h"
#include "vallow/stderr_line.h"

namespace vallow::cmd {

namespace {

// Flags of `stream`.
struct StreamOptions {
  std::string outDir;        // output database directory; must be empty or absent
  std::string outFile;       // backup file to write instead of a database
  uint32_t compressionType;  // of the output: 0 none, 1 Snappy, 2 ZSTD
  int64_t numVersions;       // versions per key; <= 0 keeps all
  bool readOnly;             // open the input database read-only
  std::string keyPath;       // file holding the encryption key; empty: none
};

// Fails unless `dir` is missing or an empty directory. The handle is
// closed on every way out.
Status checkEmptyOutDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Status();  // created by the open
    return Status::IOError(fmt::format("open {}: {}", dir, std::strerror(errno)));
  }
  bool empty = true;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  const int readErr = errno;
  ::closedir(d);
  if (!empty) {
    return Status::FailedPrecondition(
        fmt::format("cannot run stream tool on non-empty output directory {}", dir));
  }
  if (readErr != 0) {
    return Status::IOError(fmt::format("readdir {}: {}", dir, std::strerror(readErr)));
  }
  return Status();
}

// Writes a backup of every version of `db` (managed) into `path`, created
// with mode 0666 or truncated, unbuffered.
Status backupToFile(DB* db, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return Status::IOError(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::unique_ptr<Stream> stream = db->NewStreamAt(std::numeric_limits<uint64_t>::max());
  stream->LogPrefix = "DB.Backup";
  std::atomic<uint64_t> done{0};
  const uint64_t expected = StreamSizeEstimate(db, sstDir);
  std::unique_ptr<Progress> progress = StartProgress("stream", Progress::Unit::kBytes, quiet, [&] {
    return Progress::Counts{done.load(std::memory_order_relaxed), expected, true};
  });
  auto written = stream->Backup(
      [fd, &path, &done](std::string_view bytes) -> Status {
        done.fetch_add(bytes.size(), std::memory_order_relaxed);
        while (!bytes.empty()) {
          const ssize_t n = ::write(fd, bytes.data(), bytes.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return Status::IOError(fmt::format("write {}: {}", path, std::strerror(errno)));
          }
          bytes.remove_prefix(static_cast<size_t>(n));
        }
        return Status();
      },
      0);
  Status s = written.ok() ? Status() : written.status();
  progress->Finish(s.ok());
  if (::close(fd) != 0 && s.ok()) {
    s = Status::IOError(fmt::format("close {}: {}", path, std::strerror(errno)));
  }
  return s;
}

Status doStream(const StreamOptions& in) {
  StreamOptions so = in;
  // NumVersionsToKeep is an int: "all versions" is its largest value.
  if (so.numVersions <= 0 || so.numVersions > std::numeric_limits<int>::max()) {
    so.numVersions = std::numeric_limits<int>::max();
  }
  auto key = ReadKeyFile(so.keyPath);
  if (!key.ok()) return key.status();

  // The value directory is the input's directory too: "vlog-dir" is not
  // used here.
  const Options inOpt = DefaultOptions(sstDir)
                            .WithLogger(ToolLogger())
                            .WithReadOnly(so.readOnly)
                            .WithValueThreshold(1024)
                            .WithNumVersionsToKeep(static_cast<int>(so.numVersions))
                            .WithBlockCacheSize(104857600)
                            .WithIndexCacheSize(209715200)
                            .WithEncryptionKey(*key);
  if (so.compressionType > 2) {
    return Status::InvalidArgument(
        "compression value must be one of 0 (disabled), 1 (Snappy), or 2 (ZSTD)");
  }

  auto db = DB::OpenManaged(inOpt);
  if (!db.ok()) return Wrapf(db.status(), "cannot open DB at {}", sstDir);
  Status result;
  if (!so.outDir.empty()) {
    Status s = checkEmptyOutDir(so.outDir);
    if (!s.ok()) {
      (void)(*db)->Close();
      return s;
    }
    const Options outOpt =
        inOpt.WithDir(so.outDir)
            .WithValueDir(so.outDir)
            .WithNumVersionsToKeep(static_cast<int>(so.numVersions))
            .WithCompression(static_cast<options::CompressionType>(so.compressionType))
            .WithEncryptionKey(*key)
            .WithReadOnly(false);
    std::atomic<uint64_t> sent{0};
    const uint64_t expected = StreamSizeEstimate(db->get(), sstDir);
    std::unique_ptr<Progress> progress =
        StartProgress("stream", Progress::Unit::kBytes, quiet, [&] {
          return Progress::Counts{sent.load(std::memory_order_relaxed), expected, true};
        });
    // Relaxed: a progress count, ordering nothing else.
    result = (*db)->StreamDB(outOpt,
                             [&sent](uint64_t n) { sent.fetch_add(n, std::memory_order_relaxed); });
    progress->Finish(result.ok());
  } else if (!so.outFile.empty()) {
    // A failure here is returned like any other (status 1) rather than
    // ending the process: the source is only read, the file is ours.
    Status s = backupToFile(db->get(), so.outFile);
    if (!s.ok()) {
      (void)(*db)->Close();
      return s;
    }
  }
  std::cout << "Done." << std::endl;
  (void)(*db)->Close();  // a failure while closing is not reported
  return result;
}

}  // namespace

void AddStreamCommand(Command* root) {
  auto so = std::make_shared<StreamOptions>();
  Command* cmd = root->AddCommand(std::make_shared<Command>(
      "stream", "Stream DB into another DB with different options",
      "\nThis command streams the contents of this DB into another DB with the given options.\n",
      [so] { return doStream(*so); }));
  StringFlag(cmd, &so->outDir, "out", "o", "", "Path to output DB. The directory should be empty.");
  StringFlag(cmd, &so->outFile, "", "f", "", "Run a backup to this file.");
  BoolFlag(cmd, &so->readOnly, "read_only", "", true, "Option to open input DB in read-only mode");
  IntFlag(cmd, &so->numVersions, "num_versions", "", 0,
          "Option to configure the maximum number of versions per key. Values <= 0 will be "
          "considered to have the max number of versions.");
  Uint32Flag(cmd, &so->compressionType, "compression", "", 1,
             "Option to configure the compression type in output DB. 0 to disable, 1 for "
             "Snappy, and 2 for ZSTD.");
  StringFlag(cmd, &so->keyPath, "encryption-key-file", "e", "", "Path of the encryption key file.");
}

}  // namespace vallow::cmd
