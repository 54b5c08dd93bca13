#include "db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "meta.h"
#include "txn.h"
#include "y/coding.h"
#include "y/key.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

// An entry of user key `k` at version `ts`.
Entry At(std::string_view k, uint64_t ts, std::string_view v, uint8_t meta = 0) {
  Entry e = NewEntry(y::KeyWithTs(k, ts), v);
  e.meta = meta;
  return e;
}

// What a transaction commit hands the writer: its entries with bitTxn, then
// the end marker whose value is the commit timestamp in decimal.
std::vector<Entry> TxnBatch(const std::vector<std::pair<std::string, std::string>>& kvs,
                            uint64_t ts) {
  std::vector<Entry> out;
  for (const auto& [k, v] : kvs) out.push_back(At(k, ts, v, bitTxn));
  out.push_back(At(txnKey, ts, std::to_string(ts), bitFinTxn));
  return out;
}

class DBTest : public testing::Test {
 protected:
  // Small memtables so that writes rotate and flush; values of 64 bytes and
  // more go to the value log.
  Options Small() const {
    return DefaultOptions(dir_.path())
        .WithMemTableSize(16 << 10)
        .WithNumMemtables(2)
        .WithValueThreshold(64)
        .WithValueLogFileSize(1 << 20)
        .WithCompression(options::CompressionNone)
        .WithBlockCacheSize(0)
        .WithLogger(nullptr);
  }

  std::unique_ptr<DB> OpenOrDie(const Options& opt) {
    auto db = DB::Open(opt);
    EXPECT_TRUE(db.ok()) << db.status();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // The value of `k` visible at `readTs`, or "<none>".
  static std::string Read(DB* db, std::string_view k, uint64_t readTs) {
    auto r = db->get(y::KeyWithTs(k, readTs));
    EXPECT_TRUE(r.ok()) << r.status();
    if (!r.ok() || !r->found()) return "<none>";
    if (r->Meta & bitValuePointer) {
      ValuePointer vp;
      vp.Decode(r->Value);
      ValueLog::ReadResult rr;
      Status s = db->vlog()->Read(vp, &rr);
      EXPECT_TRUE(s.ok()) << s;
      return std::string(rr.value());
    }
    return r->Value;
  }

  TempDir dir_;
};

// Versions spread over the active memtable, immutable ones and flushed
// tables: a read sees the highest version at or below its timestamp, and
// values both inline and in the value log come back whole.
TEST_F(DBTest, ReadsSeeTheNewestVersionAtOrBelowTheReadTimestamp) {
  auto db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  constexpr int kKeys = 300;
  auto value = [](int k, uint64_t ts) {
    std::string v = "v" + std::to_string(k) + "@" + std::to_string(ts);
    if (k % 3 == 0) v.append(100, 'x');  // to the value log
    return v;
  };
  // Versions 10, 20, 30 of every key, each round in its own batches, so
  // that the older rounds end up in tables and the newest in memtables.
  for (uint64_t ts : {10, 20, 30}) {
    for (int k = 0; k < kKeys; k += 10) {
      std::vector<Entry> batch;
      for (int j = k; j < k + 10; j++)
        batch.push_back(At("key" + std::to_string(j), ts, value(j, ts)));
      ASSERT_TRUE(db->batchSet(std::move(batch)).ok());
    }
  }
  struct Case {
    uint64_t readTs;
    uint64_t want;  // 0: nothing visible
  };
  const std::vector<Case> cases = {{5, 0},   {10, 10}, {15, 10},  {20, 20},
                                   {29, 20}, {30, 30}, {1000, 30}};
  for (int phase = 0; phase < 2; phase++) {
    if (phase == 1) db->waitForFlushForTest();
    for (const Case& c : cases) {
      for (int k = 0; k < kKeys; k += 7) {
        const std::string got = Read(db.get(), "key" + std::to_string(k), c.readTs);
        ASSERT_EQ(got, c.want == 0 ? "<none>" : value(k, c.want))
            << "key " << k << " readTs " << c.readTs << " phase " << phase;
      }
    }
  }
  EXPECT_EQ(Read(db.get(), "absent", 1000), "<none>");
  EXPECT_EQ(db->MaxVersion(), 30u);
}

// Point reads take no lock on the memtable list: readers running while
// writes rotate memtables and flushes retire them must find every key whose
// write was acknowledged, whichever memtable or table holds it by then.
TEST_F(DBTest, AcknowledgedKeysStayVisibleAcrossRotationsAndFlushes) {
  auto db = OpenOrDie(Small().WithNumMemtables(3));
  ASSERT_NE(db, nullptr);
  constexpr int kKeys = 6000;
  constexpr int kBatch = 20;
  auto value = [](int k) {
    std::string v = "v" + std::to_string(k);
    if (k % 4 == 0) v.append(100, 'x');  // to the value log
    return v;
  };
  std::atomic<int> acked{0};  // keys [0, acked) are written
  std::atomic<bool> done{false};
  std::atomic<int64_t> missing{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      uint64_t x = 0x9e3779b97f4a7c15ull * (r + 1);
      while (!done.load(std::memory_order_acquire)) {
        const int n = acked.load(std::memory_order_acquire);
        if (n == 0) continue;
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // Mostly the newest keys (the active memtable, the one rotating
        // out), sometimes any.
        const int k = (x & 1) ? n - 1 - static_cast<int>((x >> 1) % std::min(n, 64))
                              : static_cast<int>((x >> 1) % n);
        if (Read(db.get(), "key" + std::to_string(k), 1000) != value(k)) missing++;
      }
    });
  }
  for (int k = 0; k < kKeys; k += kBatch) {
    std::vector<Entry> batch;
    for (int j = k; j < k + kBatch; j++)
      batch.push_back(At("key" + std::to_string(j), 10, value(j)));
    ASSERT_TRUE(db->batchSet(std::move(batch)).ok());
    acked.store(k + kBatch, std::memory_order_release);
  }
  db->waitForFlushForTest();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_FALSE(db->Tables().empty());  // the writes did rotate and flush
  for (int k = 0; k < kKeys; k += 97)
    EXPECT_EQ(Read(db.get(), "key" + std::to_string(k), 1000), value(k));
}

