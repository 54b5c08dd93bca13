// `vallow benchmark picktable`: measures the table-selection step that every
// single-key iterator performs, on mock tables built from the boundaries of
// an existing database's tables.
#include <cstdint>
#include <memory>
#include <string>

#include "vallow/flags.h"
#include "vallow/root.h"

namespace vallow::cmd {

namespace {

// Flags of `benchmark picktable`.
struct PickTableBenchOptions {
  bool readOnly;           // option ReadOnly
  int64_t sampleSize;      // keys sampled for the lookups
  std::string cpuProfile;  // CPU profile of the measured loop goes here; empty: none
};

Status pickTableBench(const PickTableBenchOptions& po) {
  (void)po;
  return NotAvailableYet("benchmark picktable");
}

}  // namespace

void AddPickTableBenchCommand(Command* benchmark) {
  auto po = std::make_shared<PickTableBenchOptions>();
  Command* cmd = benchmark->AddCommand(std::make_shared<Command>(
      "picktable", "Benchmark pick tables.", "This command simulates pickTables used in iterators.",
      [po] { return pickTableBench(*po); }));
  BoolFlag(cmd, &po->readOnly, "read-only", "", true,
           "If true, DB will be opened in read only mode.");
  IntFlag(cmd, &po->sampleSize, "sample-size", "", 1000000,
          "Sample size of keys to be used for lookup.");
  StringFlag(cmd, &po->cpuProfile, "cpuprofile", "", "", "Write CPU profile to file.");
}

}  // namespace vallow::cmd
