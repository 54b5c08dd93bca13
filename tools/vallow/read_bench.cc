// `vallow benchmark read`: random point lookups of sampled keys (or one full
// scan) on an existing database, reporting throughput every second.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vallow/flags.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `benchmark read`; separate from the bank test's flags of the same
// names.
struct ReadBenchOptions {
  int64_t numGoroutines;              // parallel readers; must be at least 1
  std::chrono::nanoseconds duration;  // run time of the random reads
  int64_t sampleSize;                 // keys sampled for the lookups
  bool keysOnly;                      // accepted; changes nothing
  bool readOnly;                      // option ReadOnly
  bool fullScan;                      // one full scan instead of random reads
  int64_t blockCacheSize;             // option BlockCacheSize, in MiB
  int64_t indexCacheSize;             // option IndexCacheSize, in MiB
};

Status readBench(const ReadBenchOptions& ro) {
  (void)ro;
  return NotAvailableYet("benchmark read");
}

}  // namespace

void AddReadBenchCommand(Command* benchmark) {
  auto ro = std::make_shared<ReadBenchOptions>();
  Command* cmd = benchmark->AddCommand(std::make_shared<Command>(
      "read", "Read data from Vallow randomly to benchmark read speed.",
      "\nThis command reads data from existing Vallow database randomly using multiple go "
      "routines.",
      [ro] { return readBench(*ro); }));
  IntFlag(cmd, &ro->numGoroutines, "goroutines", "g", 16,
          "Number of goroutines to run for reading.");
  // A malformed duration is reported in the command's own words.
  DurationFlag(cmd, &ro->duration, "duration", "d", std::chrono::minutes(1),
               "How long to run the benchmark.", "unable to parse duration");
  IntFlag(cmd, &ro->sampleSize, "sample-size", "", 1000000,
          "Keys sample size to be used for random lookup.");
  BoolFlag(cmd, &ro->keysOnly, "keys-only", "", false, "If false, values will also be read.");
  BoolFlag(cmd, &ro->readOnly, "read-only", "", true,
           "If true, DB will be opened in read only mode.");
  BoolFlag(cmd, &ro->fullScan, "full-scan", "", false,
           "If true, full db will be scanned using iterators.");
  IntFlag(cmd, &ro->blockCacheSize, "block-cache", "", 256, "Max size of block cache in MB");
  IntFlag(cmd, &ro->indexCacheSize, "index-cache", "", 0, "Max size of index cache in MB");
}

}  // namespace vallow::cmd