// Batch limits with a 1 MiB memtable: 157286 estimated bytes or 1638
// entries are too many; one less of either goes through.
TEST_F(DBTest, BatchLimits) {
  auto db = OpenOrDie(DefaultOptions(dir_.path())
                          .WithMemTableSize(1 << 20)
                          .WithValueThreshold(1 << 10)
                          .WithLogger(nullptr));
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->MaxBatchSize(), 157286);
  ASSERT_EQ(db->MaxBatchCount(), 1638);
  // Inline entries cost key + value + 2; the key holds its 8-byte version.
  auto sized = [](int64_t total) {
    std::vector<Entry> b;
    b.push_back(At("k", 1, std::string(total - 9 - 2, 'v')));
    b.back().valThreshold = 1 << 30;  // inline, so the size is exact
    return b;
  };
  auto counted = [](int n) {
    std::vector<Entry> b;
    for (int i = 0; i < n; i++) b.push_back(At("k" + std::to_string(i), 1, ""));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<Entry> batch;
    bool tooBig;
  };
  std::vector<Case> cases;
  cases.push_back({"size at limit", sized(157286), true});
  cases.push_back({"size below limit", sized(157285), false});
  cases.push_back({"count at limit", counted(1638), true});
  cases.push_back({"count below limit", counted(1637), false});
  for (Case& c : cases) {
    Status s = db->batchSet(std::move(c.batch));
    if (c.tooBig) {
      EXPECT_TRUE(s.Is(ErrTxnTooBig)) << c.name << ": " << s;
      EXPECT_EQ(s.message(), "Txn is too big to fit into one request");
    } else {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s;
    }
  }
}

