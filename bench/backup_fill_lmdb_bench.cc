// Fills a vallow database and an LMDB environment with the same data, for
// bench/backup_restore.sh: `n` keys "key%016d" in order, each with a 1 KiB
// value of pseudo-random bytes (so that neither compression nor LMDB's page
// layout gets an easy case).
//
//   bench_backup_fill_lmdb <vallow-dir> <lmdb-dir> <n>
//
// Both sides are written without syncs and closed (vallow flushes its
// memtables at close; LMDB's environment is synced once at the end).
#include <lmdb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "db.h"
#include "txn.h"

namespace {

void Check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "lmdb %s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

void Check(const vallow::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "vallow %s: %s\n", what, s.ToString().c_str());
    std::exit(1);
  }
}

// The value of key `i`: 1 KiB from a xorshift seeded by i.
std::string ValueOf(uint64_t i) {
  std::string v(1024, '\0');
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (size_t j = 0; j < v.size(); j += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t b = 0; b < 8; b++) v[j + b] = static_cast<char>(x >> (8 * b));
  }
  return v;
}

std::string KeyOf(uint64_t i) {
  char k[32];
  std::snprintf(k, sizeof(k), "key%016llu", static_cast<unsigned long long>(i));
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <vallow-dir> <lmdb-dir> <n>\n", argv[0]);
    return 2;
  }
  const uint64_t n = std::strtoull(argv[3], nullptr, 10);
  constexpr uint64_t kPerTxn = 1000;

  auto opened = vallow::DB::Open(vallow::DefaultOptions(argv[1]).WithLogger(nullptr));
  Check(opened.status(), "open");
  std::unique_ptr<vallow::DB> db = std::move(*opened);
  for (uint64_t i = 0; i < n;) {
    std::unique_ptr<vallow::Txn> txn = db->NewTransaction(true);
    for (uint64_t end = std::min(n, i + kPerTxn); i < end; i++) {
      Check(txn->Set(KeyOf(i), ValueOf(i)), "set");
    }
    Check(txn->Commit(), "commit");
  }
  Check(db->Close(), "close");

  MDB_env* env;
  Check(mdb_env_create(&env), "env_create");
  Check(mdb_env_set_mapsize(env, static_cast<size_t>(n) * 4096 + (size_t{1} << 30)), "mapsize");
  Check(mdb_env_open(env, argv[2], MDB_NOSYNC, 0644), "env_open");
  MDB_dbi dbi;
  for (uint64_t i = 0; i < n || i == 0;) {
    MDB_txn* txn;
    Check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
    if (i == 0) Check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi_open");
    for (uint64_t end = std::min(n, i + kPerTxn * 10); i < end; i++) {
      std::string k = KeyOf(i), v = ValueOf(i);
      MDB_val mk{k.size(), k.data()}, mv{v.size(), v.data()};
      Check(mdb_put(txn, dbi, &mk, &mv, MDB_APPEND), "put");
    }
    Check(mdb_txn_commit(txn), "commit");
    if (n == 0) break;
  }
  Check(mdb_env_sync(env, 1), "sync");
  mdb_env_close(env);
  return 0;
}
