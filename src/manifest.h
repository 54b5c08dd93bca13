// The manifest: the durable record of which table files exist, at which level
// each lives, and the data key id and compression of each.
//
// It is an append-only log of change sets in the file "MANIFEST" of the
// database directory (all integers big-endian):
//
//   header:  "Vlow" [4] | external magic [2] | format version 8 [2]
//   records: length L [4] | CRC-32C of the L bytes [4] | ManifestChangeSet [L]
//
// At open the log is replayed into a Manifest; a record cut short at the end
// of the file (a torn tail) is cut off, while any complete record that fails
// its checksum or its checks stops the open. Every later change of the table
// set is one change set appended and synced before the caller applies it in
// memory. When deletions dominate, the whole log is rewritten as one snapshot
// record through "MANIFEST-REWRITE" and an atomic rename, followed by a sync
// of the directory; a crash at any point leaves either the old or the new
// "MANIFEST", both complete.
//
// Ownership: the database owns its ManifestFile. A Manifest is a plain value.
//
// Thread safety: ManifestFile::addChanges() may be called from any number of
// threads at once (the flusher, compactors, drops, the stream writer): each
// change set is checked, written (or rewritten) and synced as one unit under
// the append lock, so records never interleave. close() must not race with
// other calls. A Manifest needs external locking for writes.
#ifndef VALLOW_MANIFEST_H_
#define VALLOW_MANIFEST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "options/options.h"
#include "pb/vallowpb4.pb.h"
#include "z/file_system.h"

namespace vallow {

struct Options;

inline constexpr std::string_view ManifestFilename = "MANIFEST";
inline constexpr std::string_view ManifestRewriteFilename = "MANIFEST-REWRITE";

// The first four bytes of every manifest file.
inline constexpr std::string_view magicText = "Vlow";
// The format version in the header. A file of another version is refused.
inline constexpr uint16_t vallowMagicVersion = 8;
// A rewrite happens only past this many deletions since the last one...
inline constexpr int64_t manifestDeletionsRewriteThreshold = 10000;
// ...and only while deletions outnumber live tables this many times.
inline constexpr int64_t manifestDeletionsRatio = 10;
// Table ids must stay below this: the block-cache key holds a table id in
// 32 bits, and 2^32 - 1 is reserved.
inline constexpr uint64_t kMaxTableID = 0xFFFFFFFFull;
// The highest level a manifest can record (a table's level is 8 bits wide).
inline constexpr uint32_t kMaxManifestLevel = 255;

// "manifest has bad magic": the header is short or does not start "Vlow".
extern const Status errBadMagic;
// "manifest has checksum mismatch": a complete record fails its CRC.
extern const Status errBadChecksum;

// The table ids at one level, in ascending order.
struct LevelManifest {
  std::set<uint64_t> Tables;
};

// What the manifest records of one table.
struct TableManifest {
  uint8_t Level = 0;
  uint64_t KeyID = 0;  // data key id; 0 = not encrypted
  options::CompressionType Compression = options::CompressionNone;
};

// The table set as the manifest describes it.
struct Manifest {
  // Per level, the ids at that level; grows on demand to the highest level
  // named by a CREATE.
  std::vector<LevelManifest> Levels;
  // Every live table.
  std::map<uint64_t, TableManifest> Tables;
  // Creations applied since the last rewrite (after one: the live tables).
  int64_t Creations = 0;
  // Deletions applied since the last rewrite.
  int64_t Deletions = 0;