// A value shorter than the threshold stays inline, one at the threshold goes
// to the value log; an end-of-transaction marker always stays inline. In
// memory every value stays inline.
TEST_F(DBTest, ValueThresholdDecidesWhereValuesLive) {
  struct Case {
    bool inMemory;
    size_t len;
    bool wantPointer;
  };
  const std::vector<Case> cases = {
      {false, 1023, false}, {false, 1024, true}, {true, 1024, false}, {true, 4096, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "inMemory " << c.inMemory << " len " << c.len);
    TempDir dir;
    Options opt = DefaultOptions(c.inMemory ? "" : dir.path())
                      .WithInMemory(c.inMemory)
                      .WithValueThreshold(1 << 10)
                      .WithLogger(nullptr);
    auto db = OpenOrDie(opt);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->batchSet(TxnBatch({{"k", std::string(c.len, 'v')}}, 5)).ok());
    auto r = db->get(y::KeyWithTs("k", 5));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((r->Meta & bitValuePointer) != 0, c.wantPointer);
    EXPECT_EQ(Read(db.get(), "k", 5), std::string(c.len, 'v'));
    ASSERT_TRUE(db->Close().ok());
    if (c.inMemory) {
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
}

// Writes "done" and waits to be killed, with everything the caller opened
// still open.
[[noreturn]] void DoneAndWait(int ack) {
  const char done[] = "done\n";
  (void)!::write(ack, done, sizeof(done) - 1);
  for (;;) ::pause();
}

// Runs `body` in a child process, which reports through `ack` (a pipe's
// write end) with lines of text and ends with DoneAndWait; returns the
// lines the parent read up to and including "done", then kills the child
// with SIGKILL, so that nothing of a close runs.
std::vector<std::string> RunChildThenKill(const std::function<void(int ack)>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    _exit(4);  // the body did not end with DoneAndWait
  }
  ::close(fds[1]);
  std::vector<std::string> lines;
  std::string cur;
  char c;
  while (::read(fds[0], &c, 1) == 1) {
    if (c != '\n') {
      cur.push_back(c);
      continue;
    }
    if (cur == "done") {
      lines.push_back(cur);
      break;
    }
    lines.push_back(cur);
    cur.clear();
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  return lines;
}

void Ack(int fd, const std::string& line) {
  const std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

// With a threshold of 1 byte every value goes to the value log, but the
// markers stay in the memtable logs: replay after a crash finds every
// transaction, not only those before the first marker.
TEST_F(DBTest, TransactionsSurviveACrashWithATinyThreshold) {
  const Options opt = DefaultOptions(dir_.path()).WithValueThreshold(1).WithLogger(nullptr);
  const auto lines = RunChildThenKill([&](int ack) {
    auto db = DB::Open(opt);
    if (!db.ok()) _exit(2);
    for (uint64_t ts = 1; ts <= 50; ts++) {
      Status s = (*db)->batchSet(TxnBatch(
          {{"a" + std::to_string(ts), "x"}, {"b" + std::to_string(ts), std::to_string(ts)}}, ts));
      if (!s.ok()) _exit(3);
    }
    DoneAndWait(ack);
  });
  ASSERT_EQ(lines, std::vector<std::string>{"done"});
  auto db = OpenOrDie(opt);
  ASSERT_NE(db, nullptr);
  for (uint64_t ts = 1; ts <= 50; ts++) {
    EXPECT_EQ(Read(db.get(), "a" + std::to_string(ts), 100), "x") << ts;
    EXPECT_EQ(Read(db.get(), "b" + std::to_string(ts), 100), std::to_string(ts)) << ts;
  }
  EXPECT_EQ(db->MaxVersion(), 50u);
}

// A child writes with SyncWrites from several threads and reports each
// acknowledged batch; killed at an arbitrary point, every acknowledged
// write is there after the reopen, across memtable rotations and flushes.
TEST_F(DBTest, AcknowledgedSyncedWritesSurviveKill) {
  const Options opt = Small().WithSyncWrites(true);
  const std::vector<std::string> acked = RunChildThenKill([&](int ack) {
    auto db = DB::Open(opt);
    if (!db.ok()) _exit(2);
    std::atomic<uint64_t> ts{0};
    std::mutex ackMu;
    std::vector<std::thread> ws;
    for (int w = 0; w < 4; w++) {
      ws.emplace_back([&, w] {
        for (int i = 0; i < 150; i++) {
          const uint64_t t = ts.fetch_add(1) + 1;
          const std::string k = "w" + std::to_string(w) + "-" + std::to_string(i);
          std::string v = k;
          if (i % 2 == 0) v.append(200, 'p');  // to the value log
          if (!(*db)->batchSet(TxnBatch({{k, v}}, t)).ok()) _exit(3);
          std::lock_guard<std::mutex> l(ackMu);
          Ack(ack, k + " " + std::to_string(t));
        }
      });
    }
    for (auto& t : ws) t.join();
    DoneAndWait(ack);
  });
  ASSERT_EQ(acked.size(), 601u);
  ASSERT_EQ(acked.back(), "done");
  auto db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  for (const std::string& line : acked) {
    if (line == "done") break;
    const std::string k = line.substr(0, line.find(' '));
    const int i = std::stoi(k.substr(k.find('-') + 1));
    std::string want = k;
    if (i % 2 == 0) want.append(200, 'p');
    ASSERT_EQ(Read(db.get(), k, 1 << 20), want) << line;
  }
}

// Writers keep sending while the database closes: every caller gets an
// answer (none is left waiting), each either its write's success or the
// blocked-writes error, and every acknowledged write is there after a
// reopen.
TEST_F(DBTest, CloseAnswersEveryCallerAndKeepsAcknowledgedWrites) {
  const Options opt = Small();
  auto db = OpenOrDie(opt);
  ASSERT_NE(db, nullptr);
  constexpr int kWriters = 8, kPerWriter = 400;
  std::atomic<uint64_t> ts{0};
  std::atomic<int> started{0};
  std::vector<std::vector<std::string>> acked(kWriters);
  std::vector<std::thread> ws;
  for (int w = 0; w < kWriters; w++) {
    ws.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; i++) {
        started.fetch_add(1);
        const std::string k = "w" + std::to_string(w) + "-" + std::to_string(i);
        Status s = db->batchSet(TxnBatch({{k, k}}, ts.fetch_add(1) + 1));
        if (s.ok()) {
          acked[w].push_back(k);
        } else {
          ASSERT_TRUE(s.Is(ErrBlockedWrites)) << s;
        }
      }
    });
  }
  while (started.load() < kWriters * kPerWriter / 4) std::this_thread::yield();
  ASSERT_TRUE(db->Close().ok());
  for (auto& t : ws) t.join();  // no caller is left waiting

  // After close every call answers at once: writes and bans refused as
  // blocked, reads, syncs and subscriptions as closed; Close again is ok.
  EXPECT_TRUE(db->batchSet({At("late", 1, "x")}).Is(ErrBlockedWrites));
  EXPECT_TRUE(db->get(y::KeyWithTs("w0-0", 1)).status().Is(ErrDBClosed));
  EXPECT_TRUE(db->Sync().Is(ErrDBClosed));
  EXPECT_FALSE(db->BanNamespace(1).ok());
  EXPECT_TRUE(
      db->Subscribe(Context::Background(), [](const vallowpb4::KVList&) { return Status(); }, {})
          .Is(ErrDBClosed));
  EXPECT_TRUE(db->Close().ok());
  db.reset();

  db = OpenOrDie(opt);
  ASSERT_NE(db, nullptr);
  size_t total = 0;
  for (const auto& keys : acked) {
    for (const std::string& k : keys) ASSERT_EQ(Read(db.get(), k, 1 << 20), k);
    total += keys.size();
  }
  EXPECT_GT(total, 0u);
  // Closing with an empty active memtable leaves no memtable log behind.
  ASSERT_TRUE(db->Close().ok());
  for (const auto& f : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(f.path().extension(), ".mem") << f.path();
  }
}

