// FaultInjectionFileSystem: a FileSystem for tests. It passes every call to
// another FileSystem (the real one by default) and can
//
//   - count the calls and name the sync points: every fsync, msync, directory
//     sync and write to a file opened with O_DSYNC, in order, with the name
//     of the file or directory;
//   - fail chosen calls with an I/O error, by kind of call and a part of the
//     name, after letting a number of matching calls pass; a failed call has
//     no effect on the disk, except a torn write (TearWrites), which stores
//     half of its bytes first;
//   - fail every call that would change the disk or make something durable
//     (SetFailAllWrites), as a machine that has lost power does, while the
//     code under test shuts down;
//   - with tracking on, simulate that power loss (DropUnsyncedData): every
//     file it has seen goes back to the bytes it held at its last sync, a
//     file whose name was not made durable by a directory sync since it was
//     created or renamed is removed, and a name removed or renamed away since
//     its directory was last synced comes back. Bytes written through a
//     mapping count as unsynced until an msync or fsync of the file.
//
// A test helper, not part of the library: it builds into the test-helper
// library of package z, which the tests of z and of every package above it
// (table, the engine, the tool) link. A crash test that drives the engine in
// a helper process links that library too.
//
// Tracking reads a whole file at every sync of it (and when it is first
// opened) to remember its synced bytes: use it with small files only. A file
// sized by truncation (a log's mapping) is read at its full length.
//
// Ownership: the base FileSystem is not owned and must outlive this one;
// this one must outlive every File and FileLock it handed out.
//
// Thread safety: every method is safe from any thread (one internal lock).
// DropUnsyncedData requires that nothing uses a file of this file system
// meanwhile.
#ifndef VALLOW_Z_FAULT_INJECTION_FS_TESTUTIL_H_
#define VALLOW_Z_FAULT_INJECTION_FS_TESTUTIL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "z/file_system.h"

namespace vallow::z {

// The kinds of calls, for counting and choosing faults.
enum class FileOp : uint8_t {
  kOpen,         // FileSystem::OpenFile
  kRead,         // File::ReadAt
  kWrite,        // File::WriteAt, File::Append
  kSeek,         // File::Seek
  kStat,         // File::Size, File::ModTime, FileSystem::Exists, FileSystem::FileSize
  kTruncate,     // File::Truncate
  kSync,         // File::Sync (fsync)
  kMap,          // File::Map
  kSyncMapping,  // File::SyncMapping (msync)
  kUnmap,        // File::Unmap
  kClose,        // File::Close
  kRename,       // FileSystem::Rename (matches the old or the new name)
  kRemove,       // FileSystem::Remove
  kSyncDir,      // FileSystem::SyncDir
  kListDir,      // FileSystem::ListDir
  kCreateDir,    // FileSystem::CreateDir
  kLock,         // FileSystem::LockFile
};

// "open", "read", "write", ... as in the comments above.
std::string_view FileOpName(FileOp op);

class FaultInjectionFileSystem final : public FileSystem {
 public:
  // A call that made something durable: an fsync (kSync), an msync
  // (kSyncMapping), a directory sync (kSyncDir) or a write to an O_DSYNC
  // file (kWrite), of the file or directory `name`.
  struct SyncPoint {
    FileOp op;
    std::string name;
    // "<op> <name>", e.g. "msync /tmp/x/00001.mem".
    std::string ToString() const;
  };

  // `base` null: the default file system. With `track_unsynced`, remembers
  // what was synced so that DropUnsyncedData can throw the rest away.
  explicit FaultInjectionFileSystem(FileSystem* base = nullptr, bool track_unsynced = false);
  ~FaultInjectionFileSystem() override;

  // From now on, calls of kind `op` whose name contains `name_part` (every
  // name when empty) fail: the first `skip` of them still pass, then the
  // next `times` fail (every one when `times` is negative). Rules add up;
  // the first rule that matches a call decides.
  void FailOn(FileOp op, std::string name_part = "", int skip = 0, int times = 1) EXCLUDES(mu_);
  // As FailOn(kWrite, ...), but a failing write first stores the first half
  // of its bytes, as a write cut short by a full disk does.
  void TearWrites(std::string name_part = "", int skip = 0, int times = 1) EXCLUDES(mu_);
  // Removes every rule of FailOn and TearWrites.
  void ClearFaults() EXCLUDES(mu_);
  // When set, every call that would change the disk or make something
  // durable (writes, syncs, msyncs, truncation, writable opens, renames,
  // removals, directory syncs and creation) fails, with no effect.
  void SetFailAllWrites(bool fail) EXCLUDES(mu_);
  // Power is lost right after the `n`-th sync point (counted since the
  // last ResetCounts; 0: now): from then on every call fails as with
  // SetFailAllWrites(true). That sync point itself completes and counts
  // as synced. Negative: never.
  void CutAfterSyncPoints(int n) EXCLUDES(mu_);
  // The process dies right after the `n`-th call that changes the disk
  // (counted since the last ResetCounts; 0: now): from then on every such
  // call fails as with SetFailAllWrites(true). Without DropUnsyncedData
  // afterwards, what is on disk is what a kill -9 at that moment leaves.
  // Negative: never.
  void CutAfterMutatingCalls(int n) EXCLUDES(mu_);
  // How many calls that change the disk were made since the last
  // ResetCounts, failed ones included.
  int MutatingCalls() const EXCLUDES(mu_);
  // How many calls failed by injection so far.
  int InjectedFaults() const EXCLUDES(mu_);

