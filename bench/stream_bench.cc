// A full stream of a database: entries and bytes per second delivered to a
// sink that only parses the batches, with 1, 4 and 8 producers, beside a
// single iterator that reads the same versions and copies the same values
// (what the stream's producers do, without framing and batching). The
// database (VALLOW_STREAM_BENCH_KEYS keys, 200,000 by default, 256-byte
// values, flushed to tables) is built once per run in a temporary
// directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db.h"
#include "iterator.h"
#include "stream.h"
#include "txn.h"
#include "z/buffer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kValueSize = 256;

struct Fixture {
  std::string dir;
  std::unique_ptr<vallow::DB> db;
  int64_t keys = 0;

  Fixture() {
    const char* env = std::getenv("VALLOW_STREAM_BENCH_KEYS");
    keys = env != nullptr ? std::atoll(env) : 200000;
    dir = (fs::temp_directory_path() / ("vallow-stream-bench-" + std::to_string(::getpid())))
              .string();
    fs::remove_all(dir);
    Open();
    const std::string value(kValueSize, 'v');
    for (int64_t i = 0; i < keys;) {
      auto txn = db->NewTransaction(true);
      for (int j = 0; j < 1000 && i < keys; ++j, ++i) {
        char k[32];
        std::snprintf(k, sizeof(k), "key%012lld", static_cast<long long>(i));
        if (!txn->Set(k, value).ok()) std::abort();
      }
      if (!txn->Commit().ok()) std::abort();
    }
    // Closing flushes the memtables: the stream reads tables.
    if (!db->Close().ok()) std::abort();
    Open();
  }
  ~Fixture() {
    db.reset();
    fs::remove_all(dir);
  }
  void Open() {
    auto r = vallow::DB::Open(vallow::DefaultOptions(dir)
                                  .WithLoggingLevel(vallow::LoggingLevel::ERROR)
                                  .WithValueThreshold(1024));
    if (!r.ok()) std::abort();
    db = std::move(r).value();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Stream(benchmark::State& state) {
  Fixture& f = F();
  int64_t entries = 0, bytes = 0;
  for (auto _ : state) {
    auto st = f.db->NewStream();
    st->NumGo = static_cast<int>(state.range(0));
    st->Send = [&](vallow::z::Buffer* b) {
      vallowpb4::KVList list;
      vallow::Status s = vallow::BufferToKVList(*b, &list);
      entries += list.kv_size();
      bytes += static_cast<int64_t>(b->LenNoPadding());
      return s;
    };
    if (!st->Orchestrate(vallow::Context::Background()).ok()) std::abort();
  }
  state.SetItemsProcessed(entries);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Stream)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: one iterator over every version, copying each value.
void BM_IteratorCopy(benchmark::State& state) {
  Fixture& f = F();
  int64_t entries = 0, bytes = 0;
  for (auto _ : state) {
    auto txn = f.db->NewTransaction(false);
    vallow::IteratorOptions opt;
    opt.PrefetchValues = false;
    opt.AllVersions = true;
    auto it = txn->NewIterator(opt);
    std::string v;
    for (it->Rewind(); it->Valid(); it->Next()) {
      vallow::Item* item = it->Item();
      if (!item->ValueCopy(&v).ok()) std::abort();
      ++entries;
      bytes += static_cast<int64_t>(item->Key().size() + v.size());
    }
    if (!it->Close().ok()) std::abort();
  }
  state.SetItemsProcessed(entries);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_IteratorCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