// Asynchronous writes: every callback runs with its write's outcome, also
// for writes still queued when the database closes.
TEST_F(DBTest, AsyncWritesAllGetTheirCallbacks) {
  auto db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  constexpr int kWrites = 300;
  std::atomic<int> ok{0}, calls{0};
  for (int i = 0; i < kWrites; i++) {
    const std::string k = "a" + std::to_string(i);
    ASSERT_TRUE(db->batchSetAsync(TxnBatch({{k, k}}, i + 1), [&](Status s) {
                    calls.fetch_add(1);
                    if (s.ok()) ok.fetch_add(1);
                  }).ok());
  }
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(calls.load(), kWrites);  // Close waits for the callbacks
  EXPECT_EQ(ok.load(), kWrites);     // queued before Close: all written
}

// A drop blocks writes: a second block fails, writes fail meanwhile, and
// they are accepted again once unblocked.
TEST_F(DBTest, BlockedWrites) {
  auto db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->blockWrite().ok());
  EXPECT_TRUE(db->blockWrite().Is(ErrBlockedWrites));
  Status s = db->batchSet({At("k", 1, "v")});
  EXPECT_EQ(s.message(), "Writes are blocked, possibly due to DropAll or Close");
  db->unblockWrite();
  EXPECT_TRUE(db->batchSet({At("k", 1, "v")}).ok());
  EXPECT_EQ(Read(db.get(), "k", 1), "v");
}

// The directory lock: one writer at a time, readers together but not with a
// writer, and a read-only open never creates a directory.
TEST_F(DBTest, DirectoryLock) {
  const Options rw = Small();
  const Options ro = Small().WithReadOnly(true);
  {
    auto db = OpenOrDie(rw);  // creates the database
    ASSERT_NE(db, nullptr);
    std::ifstream lock(dir_.path() + "/LOCK");
    std::string pid;
    std::getline(lock, pid);
    EXPECT_EQ(pid, std::to_string(::getpid()));
  }
  struct Case {
    const char* name;
    Options first, second;
    bool secondOpens;
  };
  const std::vector<Case> cases = {
      {"two writers", rw, rw, false},
      {"writer then reader", rw, ro, false},
      {"reader then writer", ro, rw, false},
      {"two readers", ro, ro, true},
  };
  for (const Case& c : cases) {
    auto first = OpenOrDie(c.first);
    ASSERT_NE(first, nullptr) << c.name;
    auto second = DB::Open(c.second);
    EXPECT_EQ(second.ok(), c.secondOpens) << c.name;
    if (!second.ok()) {
      EXPECT_NE(
          second.status().message().find("Cannot acquire directory lock on \"" + dir_.path() +
                                         "\".  Another process is using this Vallow database."),
          std::string::npos)
          << c.name << ": " << second.status();
    }
  }
  // The same directory named twice, relatively and absolutely, is locked
  // once.
  {
    const std::string cwd = fs::current_path();
    fs::current_path(fs::path(dir_.path()).parent_path());
    auto db = DB::Open(rw.WithDir(fs::path(dir_.path()).filename()).WithValueDir(dir_.path()));
    fs::current_path(cwd);
    EXPECT_TRUE(db.ok()) << db.status();
  }
  const std::string missing = dir_.path() + "/missing";
  auto r = DB::Open(ro.WithDir(missing).WithValueDir(missing));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Cannot find directory \"" + missing + "\" for read-only open");
  EXPECT_FALSE(fs::exists(missing));
}

