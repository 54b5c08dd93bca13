#include "txn.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "log_file.h"
#include "meta.h"
#include "y/key.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

// A database in a fresh directory, closed at the end of the test.
class TxnTest : public ::testing::Test {
 protected:
  Options Opts() const {
    return DefaultOptions(dir_.path())
        .WithMemTableSize(8 << 20)
        .WithLoggingLevel(LoggingLevel::ERROR);
  }
  DB* OpenDB(const Options& opt) {
    Result<std::unique_ptr<DB>> r = DB::Open(opt);
    EXPECT_TRUE(r.ok()) << r.status();
    if (!r.ok()) return nullptr;
    db_ = std::move(r).value();
    return db_.get();
  }
  DB* OpenDB() { return OpenDB(Opts()); }
  void CloseDB() {
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
    db_.reset();
  }

  // The value `key` has in a new read-only transaction, or the error.
  Result<std::string> Read(std::string_view key) {
    std::unique_ptr<Txn> txn = db_->NewTransaction(false);
    Result<Item> item = txn->Get(key);
    if (!item.ok()) return item.status();
    return item.value().ValueCopy();
  }
  void ExpectValue(std::string_view key, std::string_view want) {
    Result<std::string> r = Read(key);
    ASSERT_TRUE(r.ok()) << key << ": " << r.status();
    EXPECT_EQ(r.value(), want) << key;
  }
  void ExpectMissing(std::string_view key) {
    Result<std::string> r = Read(key);
    EXPECT_TRUE(!r.ok() && r.status().Is(ErrKeyNotFound)) << key << ": " << r.status();
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

// The records of a memtable log, markers included, in file order.
std::vector<Entry> LogRecords(const std::string& path) {
  std::vector<Entry> out;
  LogFile lf(0, nullptr, false);
  Result<bool> opened = lf.open(path, O_RDONLY, 0);
  EXPECT_TRUE(opened.ok()) << opened.status();
  uint32_t offset = vlogHeaderSize;
  for (;;) {
    Entry e;
    uint32_t len = 0;
    if (!lf.readEntry(offset, &e, &len).ok()) break;
    e.offset = offset;
    e.hlen = static_cast<int>(len);  // the whole record's length, for the tests
    offset += len;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> MemLogs(const std::string& dir) {
  std::vector<std::string> logs;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().extension() == ".mem") logs.push_back(f.path().string());
  }
  std::sort(logs.begin(), logs.end());
  return logs;
}

TEST_F(TxnTest, ReadsOwnWritesAndKeepsItsSnapshot) {
  OpenDB();
  ASSERT_TRUE(db_->Update([](Txn* t) { return t->Set("k", "old"); }).ok());

  std::unique_ptr<Txn> before = db_->NewTransaction(false);  // snapshot before the update
  std::unique_ptr<Txn> txn = db_->NewTransaction(true);
  ASSERT_TRUE(txn->Set("k", "v1").ok());
  ASSERT_TRUE(txn->Set("k", "v2").ok());
  Result<Item> item = txn->Get("k");
  ASSERT_TRUE(item.ok()) << item.status();
  EXPECT_EQ(item.value().ValueCopy().value(), "v2");
  EXPECT_EQ(item.value().Version(), txn->ReadTs());
  ExpectValue("k", "old");  // not visible before the commit

  ASSERT_TRUE(txn->Delete("k").ok());
  EXPECT_TRUE(txn->Get("k").status().Is(ErrKeyNotFound));
  ASSERT_TRUE(txn->Set("k", "v3").ok());
  ASSERT_TRUE(txn->Commit().ok());

  ExpectValue("k", "v3");
  Result<Item> old = before->Get("k");
  ASSERT_TRUE(old.ok()) << old.status();
  EXPECT_EQ(old.value().ValueCopy().value(), "old");
  EXPECT_LT(old.value().Version(), before->ReadTs() + 1);
  before->Discard();

  ASSERT_TRUE(db_->Update([](Txn* t) { return t->Delete("k"); }).ok());
  ExpectMissing("k");
  ExpectMissing("never-written");
}

// Every refused write returns its error and leaves the transaction as it
// was: the good writes before and after still commit.
TEST_F(TxnTest, RefusedWritesLeaveTheTransactionUsable) {
  OpenDB(Opts().WithValueLogFileSize(1 << 20));
  const std::string longKey(65001, 'k');
  struct Case {
    std::string key;
    size_t valueSize;
    Status want;            // a sentinel, or ok
    std::string wantStart;  // for messages that are not sentinels
  };
  const std::vector<Case> cases = {
      {"", 1, ErrEmptyKey, ""},
      {"!vallow!x", 1, ErrInvalidKey, ""},
      {std::string(txnKey), 1, ErrInvalidKey, ""},
      {"!vallow", 1, Status(), ""},
      {std::string(65000, 'a'), 1, Status(), ""},
      {longKey, 1, Status(), "Key with size 65001 exceeded 65000 limit. Key:\n00000000  6b 6b"},
      {"big", (1 << 20) + 1, Status(),
       "Value with size 1048577 exceeded 1048576 limit. Value:\n00000000  76 76"},
      {"fine", 10, Status(), ""},
  };
  std::unique_ptr<Txn> txn = db_->NewTransaction(true);
  for (const Case& c : cases) {
    Status s = txn->Set(c.key, std::string(c.valueSize, 'v'));
    if (!c.wantStart.empty()) {
      ASSERT_FALSE(s.ok()) << c.key.substr(0, 10);
      EXPECT_TRUE(s.IsInvalidArgument());
      EXPECT_EQ(s.message().substr(0, c.wantStart.size()), c.wantStart);
      // The dump shows the first 1024 bytes: 64 lines of 16.
      EXPECT_EQ(std::count(s.message().begin(), s.message().end(), '\n'), 65);
    } else if (c.want.ok()) {
      EXPECT_TRUE(s.ok()) << c.key.substr(0, 10) << ": " << s;
    } else {
      EXPECT_TRUE(s.Is(c.want)) << c.key.substr(0, 10) << ": " << s;
      EXPECT_EQ(s.message(), c.want.message());
    }
  }
  EXPECT_TRUE(txn->Get("").status().Is(ErrEmptyKey));
  ASSERT_TRUE(txn->Commit().ok());
  ExpectValue("!vallow", "v");
  ExpectValue(std::string(65000, 'a'), "v");
  ExpectValue("fine", std::string(10, 'v'));
  ExpectMissing("big");

  // Read-only transactions refuse every write.
  std::unique_ptr<Txn> ro = db_->NewTransaction(false);
  EXPECT_TRUE(ro->Set("a", "b").Is(ErrReadOnlyTxn));
  EXPECT_TRUE(ro->Delete("a").Is(ErrReadOnlyTxn));
  EXPECT_EQ(ro->Set("a", "b").message(),
            "No sets or deletes are allowed in a read-only transaction");
}

TEST_F(TxnTest, TooBigLeavesEarlierEntriesCommittable) {
  OpenDB(Opts().WithMemTableSize(1 << 20).WithValueThreshold(1 << 10));
  std::unique_ptr<Txn> txn = db_->NewTransaction(true);
  int n = 0;
  Status s;
  for (; n < 1000000; n++) {
    s = txn->Set("key" + std::to_string(n), "value");
    if (!s.ok()) break;
  }
  ASSERT_TRUE(s.Is(ErrTxnTooBig)) << s;
  EXPECT_EQ(s.message(), "Txn is too big to fit into one request");
  // The limit comes from the batch count (1 MiB memtable: 1638 entries),
  // with one entry kept for the end marker.
  EXPECT_EQ(n + 2, db_->MaxBatchCount());
  ASSERT_TRUE(txn->Commit().ok());
  for (int i = 0; i < n; i += 97) ExpectValue("key" + std::to_string(i), "value");
  ExpectValue("key" + std::to_string(n - 1), "value");
  ExpectMissing("key" + std::to_string(n));
}

// What a transaction accepts it can commit: its running size covers the end
// marker the commit adds, whose decimal timestamp grows with the database.
TEST_F(TxnTest, AnAcceptedEntryFitsTheCommit) {
  // A 1 MiB memtable: batches below 157286 bytes; values that large inline.
  OpenDB(Opts().WithMemTableSize(1 << 20).WithValueThreshold(157286));
  for (int i = 0; i < 1000; i++)
    ASSERT_TRUE(db_->Update([](Txn* t) { return t->Set("a", "b"); }).ok());
  // Find the largest value a one-entry transaction accepts, and commit it.
  std::unique_ptr<Txn> probe = db_->NewTransaction(true);
  size_t len = 157285;  // below the threshold: inline
  while (!probe->Set("k", std::string(len, 'v')).ok()) len--;
  probe->Discard();
  std::unique_ptr<Txn> txn = db_->NewTransaction(true);
  ASSERT_TRUE(txn->Set("k", std::string(len, 'v')).ok());
  Status s = txn->Commit();
  ASSERT_TRUE(s.ok()) << s;
  ExpectValue("k", std::string(len, 'v'));
}

TEST_F(TxnTest, Conflicts) {
  OpenDB();
  struct Case {
    std::string name;
    bool firstReads;  // the later committer read the key first
    std::string keySecond;
    bool wantConflict;
  };
  const std::vector<Case> cases = {
      {"read and write one key", true, "k", true},
      {"blind write", false, "k", false},
      {"other key", true, "other", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Txn> a = db_->NewTransaction(true);
    std::unique_ptr<Txn> b = db_->NewTransaction(true);
    ASSERT_EQ(a->ReadTs(), b->ReadTs()) << c.name;
    EXPECT_FALSE(a->Get("k").ok());
    ASSERT_TRUE(a->Set("k", "a").ok());
    if (c.firstReads) {
      EXPECT_FALSE(b->Get(c.keySecond).ok());
    }
    ASSERT_TRUE(b->Set(c.keySecond, "b").ok());
    ASSERT_TRUE(a->Commit().ok()) << c.name;
    Status s = b->Commit();
    if (c.wantConflict) {
      EXPECT_TRUE(s.Is(ErrConflict)) << c.name << ": " << s;
      EXPECT_EQ(s.code(), Code::kAborted);
      EXPECT_EQ(s.message(), "Transaction Conflict. Please retry");
      // A conflicted transaction is discarded.
      EXPECT_TRUE(b->Set("x", "y").Is(ErrDiscardedTxn));
    } else {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s;
    }
    // A read after the other's commit does not conflict.
    std::unique_ptr<Txn> later = db_->NewTransaction(true);
    EXPECT_TRUE(later->Get("k").ok());
    ASSERT_TRUE(later->Set("k", "later").ok());
    EXPECT_TRUE(later->Commit().ok()) << c.name;
    ASSERT_TRUE(db_->Update([](Txn* t) { return t->Delete("k"); }).ok());
  }
}

TEST_F(TxnTest, NoConflictsWhenDetectionIsOff) {
  OpenDB(Opts().WithDetectConflicts(false));
  std::unique_ptr<Txn> a = db_->NewTransaction(true);
  std::unique_ptr<Txn> b = db_->NewTransaction(true);
  EXPECT_FALSE(a->Get("k").ok());
  EXPECT_FALSE(b->Get("k").ok());
  ASSERT_TRUE(a->Set("k", "a").ok());
  ASSERT_TRUE(b->Set("k", "b").ok());
  EXPECT_TRUE(a->Commit().ok());
  EXPECT_TRUE(b->Commit().ok());
  ExpectValue("k", "b");
  EXPECT_EQ(db_->orc()->committedTxnCount(), 0u);
}

// The end of a transaction's life: discarded and committed transactions
// refuse further use, a commit with no writes releases the read timestamp.
TEST_F(TxnTest, DiscardAndEmptyCommit) {
  OpenDB();
  std::unique_ptr<Txn> t = db_->NewTransaction(true);
  ASSERT_TRUE(t->Set("a", "1").ok());
  t->Discard();
  t->Discard();  // twice is fine
  EXPECT_TRUE(t->Set("b", "2").Is(ErrDiscardedTxn));
  EXPECT_EQ(t->Set("b", "2").message(), "This transaction has been discarded. Create a new one");
  EXPECT_TRUE(t->Get("a").status().Is(ErrDiscardedTxn));
  Status s = t->Commit();
  EXPECT_EQ(s.message(), "Trying to commit a discarded txn");
  ExpectMissing("a");

  std::unique_ptr<Txn> empty = db_->NewTransaction(true);
  const uint64_t readTs = empty->ReadTs();
  EXPECT_FALSE(empty->Get("a").ok());
  EXPECT_TRUE(empty->Commit().ok());
  EXPECT_TRUE(empty->Set("a", "1").Is(ErrDiscardedTxn));
  EXPECT_GE(db_->orc()->readMark().DoneUntil(), readTs);
}

TEST_F(TxnTest, ExpiredEntriesAreNotFound) {
  OpenDB();
  const uint64_t past = static_cast<uint64_t>(std::time(nullptr)) - 10;
  const uint64_t future = static_cast<uint64_t>(std::time(nullptr)) + 3600;
  std::unique_ptr<Txn> t = db_->NewTransaction(true);
  Entry gone = NewEntry("gone", "v");
  gone.ExpiresAt = past;
  Entry live = NewEntry("live", "v");
  live.ExpiresAt = future;
  live.UserMeta = 3;
  ASSERT_TRUE(t->SetEntry(gone).ok());
  ASSERT_TRUE(t->SetEntry(live).ok());
  EXPECT_TRUE(t->Get("gone").status().Is(ErrKeyNotFound));  // from pending writes
  ASSERT_TRUE(t->Get("live").ok());
  ASSERT_TRUE(t->Commit().ok());
  ExpectMissing("gone");  // from the database
  std::unique_ptr<Txn> r = db_->NewTransaction(false);
  Result<Item> item = r->Get("live");
  ASSERT_TRUE(item.ok()) << item.status();
  EXPECT_EQ(item.value().ExpiresAt(), future);
  EXPECT_EQ(item.value().UserMeta(), 3);
}

// A normal-mode commit writes its entries with bitTxn at the commit
// timestamp, then one marker: "!vallow!txn" at that timestamp, meta bitFinTxn,
// the timestamp in decimal; the marker stays inline even with the smallest
// value threshold.
TEST_F(TxnTest, CommittedBatchEndsWithItsMarker) {
  OpenDB(Opts().WithValueThreshold(1));
  ASSERT_TRUE(db_->Update([](Txn* t) {
                   Status s = t->Set("a", "value-a");
                   if (s.ok()) s = t->Set("b", "value-b");
                   return s;
                 })
                  .ok());
  std::vector<std::string> logs = MemLogs(dir_.path());
  ASSERT_EQ(logs.size(), 1u);
  std::vector<Entry> recs = LogRecords(logs[0]);
  ASSERT_EQ(recs.size(), 3u);
  const uint64_t ts = y::ParseTs(recs[2].Key);
  EXPECT_GT(ts, 0u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(recs[i].meta & (bitTxn | bitFinTxn), bitTxn) << i;
    EXPECT_EQ(y::ParseTs(recs[i].Key), ts) << i;
  }
  EXPECT_EQ(y::ParseKey(recs[2].Key), txnKey);
  EXPECT_EQ(recs[2].meta, bitFinTxn);
  EXPECT_EQ(recs[2].Value, std::to_string(ts));

  Entry m = txnEndMarker(42);
  EXPECT_EQ(m.Key, y::KeyWithTs(txnKey, 42));
  EXPECT_EQ(m.Value, "42");
  EXPECT_EQ(m.meta, bitFinTxn);
  EXPECT_TRUE(m.skipVlogAndSetThreshold(1));
}

// A transaction whose marker did not reach the log is not applied at
// replay, all of it; those before it are. With a value threshold of 1 every
// value lives in the value log and still comes back.
TEST_F(TxnTest, ReplayAppliesWholeTransactionsOnly) {
  OpenDB(Opts().WithValueThreshold(1));
  for (int i = 0; i < 20; i++) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(db_->Update([&](Txn* t) {
                     Status s = t->Set("a" + n, "va" + n);
                     if (s.ok()) s = t->Set("b" + n, "vb" + n);
                     return s;
                   })
                    .ok());
  }
  // A copy of the directory as a crash would leave it, minus the last
  // transaction's marker.
  TempDir crash;
  fs::copy(dir_.path(), crash.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::vector<std::string> logs = MemLogs(crash.path());
  ASSERT_EQ(logs.size(), 1u);
  std::vector<Entry> recs = LogRecords(logs[0]);
  ASSERT_EQ(recs.size(), 60u);
  ASSERT_EQ(recs.back().meta, bitFinTxn);
  {
    std::FILE* f = std::fopen(logs[0].c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, recs.back().offset, SEEK_SET), 0);
    const std::string zeros(recs.back().hlen, '\0');
    ASSERT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), f), zeros.size());
    std::fclose(f);
  }
  CloseDB();

  // The intact database has everything.
  OpenDB(Opts().WithValueThreshold(1));
  for (int i = 0; i < 20; i++) {
    ExpectValue("a" + std::to_string(i), "va" + std::to_string(i));
    ExpectValue("b" + std::to_string(i), "vb" + std::to_string(i));
  }
  CloseDB();

  // The crashed copy loses the last transaction whole.
  OpenDB(DefaultOptions(crash.path()).WithValueThreshold(1).WithLoggingLevel(LoggingLevel::ERROR));
  for (int i = 0; i < 19; i++) {
    ExpectValue("a" + std::to_string(i), "va" + std::to_string(i));
    ExpectValue("b" + std::to_string(i), "vb" + std::to_string(i));
  }
  ExpectMissing("a19");
  ExpectMissing("b19");
  // New commits go on after the replayed ones.
  ASSERT_TRUE(db_->Update([](Txn* t) { return t->Set("a19", "again"); }).ok());
  ExpectValue("a19", "again");
  CloseDB();  // before its directory goes
}

