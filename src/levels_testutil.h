// Helpers for the level and compaction tests: tables built from a few
// (user key, version, value) entries, in memory or as files.
#ifndef VALLOW_LEVELS_TESTUTIL_H_
#define VALLOW_LEVELS_TESTUTIL_H_

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "table/builder.h"
#include "table/table.h"
#include "base/temp_dir_testutil.h"
#include "y/key.h"
#include "y/value.h"

namespace vallow::testing {

// The tests' temporary directory (one per test, removed with its files).
using TempDir = ::vallow::TempDir;

struct KV {
  std::string key;  // user key
  uint64_t version = 1;
  std::string value;
  uint8_t meta = 0;
};

inline table::Options SmallTableOptions() {
  table::Options o;
  o.BlockSize = 256;
  o.TableSize = 1 << 20;
  o.BloomFalsePositive = 0.01;
  return o;
}

// Entries sorted into internal-key order, added to a new builder.
inline std::unique_ptr<table::Builder> BuilderOf(std::vector<KV> kvs, const table::Options& opts) {
  std::sort(kvs.begin(), kvs.end(), [](const KV& a, const KV& b) {
    return y::CompareKeys(y::KeyWithTs(a.key, a.version), y::KeyWithTs(b.key, b.version)) < 0;
  });
  auto b = std::make_unique<table::Builder>(opts);
  for (const KV& kv : kvs) {
    y::ValueStruct v;
    v.Value = kv.value;
    v.Meta = kv.meta;
    b->Add(y::KeyWithTs(kv.key, kv.version), v, 0);
  }
  return b;
}

inline std::shared_ptr<table::Table> MemTable(uint64_t id, std::vector<KV> kvs,
                                              const table::Options& opts = SmallTableOptions()) {
  auto b = BuilderOf(std::move(kvs), opts);
  auto img = b->Finish();
  if (!img.ok()) return nullptr;
  auto t = table::OpenInMemoryTable(std::move(*img), id, opts);
  return t.ok() ? *t : nullptr;
}

inline std::shared_ptr<table::Table> FileTable(const std::string& dir, uint64_t id,
                                               std::vector<KV> kvs,
                                               const table::Options& opts = SmallTableOptions()) {
  auto b = BuilderOf(std::move(kvs), opts);
  auto t = table::CreateTable(table::NewFilename(id, dir), b.get());
  return t.ok() ? *t : nullptr;
}

// Keys "k0000" .. for i in [from, to), each at `version` with value "v<i>@<version>".
inline std::vector<KV> Range(int from, int to, uint64_t version, size_t pad = 0) {
  std::vector<KV> out;
  for (int i = from; i < to; ++i) {
    out.push_back({fmt::format("k{:04d}", i), version,
                   fmt::format("v{}@{}", i, version) + std::string(pad, 'p')});
  }
  return out;
}

}  // namespace vallow::testing

#endif  // VALLOW_LEVELS_TESTUTIL_H_