// Banned namespaces: writes and reads of keys in a banned namespace are
// refused, a key too short to hold a namespace is not, and the ban survives
// a reopen, both from the memtable log and from a table.
TEST_F(DBTest, BannedNamespaces) {
  auto ns = [](uint64_t n, std::string_view rest) {
    std::string k(8, '\0');
    y::PutBigEndian64(k.data(), n);
    return k + std::string(rest);
  };
  {
    auto db = OpenOrDie(Small());
    ASSERT_NE(db, nullptr);
    Status s = db->BanNamespace(7);
    EXPECT_EQ(s.message(),
              "Invalid API request. Not allowed to perform this action when NamespaceMode is "
              "not set.");
    EXPECT_TRUE(db->isBanned(ns(7, "x")).ok());
  }
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed: the bans are in a table" : "killed: the bans are in the log");
    TempDir dir;
    const Options opt = Small().WithDir(dir.path()).WithValueDir(dir.path()).WithNamespaceOffset(0);
    auto ban = [&](DB* db) {
      ASSERT_TRUE(db->BanNamespace(7).ok());
      ASSERT_TRUE(db->BanNamespace(9).ok());
    };
    if (closed) {
      auto db = OpenOrDie(opt);
      ASSERT_NE(db, nullptr);
      ban(db.get());
      ASSERT_TRUE(db->Close().ok());
    } else {
      const auto lines = RunChildThenKill([&](int ack) {
        auto db = DB::Open(opt);
        if (!db.ok()) _exit(2);
        ban(db->get());
        DoneAndWait(ack);
      });
      ASSERT_EQ(lines, std::vector<std::string>{"done"});
    }
    auto db = OpenOrDie(opt);
    ASSERT_NE(db, nullptr);
    std::vector<uint64_t> banned = db->BannedNamespaces();
    std::sort(banned.begin(), banned.end());
    EXPECT_EQ(banned, (std::vector<uint64_t>{7, 9}));
    struct Case {
      std::string key;
      bool refused;
    };
    const std::vector<Case> cases = {{ns(7, "a"), true},
                                     {ns(9, "zz"), true},
                                     {ns(8, "a"), false},
                                     {ns(7, ""), false},
                                     {y::KeyWithTs(ns(7, "a"), 3), true}};
    for (const Case& c : cases) {
      Status s = db->isBanned(c.key);
      EXPECT_EQ(!s.ok(), c.refused) << c.key.size();
      if (c.refused) {
        EXPECT_EQ(s.message(), "Key is using the banned prefix");
      }
    }
  }
}

// Subscribers get the written entries whose keys match their prefixes.
TEST_F(DBTest, SubscribersSeeWrites) {
  auto db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  auto ctx = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::vector<std::string> seen;
  vallowpb4::Match m;
  m.set_prefix("sub/");
  std::thread sub([&] {
    Status s = db->Subscribe(ctx,
                             [&](const vallowpb4::KVList& list) {
                               std::lock_guard<std::mutex> l(mu);
                               for (const auto& kv : list.kv())
                                 seen.push_back(kv.key() + "=" + kv.value());
                               return Status();
                             },
                             {m});
    EXPECT_TRUE(s.Is(ErrContextCanceled)) << s;
  });
  while (db->pub()->noOfSubscribers() == 0) std::this_thread::yield();
  ASSERT_TRUE(db->batchSet(TxnBatch({{"sub/a", "1"}, {"other", "2"}}, 3)).ok());
  ASSERT_TRUE(db->batchSet(TxnBatch({{"sub/b", std::string(100, 'x')}}, 4)).ok());
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (seen.size() >= 2) break;
    }
    std::this_thread::yield();
  }
  ctx->Cancel();
  sub.join();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"sub/a=1", "sub/b=" + std::string(100, 'x')}));
}

