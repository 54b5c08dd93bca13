// `vallow benchmark write`: fills a database with random or sorted data while
// optional background tasks run value-log garbage collection, drop-all and
// drop-prefix, reporting throughput every second.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vallow/flags.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `benchmark write`. Durations are already parsed; a zero period
// turns its background task off.
struct WriteBenchOptions {
  int64_t keySz;              // key length in bytes (random mode)
  int64_t valSz;              // value length in bytes
  double numKeys;             // keys to write, in millions
  bool syncWrites;            // option SyncWrites
  bool force;                 // option CompactL0OnClose
  bool sorted;                // sorted mode through the stream writer
  bool showLogs;              // keep the database logger
  int64_t valueThreshold;     // option ValueThreshold
  int64_t numVersions;        // option NumVersionsToKeep
  int64_t blockCacheSize;     // option BlockCacheSize, in MiB
  int64_t indexCacheSize;     // option IndexCacheSize, in MiB
  uint32_t vlogMaxEntries;    // option ValueLogMaxEntries
  std::string encryptionKey;  // option EncryptionKey (the string's bytes)
  bool loadBloomsOnOpen;      // accepted; changes nothing
  bool detectConflicts;       // option DetectConflicts
  bool zstdComp;              // Zstandard compression
  bool showDir;               // directory report every second
  std::chrono::nanoseconds dropAllPeriod;
  std::chrono::nanoseconds dropPrefixPeriod;
  std::chrono::nanoseconds ttlDuration;  // time to live of every entry; 0: none
  std::chrono::nanoseconds gcPeriod;
  double gcDiscardRatio;
  bool showKeysCount;  // key statistics every second
};

Status writeBench(const WriteBenchOptions& wo) {
  (void)wo;
  return NotAvailableYet("benchmark write");
}

}  // namespace

void AddWriteBenchCommand(Command* benchmark) {
  auto wo = std::make_shared<WriteBenchOptions>();
  Command* cmd = benchmark->AddCommand(std::make_shared<Command>(
      "write", "Writes random data to Vallow to benchmark write speed.",
      "\n\t This command writes random data to Vallow to benchmark write speed. Useful for testing "
      "and\n\t performance analysis.\n\t ",
      [wo] { return writeBench(*wo); }));
  using std::chrono::nanoseconds;
  IntFlag(cmd, &wo->keySz, "key-size", "k", 32, "Size of key");
  IntFlag(cmd, &wo->valSz, "val-size", "", 128, "Size of value");
  Float64Flag(cmd, &wo->numKeys, "keys-mil", "m", 10.0, "Number of keys to add in millions");
  BoolFlag(cmd, &wo->syncWrites, "sync", "", false, "If true, sync writes to disk.");
  BoolFlag(cmd, &wo->force, "force-compact", "f", true, "Force compact level 0 on close.");
  BoolFlag(cmd, &wo->sorted, "sorted", "s", false, "Write keys in sorted order.");
  BoolFlag(cmd, &wo->showLogs, "verbose", "v", false, "Show Vallow logs.");
  IntFlag(cmd, &wo->valueThreshold, "value-th", "t", 1024, "Value threshold");
  IntFlag(cmd, &wo->numVersions, "num-version", "n", 1, "Number of versions to keep");
  IntFlag(cmd, &wo->blockCacheSize, "block-cache-mb", "", 256, "Size of block cache in MB");
  IntFlag(cmd, &wo->indexCacheSize, "index-cache-mb", "", 0, "Size of index cache in MB.");
  Uint32Flag(cmd, &wo->vlogMaxEntries, "vlog-maxe", "", 1000000, "Value log Max Entries");
  StringFlag(cmd, &wo->encryptionKey, "encryption-key", "e", "",
             "If it is true, vallow will encrypt all the data stored on the disk.");
  BoolFlag(cmd, &wo->loadBloomsOnOpen, "load-blooms", "", true, "Load Bloom filter on DB open.");
  BoolFlag(cmd, &wo->detectConflicts, "conficts", "", false,
           "If true, it vallow will detect the conflicts");
  BoolFlag(cmd, &wo->zstdComp, "zstd", "", false,
           "If true, vallow will use ZSTD mode. Otherwise, use default.");
  BoolFlag(cmd, &wo->showDir, "show-dir", "", false,
           "If true, the report will include the directory contents");
  DurationFlag(cmd, &wo->dropAllPeriod, "dropall", "", nanoseconds(0),
               "If set, run dropAll periodically over given duration.");
  DurationFlag(cmd, &wo->dropPrefixPeriod, "drop-prefix", "", nanoseconds(0),
               "If set, drop random prefixes periodically over given duration.");
  DurationFlag(cmd, &wo->ttlDuration, "entry-ttl", "", nanoseconds(0),
               "TTL duration in seconds for the entries, 0 means without TTL");
  DurationFlag(cmd, &wo->gcPeriod, "gc-every", "g", nanoseconds(0), "GC Period.");
  Float64Flag(cmd, &wo->gcDiscardRatio, "gc-ratio", "r", 0.5, "GC discard ratio.");
  BoolFlag(cmd, &wo->showKeysCount, "show-keys", "", false,
           "If true, the report will include the keys statistics");
}

}  // namespace vallow::cmd
