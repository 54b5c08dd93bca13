// Options: the one configuration record of a database.
//
// A caller takes DefaultOptions(path), changes fields through the With...
// setters (each returns a changed copy and leaves the original alone) and
// hands the record to Open, which validates it and derives the batch limits
// with checkAndSetOptions before touching the disk. The database keeps its
// own copy.
//
// Ownership: the record owns its strings (including the master key); the
// Logger is shared by every copy of the record and by the database.
//
// Thread safety: a record is a plain value. Concurrent reads of one record
// are safe; writes need external locking. The logging helpers are safe from
// any thread (loggers are thread-safe).
#ifndef VALLOW_OPTIONS_H_
#define VALLOW_OPTIONS_H_

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/status.h"
#include "logger.h"
#include "options/options.h"
#include "z/file_system.h"

namespace vallow {

// Names a cache when its cost limit is changed.
enum CacheType : int {
  BlockCache = 0,
  IndexCache = 1,
};

struct Options {
  // Fields in declaration order; DefaultOptions gives the values noted.
  std::string Dir;                           // path: LSM files, manifest, logs, key registry, lock
  std::string ValueDir;                      // path: value-log files (may equal Dir)
  bool SyncWrites = false;                   // sync logs after every write batch
  int NumVersionsToKeep = 1;                 // versions of a key that compaction keeps
  bool ReadOnly = false;                     // open without writing anything
  std::shared_ptr<::vallow::Logger> Logger;  // default logger at INFO; null is silent
  options::CompressionType Compression = options::CompressionSnappy;
  bool InMemory = false;                     // no files, directories or locks
  bool MetricsEnabled = true;                // update the process metrics
  int NumGoroutines = 8;                     // parallel stream tasks the database starts itself
  int64_t MemTableSize = 64 << 20;           // bytes; arena or log this full means full
  int64_t BaseTableSize = 2 << 20;           // target table size at the base level
  int64_t BaseLevelSize = 10 << 20;          // target size of the base level
  int LevelSizeMultiplier = 10;              // target-size ratio of adjacent levels
  int TableSizeMultiplier = 2;               // table-size ratio of adjacent levels
  int MaxLevels = 7;                         // LSM levels
  double VLogPercentile = 0.0;               // dynamic value threshold; 0 is off
  int64_t ValueThreshold = 1 << 20;          // values this size or larger go to the value log
  int NumMemtables = 5;                      // flush queue and immutable list capacity
  int BlockSize = 4096;                      // target table block size
  double BloomFalsePositive = 0.01;          // table bloom filter false-positive rate
  int64_t BlockCacheSize = 256 << 20;        // block cache cost limit; 0 is no cache
  int64_t IndexCacheSize = 0;                // index cache cost limit; 0 is no cache
  int NumLevelZeroTables = 5;                // level-0 tables that call for compaction
  int NumLevelZeroTablesStall = 15;          // level-0 tables at which flushing waits
  int64_t ValueLogFileSize = (1 << 30) - 1;  // size at which a value-log file is full
  uint32_t ValueLogMaxEntries = 1000000;     // entries at which a value-log file is full
  int NumCompactors = 4;                     // compaction tasks; 1 is refused
  bool CompactL0OnClose = false;             // compact level 0 on close, even below its trigger
  bool LmaxCompaction = false;               // compactor 2 also compacts the last level
  int ZSTDCompressionLevel = 1;              // Zstandard level
  bool VerifyValueChecksum = false;          // check the CRC of every value-log read
  std::string EncryptionKey;                 // master key; empty is no encryption. Never printed.
  std::chrono::nanoseconds EncryptionKeyRotationDuration{std::chrono::hours(24 * 10)};
  bool BypassLockGuard = false;  // do not take the directory locks
  options::ChecksumVerificationMode ChecksumVerificationMode = options::VerifyNone;
  bool DetectConflicts = true;        // record read sets, detect write conflicts
  int NamespaceOffset = -1;           // offset of the 8-byte namespace in keys; <0 is off
  uint16_t ExternalMagicVersion = 0;  // caller's version stored beside the manifest's
  // Every file operation of the database goes through it; null is the
  // process's POSIX file system. Not owned: it must outlive the database.
  // Not a setting of the files, so ToString leaves it out.
  z::FileSystem* FS = nullptr;

  // Internal: set by the engine only. managedTxns is turned on by
  // OpenManaged and by the stream-to-database target; the other three are
  // derived by checkAndSetOptions (0 until then).
  bool managedTxns = false;
  int64_t maxBatchCount = 0;     // most entries in one batch or transaction
  int64_t maxBatchSize = 0;      // most bytes in one batch or transaction
  double maxValueThreshold = 0;  // upper bound of the value threshold
  // Internal, for tests that need a manifest rewrite within a short
  // workload: the manifest is rewritten once the deletions since the last
  // rewrite exceed manifestRewriteDeletions and exceed the live tables
  // manifestRewriteRatio times over.
  int64_t manifestRewriteDeletions = 10000;
  int64_t manifestRewriteRatio = 10;