// A rotation that cannot make its new memtable log (here: the file is in
// the way) fails the writes that needed it, and only those: every caller
// gets its own outcome, a failed write is not visible, an acknowledged one
// is, and writes go through again once the obstacle is gone.
TEST_F(DBTest, FailedRotationFailsOnlyTheWritesThatNeedIt) {
  const Options opt = Small();
  auto db = OpenOrDie(opt);
  ASSERT_NE(db, nullptr);
  // The active memtable is 00001.mem; its successor will be 00002.mem.
  const std::string next = dir_.path() + "/00002.mem";
  { std::ofstream(next) << "in the way"; }

  // Queued all at once, the requests are written in large groups, and the
  // rotation falls inside one: requests before it in that group succeed.
  constexpr int kRequests = 600;
  std::vector<Request*> reqs;
  for (int i = 0; i < kRequests; i++) {
    const std::string k = "k" + std::to_string(i);
    auto r = db->sendToWriteCh(TxnBatch({{k, k + std::string(30, '.')}}, i + 1));
    ASSERT_TRUE(r.ok()) << r.status();
    reqs.push_back(*r);
  }
  std::vector<std::string> ok, failed;
  for (int i = 0; i < kRequests; i++) {
    Status s = reqs[i]->Wait();
    const std::string k = "k" + std::to_string(i);
    if (s.ok()) {
      ok.push_back(k);
    } else {
      EXPECT_NE(s.message().find("cannot create new mem table"), std::string::npos) << s;
      failed.push_back(k);
    }
  }
  ASSERT_FALSE(ok.empty());
  ASSERT_FALSE(failed.empty());  // 600 writes of ~70 bytes overflow 16 KiB
  EXPECT_EQ(ok.size() + failed.size(), size_t{kRequests});
  for (const std::string& k : ok) ASSERT_EQ(Read(db.get(), k, 1 << 20), k + std::string(30, '.'));
  for (const std::string& k : failed) ASSERT_EQ(Read(db.get(), k, 1 << 20), "<none>") << k;

  fs::remove(next);
  ASSERT_TRUE(db->batchSet(TxnBatch({{"after", "x"}}, kRequests + 1)).ok());
  ASSERT_TRUE(db->Close().ok());
  db = OpenOrDie(opt);
  ASSERT_NE(db, nullptr);
  for (const std::string& k : ok) ASSERT_EQ(Read(db.get(), k, 1 << 20), k + std::string(30, '.'));
  EXPECT_EQ(Read(db.get(), "after", 1 << 20), "x");
}

// After a crash the memtable log is longer than its records: a read-only
// open refuses it (it may not truncate), a read-write open repairs it, and
// then a read-only open serves the data.
TEST_F(DBTest, ReadOnlyOpenAfterACrash) {
  const Options opt = Small();
  const auto lines = RunChildThenKill([&](int ack) {
    auto db = DB::Open(opt);
    if (!db.ok()) _exit(2);
    if (!(*db)->batchSet(TxnBatch({{"k", "v"}}, 3)).ok()) _exit(3);
    DoneAndWait(ack);
  });
  ASSERT_EQ(lines, std::vector<std::string>{"done"});
  auto ro = DB::Open(opt.WithReadOnly(true));
  ASSERT_FALSE(ro.ok());
  EXPECT_TRUE(ro.status().Is(ErrTruncateNeeded)) << ro.status();
  {
    auto rw = OpenOrDie(opt);
    ASSERT_NE(rw, nullptr);
  }
  auto db = OpenOrDie(opt.WithReadOnly(true));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Read(db.get(), "k", 10), "v");
  // A read-only database takes no writes, and creates no file for one.
  EXPECT_TRUE(db->batchSet({At("x", 4, "y")}).Is(ErrReadOnlyTxn));
  const auto before = std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator());
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), before);
}

// A power loss after acknowledged synced writes: every new memtable log,
// value-log file and table was made durable, name included, before anything
// that depends on it, so every acknowledged write is there after the
// restart, across rotations and flushes.
TEST_F(DBTest, PowerLossKeepsAcknowledgedSyncedWrites) {
  z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
  const Options opt = Small().WithSyncWrites(true).WithFS(&ffs);
  std::vector<std::string> acked;
  {
    auto db = OpenOrDie(opt);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 400; i++) {
      const std::string k = "k" + std::to_string(i);
      std::string v = k + std::string(40, '.');
      if (i % 50 == 0) v.append(100, 'p');  // to the value log
      ASSERT_TRUE(db->batchSet(TxnBatch({{k, v}}, i + 1)).ok());
      acked.push_back(k);
    }
    db->waitForFlushForTest();
    // The power goes: nothing of the close reaches the disk.
    ffs.SetFailAllWrites(true);
    (void)db->Close();
  }
  ffs.SetFailAllWrites(false);
  ASSERT_TRUE(ffs.DropUnsyncedData().ok());

  auto db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  for (size_t i = 0; i < acked.size(); i++) {
    std::string v = acked[i] + std::string(40, '.');
    if (i % 50 == 0) v.append(100, 'p');
    ASSERT_EQ(Read(db.get(), acked[i], 1 << 20), v);
  }
}