  // One CREATE per live table (id, level, key id, AES, compression), in
  // ascending id order.
  std::vector<vallowpb4::ManifestChange> asChanges() const;
  // The same tables with Creations = number of tables and Deletions = 0.
  Manifest clone() const;
  // "{Levels:[[1 2] [3]] Tables:3 Creations:3 Deletions:0}".
  std::string ToString() const;
};

// An empty manifest.
Manifest createManifest();

// A CREATE of table `id` at `level` with data key `keyID` (0: none) and
// `compression`, encryption algorithm AES.
vallowpb4::ManifestChange newCreateChange(uint64_t id, int level, uint64_t keyID,
                                          options::CompressionType compression);
// A DELETE of table `id`.
vallowpb4::ManifestChange newDeleteChange(uint64_t id);

// Applies one change to `*m`:
//   CREATE of an id already live: "MANIFEST invalid, table %d exists";
//   CREATE of an id >= kMaxTableID: "MANIFEST invalid, table id %d does not fit in 32 bits";
//   CREATE at a level above kMaxManifestLevel:
//     "MANIFEST invalid, table %d at level %d: levels go up to 255";
//   DELETE of an id not live: "MANIFEST removes non-existing table %d";
//   any other op: "MANIFEST file has invalid manifestChange op".
// All are Corruption. On error `*m` is unchanged by this change.
Status applyManifestChange(Manifest* m, const vallowpb4::ManifestChange& change);
// Applies the changes of `cs` in order; the first error is returned and the
// changes before it stay applied.
Status applyChangeSet(Manifest* m, const vallowpb4::ManifestChangeSet& cs);

// The outcome of a replay: the manifest and the end of the last complete
// record (the file's size when nothing is torn).
struct ReplayResult {
  Manifest manifest;
  int64_t truncOffset = 0;
};

// Replays manifest bytes `contents` (a whole file) written with external
// magic `extMagic`. Errors: errBadMagic; "manifest has unsupported version:
// %d (we support %d).\n..." (NotSupported); the external-magic mismatch
// (InvalidArgument); "Buffer length: %d greater than file size: %d. Manifest
// file might be corrupted"; errBadChecksum; a change set that does not parse
// or does not apply (Corruption).
Result<ReplayResult> ReplayManifest(std::string_view contents, uint16_t extMagic);
// Reads the open file `fp` from its start and replays it; every error names
// the file.
Result<ReplayResult> ReplayManifestFile(z::File* fp, uint16_t extMagic);

class ManifestFile;

// An open manifest file with the state replayed from it.
struct OpenedManifest {
  std::unique_ptr<ManifestFile> file;
  Manifest manifest;  // for the opening task (the levels controller)
};

// Opens or creates the manifest of database options `opt`: Dir, ReadOnly,
// ExternalMagicVersion, FS and InMemory (an in-memory database gets a file
// that writes nothing and an empty manifest).
Result<OpenedManifest> openOrCreateManifestFile(const Options& opt);

// Opens dir/"MANIFEST", replays it and, unless `readOnly`, cuts a torn tail
// off. Creates the file (header and one empty record) when it does not
// exist; with `readOnly` a missing file fails with "no manifest found,
// required for read-only db" (NotFound). A missing file in a directory that
// holds table files ("%06d.sst") is refused (FailedPrecondition): the
// manifest was lost, and an empty one would drop those tables. `deletionsThreshold` is the
// deletion count past which addChanges() rewrites, `deletionsRatio` how many
// times the deletions must outnumber the live tables too. Files go through `fs`
// (null: the process's file system), which must outlive the ManifestFile.
Result<OpenedManifest> helpOpenOrCreateManifestFile(
    const std::string& dir, bool readOnly, uint16_t extMagic, int64_t deletionsThreshold,
    z::FileSystem* fs = nullptr, int64_t deletionsRatio = manifestDeletionsRatio);

// The outcome of helpRewrite: dir/"MANIFEST", open read-write. (The File
// was opened as "MANIFEST-REWRITE" and keeps that name.)
struct RewriteResult {
  std::unique_ptr<z::File> file;
  int64_t size = 0;          // bytes written: where the next record goes
  int64_t netCreations = 0;  // live tables written
};

// Writes `m` as a new manifest (header and one record with asChanges()) to
// dir/"MANIFEST-REWRITE", syncs it, renames it over dir/"MANIFEST" and syncs
// the directory. A failure before the rename leaves dir/"MANIFEST" as it was.
Result<RewriteResult> helpRewrite(const std::string& dir, const Manifest& m, uint16_t extMagic,
                                  z::FileSystem* fs = nullptr);

// The open "MANIFEST" of a database, and the state that has been written to
// it. See the top of this file for thread safety.
class ManifestFile {
 public:
  // A manifest file that writes nothing (an in-memory database).
  static std::unique_ptr<ManifestFile> InMemory();