  // Setters: each returns a copy with one field changed.
  Options WithDir(std::string val) const;
  Options WithValueDir(std::string val) const;
  Options WithSyncWrites(bool val) const;
  Options WithNumVersionsToKeep(int val) const;
  Options WithNumGoroutines(int val) const;
  Options WithReadOnly(bool val) const;
  Options WithMetricsEnabled(bool val) const;
  Options WithLogger(std::shared_ptr<::vallow::Logger> val) const;
  // Replaces Logger by a new default logger at `level`.
  Options WithLoggingLevel(LoggingLevel level) const;
  Options WithBaseTableSize(int64_t val) const;
  Options WithLevelSizeMultiplier(int val) const;
  Options WithMaxLevels(int val) const;
  Options WithValueThreshold(int64_t val) const;
  Options WithVLogPercentile(double val) const;
  Options WithNumMemtables(int val) const;
  Options WithMemTableSize(int64_t val) const;
  Options WithBloomFalsePositive(double val) const;
  Options WithBlockSize(int val) const;
  Options WithNumLevelZeroTables(int val) const;
  Options WithNumLevelZeroTablesStall(int val) const;
  Options WithBaseLevelSize(int64_t val) const;
  Options WithValueLogFileSize(int64_t val) const;
  Options WithValueLogMaxEntries(uint32_t val) const;
  Options WithNumCompactors(int val) const;
  Options WithCompactL0OnClose(bool val) const;
  Options WithEncryptionKey(std::string val) const;
  Options WithEncryptionKeyRotationDuration(std::chrono::nanoseconds val) const;
  Options WithCompression(options::CompressionType val) const;
  Options WithVerifyValueChecksum(bool val) const;
  Options WithChecksumVerificationMode(options::ChecksumVerificationMode val) const;
  Options WithBlockCacheSize(int64_t val) const;
  Options WithInMemory(bool val) const;
  Options WithZSTDCompressionLevel(int val) const;
  Options WithBypassLockGuard(bool val) const;
  Options WithIndexCacheSize(int64_t val) const;
  Options WithDetectConflicts(bool val) const;
  Options WithNamespaceOffset(int val) const;
  Options WithExternalMagic(uint16_t val) const;
  Options WithFS(z::FileSystem* val) const;

  // Logging through Logger; nothing when there is none.
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Logger) Logger->Errorf(format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warningf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Logger) Logger->Warningf(format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    if (Logger) Logger->Infof(format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Logger) Logger->Debugf(format, std::forward<Args>(args)...);
  }

  // Every field as "Name:value", blank-separated, in declaration order,
  // inside braces. EncryptionKey shows only whether a key is set
  // ("[]" or "<redacted>"), never its bytes.
  std::string ToString() const;

  // A copy of this record with the settings of super-flag string `text`
  // applied ("numversionstokeep=3; compression=zstd:2"). Valid keys are the
  // lower-case names of the fields that generateSuperFlag writes; keys the
  // text lacks keep this record's values. "compression" takes a
  // parseCompression text or the number of a compression type. An unknown
  // key, a value of the wrong type or out of range, or a malformed string is
  // InvalidArgument, with a message naming the key (or the item); this
  // record is never changed.
  Result<Options> FromSuperFlag(std::string_view text) const;
};

// Every field of `opt` that has a plain type (bool, integer, duration as
// nanoseconds, float, string, and the two enumerations as numbers), in
// declaration order, as "name=value; " with the field's name in lower case:
// "dir=/d; valuedir=/d; syncwrites=false; numversionstokeep=1; ...". The
// Logger, EncryptionKey, ExternalMagicVersion and the internal fields are
// not written.
std::string generateSuperFlag(const Options& opt);

// A compression setting of an option string: the type and its level.
struct CompressionSetting {
  options::CompressionType Type = options::CompressionNone;
  int Level = 0;
};

// "none", "snappy" (level 0), "zstd" (level 3) or "zstd:<level>" with a
// decimal level above zero. Names are case-sensitive. Errors
// (InvalidArgument): "ERROR: Invalid vallow.compression argument" (more than
// one ":"), "ERROR: compression level(%v) must be greater than zero",
// "ERROR: compression level(%s) is not a number",
// "ERROR: compression type (%s) invalid".
Result<CompressionSetting> parseCompression(std::string_view text);

// The defaults, with Dir and ValueDir both `path` and a new default logger
// at INFO.
Options DefaultOptions(std::string path);

// Validates `*opt` and derives maxBatchSize, maxBatchCount and
// maxValueThreshold (always, even when a later check fails). Forces
// CompactL0OnClose off for a read-only record. Touches no file.
// REQUIRES: opt != nullptr.
Status checkAndSetOptions(Options* opt);

}  // namespace vallow

#endif  // VALLOW_OPTIONS_H_