TEST_F(TxnTest, ClosedAndReadOnlyDatabases) {
  OpenDB();
  ASSERT_TRUE(db_->Update([](Txn* t) { return t->Set("k", "v"); }).ok());
  std::unique_ptr<Txn> open = db_->NewTransaction(true);
  ASSERT_TRUE(open->Set("x", "1").ok());
  std::unique_ptr<Txn> async = db_->NewTransaction(true);
  ASSERT_TRUE(async->Set("y", "1").ok());
  ASSERT_TRUE(db_->Close().ok());

  bool called = false;
  Status s = db_->View([&](Txn*) {
    called = true;
    return Status();
  });
  EXPECT_TRUE(s.Is(ErrDBClosed)) << s;
  EXPECT_EQ(s.message(), "DB Closed");
  EXPECT_TRUE(db_->Update([&](Txn*) {
                   called = true;
                   return Status();
                 })
                  .Is(ErrDBClosed));
  EXPECT_FALSE(called);
  // A transaction that outlived the close: its reads fail with the read's
  // error around the key, its commit is refused, not lost in a queue nobody
  // reads.
  s = open->Get("k\n").status();
  EXPECT_TRUE(s.Is(ErrDBClosed)) << s;
  EXPECT_EQ(s.message(), "DB::Get key: \"k\\n\" error: DB Closed");
  s = open->Commit();
  EXPECT_EQ(s.message(), "Writes are blocked, possibly due to DropAll or Close");
  std::unique_ptr<Txn> late = db_->NewTransaction(false);
  // Transactions begun after the close have no snapshot: DB Closed.
  s = late->Get("k").status();
  EXPECT_TRUE(s.Is(ErrDBClosed)) << s;
  EXPECT_EQ(s.message(), "DB Closed");
  late->Discard();
  std::unique_ptr<Txn> lateUpdate = db_->NewTransaction(true);
  EXPECT_TRUE(lateUpdate->Set("k", "w").Is(ErrDBClosed));
  EXPECT_TRUE(lateUpdate->Commit().ok());  // nothing to commit
  std::atomic<bool> called_back{false};
  Status async_status;
  async->CommitWith([&](Status st) {
    async_status = st;
    called_back.store(true, std::memory_order_release);
  });
  while (!called_back.load(std::memory_order_acquire)) std::this_thread::yield();
  EXPECT_TRUE(async_status.Is(ErrBlockedWrites)) << async_status;
  db_.reset();

  OpenDB(Opts().WithReadOnly(true));
  ExpectValue("k", "v");
  std::unique_ptr<Txn> t = db_->NewTransaction(true);  // forced read-only
  EXPECT_TRUE(t->Set("k", "w").Is(ErrReadOnlyTxn));
  EXPECT_TRUE(db_->Update([](Txn* t) { return t->Set("k", "w"); }).Is(ErrReadOnlyTxn));
}