  // How many calls of kind `op` on names containing `name_part` were made,
  // failed ones included.
  int Count(FileOp op, std::string_view name_part = {}) const EXCLUDES(mu_);
  // The sync points so far, in order.
  std::vector<SyncPoint> SyncPoints() const EXCLUDES(mu_);
  // Forgets the counts and the sync points.
  void ResetCounts() EXCLUDES(mu_);

  // The power loss: puts every file seen since tracking began (or since the
  // last call) back to its synced state, as described at the top, writing
  // through the base file system. Afterwards what is on disk counts as
  // synced. REQUIRES: tracking is on; no File of this file system is used
  // any more (mappings of them may break: unmap them first).
  Status DropUnsyncedData() EXCLUDES(mu_);

  // A less tidy power loss, chosen by `seed`: each name created, renamed
  // or removed since its directory's last sync is kept or lost at random;
  // each file changed since its last sync keeps none of the changes, all
  // of them, a random prefix of an unsynced tail, such a prefix followed
  // by zeros in place of the rest (a torn last write), or a random subset
  // of its unsynced writes: each write (WriteAt, Append, Truncate) kept or
  // lost on its own, the last one kept possibly torn, and each 4 KiB page
  // changed through a mapping kept or lost on its own, as the kernel
  // writes dirty pages back in no particular order. Same requirements and
  // outcome as DropUnsyncedData.
  Status DropUnsyncedDataExploring(uint64_t seed) EXCLUDES(mu_);

  // FileSystem.
  Result<Opened> OpenFile(const std::string& name, int flags, uint32_t mode = 0666) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& name) override;
  Status SyncDir(const std::string& dir) override;
  Result<std::vector<std::string>> ListDir(const std::string& dir) override;
  Status CreateDir(const std::string& dir, uint32_t mode = 0700) override;
  Result<bool> Exists(const std::string& name) override;
  Result<uint64_t> FileSize(const std::string& name) override;
  Result<std::unique_ptr<FileLock>> LockFile(const std::string& name, bool shared) override;

 private:
  friend class FaultInjectionFile;

  // What tracking knows of one file (one inode): its bytes as of its last
  // sync. Shared by the names that refer to it and its open Files.
  struct Node {
    std::string synced;
    // The writes since the last sync, in order: bytes at an offset, or a
    // new length (`truncate`). Writes through a mapping are not seen here.
    struct Write {
      uint64_t offset = 0;
      std::string data;
      bool truncate = false;
    };
    std::vector<Write> unsynced;
  };

  struct Rule {
    FileOp op;
    std::string name_part;
    int skip;
    int times;
    bool torn;  // a failing write stores half of its bytes first
  };

  struct Call {
    FileOp op;
    std::string name;
  };

  // Records the call and returns the injected error when a rule or
  // SetFailAllWrites says it fails (`mutating`: it would change the disk);
  // ok otherwise. `other` is a second name the call matches (rename). Sets
  // *torn (when given) to whether the failing rule tears the write.
  Status Check(FileOp op, const std::string& name, bool mutating,
               const std::string& other = std::string(), bool* torn = nullptr) EXCLUDES(mu_);
  // Records a sync point.
  void AddSyncPoint(FileOp op, const std::string& name) EXCLUDES(mu_);
  // The tracked node of `path` (null when tracking is off or the file does
  // not exist); reads the file the first time a path is seen.
  std::shared_ptr<Node> Touch(const std::string& path) REQUIRES(mu_);
  // The bytes a file changed since its last sync keeps in a messy power
  // loss (see DropUnsyncedDataExploring), chosen by `rng`.
  static std::string Survivor(const std::string& synced, const std::string& now,
                              const std::vector<Node::Write>& writes, std::mt19937_64* rng);
  // Remembers the current bytes of `file` as the synced state of `node`.
  void MarkSynced(const std::shared_ptr<Node>& node, File* file) EXCLUDES(mu_);
  // Adds a write (or with `truncate`, a new length `offset`) to the unsynced
  // writes of `node` (nothing when null).
  void RecordWrite(const std::shared_ptr<Node>& node, uint64_t offset, std::string_view data,
                   bool truncate = false) EXCLUDES(mu_);

  FileSystem* const base_;
  const bool track_;

  mutable Mutex mu_;
  std::vector<Rule> rules_ GUARDED_BY(mu_);
  bool fail_all_writes_ GUARDED_BY(mu_) = false;
  int cut_after_ GUARDED_BY(mu_) = -1;  // CutAfterSyncPoints' n
  int cut_calls_ GUARDED_BY(mu_) = -1;  // CutAfterMutatingCalls' n
  int mutating_calls_ GUARDED_BY(mu_) = 0;
  int injected_ GUARDED_BY(mu_) = 0;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::vector<SyncPoint> sync_points_ GUARDED_BY(mu_);
  // Tracking, by normalised path: what each name refers to now, and what it
  // refers to as far as a crash is concerned (as of its directory's last
  // sync). A path in neither map but in known_ is absent in both.
  std::map<std::string, std::shared_ptr<Node>> live_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Node>> durable_ GUARDED_BY(mu_);
  std::set<std::string> known_ GUARDED_BY(mu_);
};

}  // namespace vallow::z

#endif  // VALLOW_Z_FAULT_INJECTION_FS_TESTUTIL_H_
