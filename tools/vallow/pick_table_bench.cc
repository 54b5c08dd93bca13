// `vallow benchmark picktable`: measures the table-selection step that every
// single-key iterator performs, on mock tables built from the boundaries of
// an existing database's tables.
//
// The mock tables stand in for one level: sorted by smallest key and
// disjoint apart from shared boundaries, which is all the selection needs.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "iterator.h"
#include "levels.h"
#include "table/builder.h"
#include "table/table.h"
#include "vallow/flags.h"
#include "vallow/root.h"
#include "vallow/sample_keys.h"
#include "y/error.h"
#include "y/key.h"
#include "y/value.h"

namespace vallow::cmd {

namespace {

// Flags of `benchmark picktable`.
struct PickTableBenchOptions {
  bool readOnly;           // option ReadOnly
  int64_t sampleSize;      // keys sampled for the lookups
  std::string cpuProfile;  // CPU profile of the measured loop goes here; empty: none
};

using TablePtr = std::shared_ptr<table::Table>;

// One in-memory table per boundary key: table i holds boundaries i-1 and i
// (boundary 0 alone for i = 0), each at version 1 with an empty value.
Result<std::vector<TablePtr>> genTables(std::vector<std::string> boundaries) {
  std::sort(boundaries.begin(), boundaries.end());
  table::Options topt;
  topt.BlockSize = 4096;
  topt.TableSize = 2 << 20;
  topt.BlockWorkers = 0;
  std::vector<TablePtr> tables;
  for (size_t i = 0; i < boundaries.size(); i++) {
    const std::string& lo = boundaries[i == 0 ? 0 : i - 1];
    const std::string& hi = boundaries[i];
    table::Builder b(topt);
    y::ValueStruct v;
    b.Add(y::KeyWithTs(lo, 1), v, 0);
    if (hi != lo) b.Add(y::KeyWithTs(hi, 1), v, 0);
    Result<std::string> image = b.Finish();
    if (!image.ok()) return image.status();
    Result<TablePtr> t = table::OpenInMemoryTable(std::move(image).value(), i + 1, topt);
    if (!t.ok()) return t.status();
    tables.push_back(std::move(t).value());
  }
  return tables;
}

// Runs `fn(n)` with growing n until one run takes at least a second;
// returns n and the nanoseconds per iteration of that run.
template <typename Fn>
std::pair<uint64_t, uint64_t> runBenchmark(Fn fn) {
  uint64_t n = 1;
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    fn(n);
    const uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
    if (ns >= 1000000000ULL || n >= 1000000000ULL) return {n, ns / n};
    // Aim past one second from what this run took, growing at most 100 times.
    const uint64_t perOp = std::max<uint64_t>(1, ns / n);
    n = std::min<uint64_t>(n * 100, std::max<uint64_t>(n + 1, 1200000000ULL / perOp));
  }
}

Status pickTableBench(const PickTableBenchOptions& po) {
  if (!po.cpuProfile.empty()) {
    return Status::NotSupported("--cpuprofile: this build has no CPU profiler");
  }
  if (po.sampleSize < 0) return Status::InvalidArgument("--sample-size must not be negative");
  Options opt = DBOptionsFromRootFlags().WithReadOnly(po.readOnly);
  fmt::print("Opening vallow with options = {}\n", opt.ToString());
  std::fflush(stdout);
  Result<std::unique_ptr<DB>> opened = DB::OpenManaged(opt);
  if (!opened.ok()) return y::Wrap(opened.status(), "unable to open DB");
  std::unique_ptr<DB> db = std::move(opened).value();

  std::fputs("Getting the table boundaries...\n", stdout);
  std::vector<std::string> boundaries;
  for (const TableInfo& ti : db->Tables()) {
    boundaries.emplace_back(y::ParseKey(ti.Left));
    boundaries.emplace_back(y::ParseKey(ti.Right));
  }
  Result<std::vector<TablePtr>> tables = genTables(std::move(boundaries));
  if (!tables.ok()) {
    (void)db->Close();
    return tables.status();
  }
  fmt::print("Created {} mock tables.\n", tables->size());
  std::fputs("Initializing level handler...\n", stdout);
  const std::vector<TablePtr>& handler = *tables;

  Result<std::vector<std::string>> keys = getSampleKeys(db.get(), po.sampleSize);
  Status s = keys.status();
  if (s.ok()) {
    std::fputs("Running benchmark...\n", stdout);
    std::fputs("***** BenchmarkPickTables *****\n", stdout);
    std::fflush(stdout);
    size_t picked = 0;
    auto [n, nsPerOp] = runBenchmark([&](uint64_t iterations) {
      for (uint64_t i = 0; i < iterations; i++) {
        for (const std::string& key : *keys) {
          IteratorOptions io;
          io.Prefix = key;
          io.prefixIsKey = true;
          picked += io.pickTables(handler).size();
        }
      }
    });
    fmt::print("{}\t{} ns/op\n", n, nsPerOp);
    fmt::print("{}\n", std::string(31, '*'));
    (void)picked;
  }
  for (const TablePtr& t : handler) {
    if (Status d = t->DecrRef(); !d.ok() && s.ok()) s = d;
  }
  Status closeErr = db->Close();
  if (!s.ok()) return s;
  return closeErr;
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