// In memory, values above the value threshold cannot go anywhere: refused.
TEST_F(TxnTest, InMemoryValueLimit) {
  OpenDB(DefaultOptions("").WithInMemory(true).WithValueThreshold(1 << 10).WithLoggingLevel(
      LoggingLevel::ERROR));
  std::unique_ptr<Txn> t = db_->NewTransaction(true);
  EXPECT_TRUE(t->Set("at", std::string(1 << 10, 'v')).ok());
  Status s = t->Set("over", std::string((1 << 10) + 1, 'v'));
  EXPECT_EQ(s.message().substr(0, 48), "Value with size 1025 exceeded 1024 limit. Value:");
  ASSERT_TRUE(t->Commit().ok());
  ExpectValue("at", std::string(1 << 10, 'v'));
  ExpectMissing("over");
}

TEST_F(TxnTest, CommitWithRunsTheCallbackOffTheCaller) {
  OpenDB();
  const std::thread::id caller = std::this_thread::get_id();
  struct Outcome {
    std::atomic<bool> done{false};
    Status status;
    bool onCaller = false;
  };
  auto capture = [caller](Outcome* o) {
    return [o, caller](Status s) {
      o->status = s;
      o->onCaller = std::this_thread::get_id() == caller;
      o->done.store(true, std::memory_order_release);
    };
  };
  auto waitFor = [](Outcome* o) {
    while (!o->done.load(std::memory_order_acquire)) std::this_thread::yield();
  };

  Outcome ok, empty, conflict;
  std::unique_ptr<Txn> a = db_->NewTransaction(true);
  std::unique_ptr<Txn> b = db_->NewTransaction(true);
  EXPECT_FALSE(b->Get("k").ok());
  ASSERT_TRUE(a->Set("k", "a").ok());
  ASSERT_TRUE(b->Set("k", "b").ok());
  a->CommitWith(capture(&ok));
  waitFor(&ok);
  b->CommitWith(capture(&conflict));
  db_->NewTransaction(true)->CommitWith(capture(&empty));
  waitFor(&conflict);
  waitFor(&empty);
  EXPECT_TRUE(ok.status.ok()) << ok.status;
  EXPECT_TRUE(conflict.status.Is(ErrConflict)) << conflict.status;
  EXPECT_TRUE(empty.status.ok()) << empty.status;
  EXPECT_FALSE(ok.onCaller || conflict.onCaller || empty.onCaller);
  ExpectValue("k", "a");
}

