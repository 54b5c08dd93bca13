// The C interface: what a C caller can get wrong is an error code, and the
// handles may be freed in any order.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "vallow/c.h"

namespace vallow {
namespace {

// The code of a call, with its message freed.
vallow_code Code(const std::function<vallow_code(char**)>& call, std::string* msg = nullptr) {
  // Starts as null because a successful call leaves it untouched; otherwise the free below would
  // get a wild pointer. Freeing null is harmless, so success and failure share one path.
  char* err = nullptr;
  vallow_code c = call(&err);
  if (msg) *msg = err ? err : "";
  vallow_free(err);
  return c;
}

class CApiTest : public ::testing::Test {
 protected:
  // Uses the same directory on each call within a test, so a second Open() finds the data of the
  // first. It checks with EXPECT because ASSERT cannot be used in a function that returns a value;
  // callers test the result for null instead.
  vallow_db* Open() {
    vallow_options* o = vallow_options_create();
    vallow_options_set_dir(o, tmp_.Path("db").c_str());
    vallow_options_set_quiet(o, 1);
    vallow_db* db = nullptr;
    EXPECT_EQ(Code([&](char** e) { return vallow_open(o, &db, e); }), VALLOW_OK);
    vallow_options_destroy(o);
    return db;
  }
  // googletest builds a new fixture for each test, so the tests do not see each other's databases.
  TempDir tmp_;
};

TEST_F(CApiTest, MisuseIsAnErrorCode) {
  vallow_db* db = Open();
  ASSERT_NE(db, nullptr);
  vallow_txn* txn = nullptr;
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_begin(db, 1, &txn, e); }), VALLOW_OK);
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_set(txn, "k", 1, "v", 1, e); }), VALLOW_OK);
  vallow_iter* it = nullptr;
  // The null prefix with length 0 stands for an empty prefix. This iterator stays open on purpose:
  // the last two cases of the table need it.
  ASSERT_EQ(Code([&](char** e) { return vallow_iter_create(txn, nullptr, 0, 0, 0, &it, e); }),
            VALLOW_OK);

  char* v = nullptr;
  size_t n = 0;
  struct Case {
    const char* name;
    std::function<vallow_code(char**)> call;
    vallow_code want;
  };
  // The cases run in order against the same handles, and each must fail without side effects.
  // Passing &db and &txn to the failing calls is fine because vallow_open and vallow_txn_begin
  // return before they write their output.
  std::vector<Case> cases = {
      {"open without options", [&](char** e) { return vallow_open(nullptr, &db, e); },
       VALLOW_INVALID_ARGUMENT},
      {"begin on NULL", [&](char** e) { return vallow_txn_begin(nullptr, 1, &txn, e); },
       VALLOW_INVALID_ARGUMENT},
      {"get on NULL", [&](char** e) { return vallow_txn_get(nullptr, "k", 1, &v, &n, e); },
       VALLOW_INVALID_ARGUMENT},
      {"set on NULL", [&](char** e) { return vallow_txn_set(nullptr, "k", 1, "v", 1, e); },
       VALLOW_INVALID_ARGUMENT},
      {"commit on NULL", [&](char** e) { return vallow_txn_commit(nullptr, e); },
       VALLOW_INVALID_ARGUMENT},
      {"iterator status on NULL", [&](char** e) { return vallow_iter_status(nullptr, e); },
       VALLOW_INVALID_ARGUMENT},
      {"close NULL", [&](char** e) { return vallow_close(nullptr, e); }, VALLOW_INVALID_ARGUMENT},
      {"empty key", [&](char** e) { return vallow_txn_set(txn, "", 0, "v", 1, e); },
       VALLOW_INVALID_ARGUMENT},
      {"commit with an open iterator", [&](char** e) { return vallow_txn_commit(txn, e); },
       VALLOW_FAILED_PRECONDITION},
      {"discard with an open iterator", [&](char** e) { return vallow_txn_discard(txn, e); },
       VALLOW_FAILED_PRECONDITION},
  };
  for (const Case& c : cases) {
    std::string msg;
    EXPECT_EQ(Code(c.call, &msg), c.want) << c.name;
    // A refusal has to explain itself as well as return a code.
    EXPECT_FALSE(msg.empty()) << c.name;
  }
  // The iterator sees the transaction's own write.
  ASSERT_EQ(vallow_iter_valid(it), 1);
  size_t klen = 0;
  const char* key = vallow_iter_key(it, &klen);
  // Copied by length while the iterator still stands on the key, as the pointer is only borrowed.
  EXPECT_EQ(std::string(key, klen), "k");
  vallow_iter_free(it);

  // Once the iterator is gone the commit goes through; the transaction is
  // then ended.
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_commit(txn, e); }), VALLOW_OK);
  std::string msg;
  EXPECT_EQ(Code([&](char** e) { return vallow_txn_set(txn, "k", 1, "v", 1, e); }, &msg),
            VALLOW_FAILED_PRECONDITION);
  // The message is the one for discarded transactions although this one was committed: checkTxn
  // keeps a single `ended` flag for both.
  EXPECT_EQ(msg, "This transaction has been discarded. Create a new one");
  EXPECT_EQ(Code([&](char** e) { return vallow_txn_commit(txn, e); }), VALLOW_FAILED_PRECONDITION);
  vallow_txn_free(txn);

  // A closed database refuses everything, a second close included.
  vallow_txn* old = nullptr;
  // Begun before the close, so that the get below passes the null and `ended` checks and is
  // refused for the closed database alone.
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_begin(db, 0, &old, e); }), VALLOW_OK);
  ASSERT_EQ(Code([&](char** e) { return vallow_close(db, e); }), VALLOW_OK);
  EXPECT_EQ(Code([&](char** e) { return vallow_close(db, e); }, &msg), VALLOW_FAILED_PRECONDITION);
  EXPECT_EQ(msg, "DB Closed");
  EXPECT_EQ(Code([&](char** e) { return vallow_txn_begin(db, 1, &txn, e); }),
            VALLOW_FAILED_PRECONDITION);
  EXPECT_EQ(Code([&](char** e) { return vallow_txn_get(old, "k", 1, &v, &n, e); }),
            VALLOW_FAILED_PRECONDITION);
  EXPECT_EQ(Code([&](char** e) { return vallow_sync(db, e); }), VALLOW_FAILED_PRECONDITION);
  // This call has no error code, so 0 is its refusal.
  EXPECT_EQ(vallow_max_version(db), 0u);
  vallow_txn_free(old);
  vallow_db_free(db);
}