// With compactors running, flushed tables move out of level 0 while writes
// go on and level 0 stays below its stall; every version stays readable
// across a close that compacts level 0 once more, and the reports agree
// with what is on disk.
TEST_F(DBTest, CompactorsDrainLevelZeroAndKeepEveryKey) {
  const Options opt = Small()
                          .WithNumCompactors(2)
                          .WithNumLevelZeroTables(2)
                          .WithNumLevelZeroTablesStall(4)
                          .WithBaseTableSize(32 << 10)
                          .WithBaseLevelSize(64 << 10)
                          .WithCompactL0OnClose(true);
  constexpr int kKeys = 2000;
  auto value = [](int k, uint64_t ts) {
    std::string v = "v" + std::to_string(k) + "@" + std::to_string(ts);
    if (k % 5 == 0) v.append(100, 'x');  // to the value log
    return v;
  };
  {
    auto db = OpenOrDie(opt);
    ASSERT_NE(db, nullptr);
    for (uint64_t ts : {10, 20}) {
      for (int k = 0; k < kKeys; k += 20) {
        std::vector<Entry> batch;
        for (int j = k; j < k + 20; j++)
          batch.push_back(At("key" + std::to_string(j), ts, value(j, ts)));
        ASSERT_TRUE(db->batchSet(std::move(batch)).ok());
      }
    }
    db->waitForFlushForTest();
    for (int k = 0; k < kKeys; k += 13) {
      ASSERT_EQ(Read(db.get(), "key" + std::to_string(k), 15), value(k, 10)) << k;
      ASSERT_EQ(Read(db.get(), "key" + std::to_string(k), 25), value(k, 20)) << k;
    }
    EXPECT_TRUE(db->VerifyChecksum().ok());
    EXPECT_FALSE(db->Tables().empty());
    EXPECT_NE(db->LevelsToString().find("Level Done"), std::string::npos);
    ASSERT_TRUE(db->Close().ok());
  }
  auto db = OpenOrDie(opt.WithNumCompactors(0));
  ASSERT_NE(db, nullptr);
  int level0 = 0, deeper = 0;
  for (const TableInfo& t : db->Tables()) (t.Level == 0 ? level0 : deeper)++;
  EXPECT_LT(level0, 4);  // NumLevelZeroTablesStall
  EXPECT_GT(deeper, 0);
  for (int k = 0; k < kKeys; k += 13) {
    ASSERT_EQ(Read(db.get(), "key" + std::to_string(k), 25), value(k, 20)) << k;
  }
  EXPECT_TRUE(db->Close().ok());
  EXPECT_FALSE(db->VerifyChecksum().ok());  // closed
}

// A close's own flush can bring level 0 to its trigger just as the
// compactors stop. The close then compacts level 0 itself, so that the next
// open does not begin by rewriting the base level under its readers; below
// the trigger, or without compactors, it leaves level 0 as it is.
TEST_F(DBTest, CloseCompactsLevelZeroWhenDue) {
  struct Case {
    std::string name;
    int flushedBefore;  // level-0 tables before the watched open
    int compactors;     // of the watched open
    bool compacted;     // level 0 empty after its close
  };
  // The trigger is 3 tables; the watched close flushes one more.
  const std::vector<Case> cases = {
      {"the close's flush reaches the trigger", 2, 2, true},
      {"below the trigger", 1, 2, false},
      {"no compactors", 2, 0, false},
  };
  constexpr int kKeys = 50;
  for (const Case& c : cases) {
    const std::string dir = dir_.Path(std::to_string(&c - cases.data()));
    const Options opt = Small()
                            .WithDir(dir)
                            .WithValueDir(dir)
                            .WithNumLevelZeroTables(3)
                            .WithNumLevelZeroTablesStall(10);
    // Every open writes every key once more; its close flushes them into
    // one level-0 table over the whole key range.
    auto writeAll = [&](int compactors, uint64_t ts) {
      auto db = OpenOrDie(opt.WithNumCompactors(compactors));
      ASSERT_NE(db, nullptr) << c.name;
      for (int k = 0; k < kKeys; k++) {
        const std::string key = "key" + std::to_string(k);
        ASSERT_TRUE(db->batchSet(TxnBatch({{key, key + "@" + std::to_string(ts)}}, ts)).ok());
      }
      ASSERT_TRUE(db->Close().ok()) << c.name;
    };
    uint64_t ts = 1;
    for (int i = 0; i < c.flushedBefore; i++) writeAll(0, ts++);
    writeAll(c.compactors, ts);

    auto db = OpenOrDie(opt.WithNumCompactors(0));
    ASSERT_NE(db, nullptr) << c.name;
    int level0 = 0, deeper = 0;
    for (const TableInfo& t : db->Tables()) (t.Level == 0 ? level0 : deeper)++;
    if (c.compacted) {
      EXPECT_EQ(level0, 0) << c.name;
      EXPECT_GT(deeper, 0) << c.name;
    } else {
      EXPECT_EQ(level0, c.flushedBefore + 1) << c.name;
      EXPECT_EQ(deeper, 0) << c.name;
    }
    for (int k = 0; k < kKeys; k++) {
      const std::string key = "key" + std::to_string(k);
      ASSERT_EQ(Read(db.get(), key, ts + 1), key + "@" + std::to_string(ts)) << c.name;
      ASSERT_EQ(Read(db.get(), key, ts - 1), key + "@" + std::to_string(ts - 1)) << c.name;
    }
  }
}