// Many writers moving amounts between a few accounts: with conflict
// detection and retries the total never changes.
TEST_F(TxnTest, ConcurrentTransfersKeepTheTotal) {
  OpenDB();
  constexpr int kAccounts = 5;
  constexpr int kThreads = 8;
  constexpr int kTransfers = 200;
  ASSERT_TRUE(db_->Update([](Txn* t) {
                   for (int i = 0; i < kAccounts; i++) {
                     if (Status s = t->Set("acct" + std::to_string(i), "100"); !s.ok()) return s;
                   }
                   return Status();
                 })
                  .ok());
  auto balance = [](Txn* t, int i) -> Result<int> {
    Result<Item> it = t->Get("acct" + std::to_string(i));
    if (!it.ok()) return it.status();
    Result<std::string> v = it.value().ValueCopy();
    if (!v.ok()) return v.status();
    return std::stoi(v.value());
  };
  std::atomic<int> conflicts{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; w++) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kTransfers; n++) {
        const int from = (w + n) % kAccounts, to = (w + 2 * n + 1) % kAccounts;
        if (from == to) continue;
        for (;;) {
          Status s = db_->Update([&](Txn* t) -> Status {
            Result<int> f = balance(t, from), g = balance(t, to);
            if (!f.ok()) return f.status();
            if (!g.ok()) return g.status();
            Status e = t->Set("acct" + std::to_string(from), std::to_string(f.value() - 1));
            if (e.ok()) e = t->Set("acct" + std::to_string(to), std::to_string(g.value() + 1));
            return e;
          });
          if (s.Is(ErrConflict)) {
            conflicts++;
            continue;
          }
          if (!s.ok()) failures++;
          break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int total = 0;
  ASSERT_TRUE(db_->View([&](Txn* t) {
                   for (int i = 0; i < kAccounts; i++) {
                     Result<int> b = balance(t, i);
                     if (!b.ok()) return b.status();
                     total += b.value();
                   }
                   return Status();
                 })
                  .ok());
  EXPECT_EQ(total, 100 * kAccounts);
}

TEST_F(TxnTest, ManagedMode) {
  Result<std::unique_ptr<DB>> r = DB::OpenManaged(Opts());
  ASSERT_TRUE(r.ok()) << r.status();
  db_ = std::move(r).value();

  std::unique_ptr<Txn> t = db_->NewTransactionAt(10, true);
  EXPECT_EQ(t->ReadTs(), 10u);
  ASSERT_TRUE(t->Set("k", "at20").ok());
  Status s = t->CommitAt(0, nullptr);
  EXPECT_EQ(s.message(), "CommitTs cannot be zero. Please use commitAt instead");
  ASSERT_TRUE(t->Set("j", "at20").ok());  // the failed precheck left it open
  ASSERT_TRUE(t->CommitAt(20, nullptr).ok());

  std::unique_ptr<Txn> u = db_->NewTransactionAt(25, true);
  ASSERT_TRUE(u->Set("k", "at30").ok());
  std::atomic<bool> done{false};
  Status cbStatus;
  ASSERT_TRUE(u->CommitAt(30, [&](Status st) {
                 cbStatus = st;
                 done.store(true, std::memory_order_release);
               }).ok());
  while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  EXPECT_TRUE(cbStatus.ok()) << cbStatus;

  struct Case {
    uint64_t readTs;
    std::string want;  // empty: not found
  };
  for (const Case& c : std::vector<Case>{{19, ""}, {20, "at20"}, {29, "at20"}, {30, "at30"}}) {
    std::unique_ptr<Txn> rd = db_->NewTransactionAt(c.readTs, false);
    Result<Item> item = rd->Get("k");
    if (c.want.empty()) {
      EXPECT_TRUE(item.status().Is(ErrKeyNotFound)) << c.readTs;
    } else {
      ASSERT_TRUE(item.ok()) << c.readTs << ": " << item.status();
      EXPECT_EQ(item.value().ValueCopy().value(), c.want) << c.readTs;
      EXPECT_EQ(item.value().Version(), c.readTs >= 30 ? 30u : 20u);
    }
  }
  // View in managed mode sees every version.
  ASSERT_TRUE(db_->View([](Txn* t) {
                   Result<Item> item = t->Get("k");
                   EXPECT_TRUE(item.ok());
                   if (item.ok()) {
                     EXPECT_EQ(item.value().Version(), 30u);
                   }
                   return Status();
                 })
                  .ok());

  // Commits below the discard horizon the application set are refused, not
  // fatal; a horizon may not go back.
  ASSERT_TRUE(db_->SetDiscardTs(35).ok());
  std::unique_ptr<Txn> low = db_->NewTransactionAt(31, true);
  ASSERT_TRUE(low->Set("k", "at33").ok());
  EXPECT_FALSE(low->CommitAt(33, nullptr).ok());
  EXPECT_FALSE(db_->SetDiscardTs(34).ok());

  // Writes that carry their own versions are written as they are, both of
  // them, without a marker.
  std::unique_ptr<Txn> v = db_->NewTransactionAt(40, true);
  Entry e1 = NewEntry("m", "v41");
  e1.version = 41;
  Entry e2 = NewEntry("m", "v42");
  e2.version = 42;
  ASSERT_TRUE(v->SetEntry(e1).ok());
  ASSERT_TRUE(v->SetEntry(e2).ok());
  ASSERT_TRUE(v->CommitAt(0, nullptr).ok());
  for (uint64_t ts : {41u, 42u}) {
    std::unique_ptr<Txn> rd = db_->NewTransactionAt(ts, false);
    Result<Item> item = rd->Get("m");
    ASSERT_TRUE(item.ok()) << ts << ": " << item.status();
    EXPECT_EQ(item.value().ValueCopy().value(), "v" + std::to_string(ts));
    EXPECT_EQ(item.value().meta() & bitTxn, 0);
  }
}

TEST_F(TxnTest, BannedNamespaces) {
  OpenDB(Opts().WithNamespaceOffset(0));
  ASSERT_TRUE(db_->BanNamespace(7).ok());
  const std::string banned = std::string("\0\0\0\0\0\0\0\x07", 8) + "k";
  std::unique_ptr<Txn> t = db_->NewTransaction(true);
  Status s = t->Set(banned, "v");
  EXPECT_TRUE(s.Is(ErrBannedKey)) << s;
  EXPECT_EQ(s.message(), "Key is using the banned prefix");
  EXPECT_TRUE(t->Get(banned).status().Is(ErrBannedKey));
  EXPECT_TRUE(t->Set(banned.substr(0, 8), "v").ok());  // only 8 bytes: no namespace
  EXPECT_TRUE(t->Commit().ok());
}

}  // namespace
}  // namespace vallow