TEST_F(CApiTest, HandlesFreedInAnyOrder) {
  vallow_db* db = Open();
  ASSERT_NE(db, nullptr);
  vallow_txn* txn = nullptr;
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_begin(db, 1, &txn, e); }), VALLOW_OK);
  // The user meta byte 7 is written here and read back through an iterator below.
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_set_entry(txn, "a", 1, "1", 1, 7, 0, e); }),
            VALLOW_OK);
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_commit(txn, e); }), VALLOW_OK);
  vallow_txn_free(txn);

  vallow_txn* reader = nullptr;
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_begin(db, 0, &reader, e); }), VALLOW_OK);
  vallow_iter* it = nullptr;
  ASSERT_EQ(Code([&](char** e) { return vallow_iter_create(reader, "a", 1, 0, 0, &it, e); }),
            VALLOW_OK);
  // The database handle and the transaction go first; the iterator keeps
  // what it needs and still reads.
  vallow_db_free(db);
  // After this the iterator holds the only reference to the TxnState, and through it the only one
  // to the DbState.
  vallow_txn_free(reader);
  ASSERT_EQ(vallow_iter_valid(it), 1);
  EXPECT_EQ(vallow_iter_user_meta(it), 7);
  char* v = nullptr;
  size_t n = 0;
  ASSERT_EQ(Code([&](char** e) { return vallow_iter_value(it, &v, &n, e); }), VALLOW_OK);
  EXPECT_EQ(std::string(v, n), "1");
  vallow_free(v);
  // "a" is the only key under the prefix, so one step reaches the end.
  vallow_iter_next(it);
  EXPECT_EQ(vallow_iter_valid(it), 0);
  vallow_iter_free(it);  // the database closes here

  // It reopens with the write in it.
  db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_begin(db, 0, &txn, e); }), VALLOW_OK);
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_get(txn, "a", 1, &v, &n, e); }), VALLOW_OK);
  EXPECT_EQ(std::string(v, n), "1");
  vallow_free(v);
  // A missing key is an error code of its own here, not an empty value. `v` still holds the freed
  // pointer after this call, so it is not read again.
  EXPECT_EQ(Code([&](char** e) { return vallow_txn_get(txn, "b", 1, &v, &n, e); }),
            VALLOW_NOT_FOUND);
  vallow_txn_free(txn);
  vallow_db_free(db);
}