// A flush that keeps failing is given up at close, its memtable's log kept.
// The memtables queued behind it must then keep theirs too: flushing a newer
// one first would break the oldest-first order of the immutable list.
TEST_F(DBTest, CloseKeepsEveryLogBehindAFlushThatWasGivenUp) {
  z::FaultInjectionFileSystem ffs;
  const Options opt = Small().WithNumMemtables(4).WithFS(&ffs);
  // No table can be created: the first flush fails and waits to retry.
  ffs.FailOn(z::FileOp::kOpen, ".sst", 0, -1);
  std::vector<std::string> keys;
  {
    auto db = OpenOrDie(opt);
    ASSERT_NE(db, nullptr);
    for (int i = 0; db->numImmutableForTest() < 2; i++) {
      ASSERT_LT(i, 10000);
      const std::string k = "k" + std::to_string(i);
      ASSERT_TRUE(db->batchSet(TxnBatch({{k, k + std::string(40, '.')}}, i + 1)).ok());
      keys.push_back(k);
    }
    // The disk recovers while the first flush waits for its retry.
    ffs.ClearFaults();
    (void)db->Close();
  }
  auto db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  for (const std::string& k : keys) ASSERT_EQ(Read(db.get(), k, 1 << 20), k + std::string(40, '.'));
}

// Close must end while every flush fails and the flush queue is full: the
// memtables it cannot flush keep their logs for the next open.
TEST_F(DBTest, CloseEndsWhileFlushesKeepFailing) {
  z::FaultInjectionFileSystem ffs;
  const Options opt = Small().WithFS(&ffs);  // two memtables may wait
  ffs.FailOn(z::FileOp::kOpen, ".sst", 0, -1);
  std::vector<std::string> keys;
  auto db = OpenOrDie(opt);
  ASSERT_NE(db, nullptr);
  // One memtable with the flusher, two in its queue, and a few writes in
  // the active one.
  for (int i = 0; db->numImmutableForTest() < 3 || keys.size() % 8 != 7; i++) {
    ASSERT_LT(i, 10000);
    const std::string k = "k" + std::to_string(i);
    ASSERT_TRUE(db->batchSet(TxnBatch({{k, k + std::string(40, '.')}}, i + 1)).ok());
    keys.push_back(k);
  }
  auto closed = std::async(std::launch::async, [&] { return db->Close(); });
  const bool ended = closed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Unstick a hanging close so that the test ends either way.
  ffs.ClearFaults();
  closed.wait();
  ASSERT_TRUE(ended) << "Close waited for a flush queue that never drained";
  db.reset();

  db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  for (const std::string& k : keys) ASSERT_EQ(Read(db.get(), k, 1 << 20), k + std::string(40, '.'));
}

// An encrypted database flushes, compacts and reopens: its tables and value
// log are read back with the same key, and refused with another.
TEST_F(DBTest, EncryptedDatabaseFlushesAndReopens) {
  const std::string key(32, 'k');
  const Options opt = Small()
                          .WithEncryptionKey(key)
                          .WithBlockCacheSize(1 << 20)
                          .WithIndexCacheSize(1 << 20)
                          .WithNumCompactors(2);
  auto value = [](int k) {
    std::string v = "v" + std::to_string(k);
    if (k % 4 == 0) v.append(100, 'x');  // to the value log
    return v;
  };
  constexpr int kKeys = 1500;
  {
    auto db = OpenOrDie(opt);
    ASSERT_NE(db, nullptr);
    for (int k = 0; k < kKeys; k += 10) {
      std::vector<Entry> batch;
      for (int j = k; j < k + 10; j++) batch.push_back(At("key" + std::to_string(j), 10, value(j)));
      ASSERT_TRUE(db->batchSet(std::move(batch)).ok());
    }
    db->waitForFlushForTest();
    EXPECT_FALSE(db->Tables().empty());
    ASSERT_TRUE(db->Close().ok());
  }
  {
    auto db = OpenOrDie(opt);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(db->VerifyChecksum().ok());
    for (int k = 0; k < kKeys; k += 7) {
      ASSERT_EQ(Read(db.get(), "key" + std::to_string(k), 20), value(k)) << k;
    }
    ASSERT_TRUE(db->Close().ok());
  }
  auto wrong = DB::Open(opt.WithEncryptionKey(std::string(32, 'w')));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.status().message().find("Encryption key mismatch"), std::string::npos)
      << wrong.status();
}

}  // namespace
}  // namespace vallow