  ~ManifestFile();
  ManifestFile(const ManifestFile&) = delete;
  ManifestFile& operator=(const ManifestFile&) = delete;

  // Makes `changes` durable as one change set: checks them against the
  // recorded state, appends the record (or rewrites the file when deletions
  // dominate) and syncs. Only when it returns ok may the caller apply the
  // changes in memory. An error leaves the recorded state as it was, and
  // the file too, except after a failed sync, a failed cut of a torn
  // append, or a failure after the rename of a rewrite: then the file's
  // contents are uncertain and every later call fails too
  // (FailedPrecondition, naming the first error), so that no later change
  // is built on a record that may or may not be on disk.
  // An in-memory file checks nothing and returns ok.
  Status addChanges(const std::vector<vallowpb4::ManifestChange>& changes) EXCLUDES(appendLock_);

  // Closes the file (nothing for an in-memory one). Later addChanges() calls
  // fail.
  Status close() EXCLUDES(appendLock_);

  // A copy of the state written so far.
  Manifest manifest() const EXCLUDES(appendLock_);
  // The directory holding the file ("" in memory).
  const std::string& directory() const { return directory_; }
  bool inMemory() const { return inMemory_; }

 private:
  friend Result<OpenedManifest> helpOpenOrCreateManifestFile(const std::string&, bool, uint16_t,
                                                             int64_t, z::FileSystem*, int64_t);

  ManifestFile(z::FileSystem* fs, std::unique_ptr<z::File> fp, std::string directory,
               uint16_t externalMagic, int64_t deletionsRewriteThreshold,
               int64_t deletionsRewriteRatio, Manifest manifest, int64_t size);

  // Replaces the file by a snapshot of the recorded state; on success the
  // counts restart (Creations = live tables, Deletions = 0).
  Status rewrite() REQUIRES(appendLock_);
  // Takes the first `applied` of `changes` back out of the recorded state;
  // before[i] is the record of changes[i]'s table before it was applied,
  // `levels` the length of Levels before the first one.
  void undoChanges(const std::vector<vallowpb4::ManifestChange>& changes,
                   const std::vector<TableManifest>& before, size_t applied, size_t levels)
      REQUIRES(appendLock_);
  // Writes one record at the end of the file and syncs it; a failed write is
  // cut off again so that later records stay aligned.
  Status appendRecord(std::string_view payload) REQUIRES(appendLock_);

  z::FileSystem* const fs_;  // not owned
  const std::string directory_;
  const std::string path_;  // directory_/"MANIFEST", for messages
  const uint16_t externalMagic_ = 0;
  const int64_t deletionsRewriteThreshold_ = manifestDeletionsRewriteThreshold;
  const int64_t deletionsRewriteRatio_ = manifestDeletionsRatio;
  bool inMemory_ = false;  // set once, before the file is shared

  mutable Mutex appendLock_;
  // "MANIFEST", read-write; null when read-only, in memory or closed.
  std::unique_ptr<z::File> fp_ GUARDED_BY(appendLock_);
  int64_t size_ GUARDED_BY(appendLock_) = 0;  // bytes of fp_ that hold whole records
  Manifest manifest_ GUARDED_BY(appendLock_);
  Status broken_ GUARDED_BY(appendLock_);  // the failure that made the file unusable
};

}  // namespace vallow

#endif  // VALLOW_MANIFEST_H_