// A batch fills a database, a backup of it loads into another one, and a
// flushed batch refuses more writes.
TEST_F(CApiTest, BatchBackupAndLoad) {
  vallow_db* db = Open();
  ASSERT_NE(db, nullptr);
  vallow_batch* b = nullptr;
  ASSERT_EQ(Code([&](char** e) { return vallow_batch_create(db, &b, e); }), VALLOW_OK);
  for (int i = 0; i < 1000; i++) {
    // Every third value is 2000 bytes and the rest are 10, which mixes large and small values in
    // one batch: 334 large ones (i = 0, 3, ... 999) and 666 small ones.
    const std::string k = "k" + std::to_string(i), v(i % 3 ? 10 : 2000, 'v');
    ASSERT_EQ(Code([&](char** e) {
                return vallow_batch_set(b, k.data(), k.size(), v.data(), v.size(), e);
              }),
              VALLOW_OK);
  }
  // "k7" was set earlier in the same batch, so the later delete has to win. The check after the
  // load shows that it did.
  ASSERT_EQ(Code([&](char** e) { return vallow_batch_delete(b, "k7", 2, e); }), VALLOW_OK);
  ASSERT_EQ(Code([&](char** e) { return vallow_batch_flush(b, e); }), VALLOW_OK);
  EXPECT_EQ(Code([&](char** e) { return vallow_batch_set(b, "x", 1, "y", 1, e); }),
            VALLOW_FAILED_PRECONDITION);
  vallow_batch_free(b);

  const std::string bak = tmp_.Path("b.bak");
  uint64_t version = 0;
  ASSERT_EQ(Code([&](char** e) { return vallow_backup(db, bak.c_str(), 0, &version, e); }),
            VALLOW_OK);
  EXPECT_GT(version, 0u);
  // The directory does not exist, so open() fails before the engine is asked for anything. The
  // null version pointer is allowed.
  EXPECT_EQ(Code([&](char** e) { return vallow_backup(db, "/nonexistent/x.bak", 0, nullptr, e); }),
            VALLOW_IO_ERROR);
  vallow_db_free(db);

  vallow_options* o = vallow_options_create();
  vallow_options_set_dir(o, tmp_.Path("copy").c_str());
  vallow_options_set_quiet(o, 1);
  vallow_db* copy = nullptr;
  ASSERT_EQ(Code([&](char** e) { return vallow_open(o, &copy, e); }), VALLOW_OK);
  vallow_options_destroy(o);
  // The 0 makes vallow_load use its default of 256 pending writes.
  ASSERT_EQ(Code([&](char** e) { return vallow_load(copy, bak.c_str(), 0, e); }), VALLOW_OK);
  vallow_txn* txn = nullptr;
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_begin(copy, 0, &txn, e); }), VALLOW_OK);
  char* v = nullptr;
  size_t n = 0;
  ASSERT_EQ(Code([&](char** e) { return vallow_txn_get(txn, "k999", 4, &v, &n, e); }), VALLOW_OK);
  // 999 is divisible by 3, so "k999" got the 2000-byte value. Being the last key set, it also
  // shows that the copy reaches the end of the batch.
  EXPECT_EQ(n, 2000u);
  vallow_free(v);
  EXPECT_EQ(Code([&](char** e) { return vallow_txn_get(txn, "k7", 2, &v, &n, e); }),
            VALLOW_NOT_FOUND);
  vallow_txn_free(txn);
  ASSERT_EQ(Code([&](char** e) { return vallow_close(copy, e); }), VALLOW_OK);
  // The backup file is still there and readable, so the refusal comes from the closed database,
  // which is checked before the file is opened.
  EXPECT_EQ(Code([&](char** e) { return vallow_load(copy, bak.c_str(), 0, e); }),
            VALLOW_FAILED_PRECONDITION);
  EXPECT_EQ(Code([&](char** e) { return vallow_batch_create(copy, &b, e); }),
            VALLOW_FAILED_PRECONDITION);
  vallow_db_free(copy);
}

}  // namespace
}  // namespace vallow
