// The public Database and Transaction: bad input at open, calls on a closed
// database, and acknowledged transactions across a kill -9.

#include "vallow/database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

// Every file under `dir` with its bytes: "left as they were" compares two.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[e.path().string()] = std::move(bytes).str();
  }
  return out;
}

DatabaseOptions Quiet(const std::string& dir) {
  DatabaseOptions o;
  o.dir = dir;
  o.quiet = getenv("VALLOW_TEST_LOG") == nullptr;
  o.memtable_size = 1 << 20;  // small logs: quick to make and to replay
  o.value_threshold = 1024;
  o.extra = "valuelogfilesize=4194304";  // small value-log files too
  return o;
}

// Writes keys k0..k{n-1} in one transaction each, a value that reaches the
// value log for every third (enough for two value-log files of 1 MiB), then
// closes.
void Fill(const DatabaseOptions& opt, int n) {
  auto db = Database::Open(opt);
  ASSERT_TRUE(db.ok()) << db.status();
  for (int i = 0; i < n; i++) {
    std::string v = "v" + std::to_string(i);
    if (i % 3 == 0) v.append(20000, 'x');
    ASSERT_TRUE(
        (*db)->Update([&](Transaction& t) { return t.Set("k" + std::to_string(i), v); }).ok());
  }
  ASSERT_TRUE((*db)->Close().ok());
}

// Each case damages or withholds one thing; the open (or, for a value the
// tree points to in a missing file, the read) fails with an error that names
// what is wrong, and every file is left as it was.
TEST(DatabaseTest, BadInputIsReportedAndLeavesTheFilesAlone) {
  struct Case {
    const char* name;
    // Prepares the directory after Fill; may change the options.
    std::function<void(const std::string& dir, DatabaseOptions* opt)> damage;
    std::string want;        // a part of the error message
    bool atRead = false;     // the open succeeds; reading k0 fails
    bool encrypted = false;  // written with `key`
  };
  const std::string key(32, 'K'), otherKey(32, 'O');
  auto firstWith = [](const std::string& dir, const std::string& ext) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ext) return e.path().string();
    }
    return std::string();
  };
  const std::vector<Case> cases = {
      {"not a database: the manifest is text",
       [](const std::string& dir, DatabaseOptions*) {
         std::ofstream(dir + "/MANIFEST", std::ios::trunc) << "hello, I am a text file\n";
       },
       "manifest"},
      {"not a database: the directory is a file",
       [](const std::string& dir, DatabaseOptions* o) { o->dir = dir + "/MANIFEST"; }, "MANIFEST"},
      {"wrong encryption key",
       [&](const std::string&, DatabaseOptions* o) { o->encryption_key = otherKey; },
       "Encryption key mismatch", false, true},
      {"missing encryption key", [](const std::string&, DatabaseOptions*) {},
       "Encryption key mismatch", false, true},
      {"a table the manifest names is gone",
       [&](const std::string& dir, DatabaseOptions*) {
         ASSERT_FALSE(firstWith(dir, ".sst").empty());
         fs::remove(firstWith(dir, ".sst"));
       },
       "file does not exist for table"},
      {"a table replaced by garbage",
       [&](const std::string& dir, DatabaseOptions*) {
         const std::string t = firstWith(dir, ".sst");
         ASSERT_FALSE(t.empty());
         const auto n = fs::file_size(t);
         std::ofstream(t, std::ios::trunc) << std::string(n, '\x5a');
       },
       ".sst"},
      {"a value pointer into a missing value-log file",
       [&](const std::string& dir, DatabaseOptions*) { fs::remove(dir + "/000001.vlog"); },
       "file with ID: 1 not found", /*atRead=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DatabaseOptions opt = Quiet(dir.path());
    if (c.encrypted) opt.encryption_key = key;
    opt.memtable_size = 64 << 10;  // a few tables
    opt.value_threshold = 1000;
    opt.extra = "valuelogfilesize=1048576";
    Fill(opt, 200);
    if (HasFailure()) return;
    DatabaseOptions bad = Quiet(dir.path());
    bad.memtable_size = opt.memtable_size;
    bad.value_threshold = opt.value_threshold;
    bad.extra = opt.extra;
    c.damage(dir.path(), &bad);
    const auto before = Snapshot(dir.path());
    auto db = Database::Open(bad);
    if (c.atRead) {
      ASSERT_TRUE(db.ok()) << db.status();
      Status s = (*db)->View([](Transaction& t) { return t.Get("k0").status(); });
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.message().find(c.want), std::string::npos) << s;
      (void)(*db)->Close();
      // The close may write what a writable database always writes (a new
      // memtable log, a flushed table); nothing that was there changed.
      const auto after = Snapshot(dir.path());
      for (const auto& [path, bytes] : before) {
        if (path.ends_with("MANIFEST") || path.ends_with("KEYREGISTRY")) continue;
        auto it = after.find(path);
        ASSERT_NE(it, after.end()) << path;
        EXPECT_EQ(it->second, bytes) << path;
      }
      continue;
    }
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.status().message().find(c.want), std::string::npos) << db.status();
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// Another process holds the directory: the open fails with the lock
// message and nothing changes; read-only openers share it among themselves.
TEST(DatabaseTest, DirectoryHeldByAnotherProcess) {
  TempDir dir;
  Fill(Quiet(dir.path()), 3);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto db = Database::Open(Quiet(dir.path()));
    (void)!::write(ready[1], db.ok() ? "y" : "n", 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const auto before = Snapshot(dir.path());
  for (bool readOnly : {false, true}) {
    DatabaseOptions o = Quiet(dir.path());
    o.read_only = readOnly;
    auto db = Database::Open(o);
    ASSERT_FALSE(db.ok()) << readOnly;
    EXPECT_NE(db.status().message().find("Cannot acquire directory lock on \"" + dir.path() +
                                         "\".  Another process is using this Vallow database."),
              std::string::npos)
        << db.status();
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The killed writer left its memtable log for a writer to replay.
  Fill(Quiet(dir.path()), 0);

  DatabaseOptions ro = Quiet(dir.path());
  ro.read_only = true;
  auto a = Database::Open(ro);
  ASSERT_TRUE(a.ok()) << a.status();
  auto b = Database::Open(ro);
  ASSERT_TRUE(b.ok()) << b.status();
  Status s = (*b)->View([](Transaction& t) {
    auto v = t.Get("k1");
    if (!v.ok()) return v.status();
    return *v == "v1" ? Status() : Status::Internal("wrong value " + *v);
  });
  EXPECT_TRUE(s.ok()) << s;
}

// An iterator through the public interface: prefix, both directions, the
// transaction's own pending writes, deleted keys hidden; and none on an
// ended transaction.
TEST(DatabaseTest, IteratorSeesTheSnapshotAndPendingWrites) {
  TempDir dir;
  auto db = Database::Open(Quiet(dir.path()));
  ASSERT_TRUE(db.ok()) << db.status();
  ASSERT_TRUE((*db)
                  ->Update([](Transaction& t) {
                    for (const char* k : {"a1", "a2", "a3", "b1"}) {
                      Status s = t.Set(k, std::string("v") + k);
                      if (!s.ok()) return s;
                    }
                    return Status();
                  })
                  .ok());
  auto txn = (*db)->NewTransaction(true);
  ASSERT_TRUE(txn->Delete("a2").ok());
  ASSERT_TRUE(txn->Set("a4", "va4").ok());
  struct Case {
    bool reverse;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{false, {"a1=va1", "a3=va3", "a4=va4"}},
                                         {true, {"a4=va4", "a3=va3", "a1=va1"}}}) {
    IterationOptions o;
    o.prefix = "a";
    o.reverse = c.reverse;
    auto it = txn->NewIterator(o);
    ASSERT_TRUE(it.ok()) << it.status();
    std::vector<std::string> got;
    for ((*it)->Rewind(); (*it)->Valid(); (*it)->Next()) {
      auto v = (*it)->Value();
      ASSERT_TRUE(v.ok()) << v.status();
      got.push_back(std::string((*it)->Key()) + "=" + *v);
    }
    EXPECT_TRUE((*it)->status().ok());
    EXPECT_EQ(got, c.want) << c.reverse;
  }
  txn->Discard();
  auto after = txn->NewIterator();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.status().Is(ErrDiscardedTxn));
}

// After Close every call fails with an error; none crashes or hangs.
TEST(DatabaseTest, EveryCallOnAClosedDatabaseFails) {
  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory);
    TempDir dir;
    DatabaseOptions o = Quiet(inMemory ? "" : dir.path());
    o.in_memory = inMemory;
    auto db = Database::Open(o);
    ASSERT_TRUE(db.ok()) << db.status();
    ASSERT_TRUE((*db)->Update([](Transaction& t) { return t.Set("a", "1"); }).ok());
    std::unique_ptr<Transaction> open = (*db)->NewTransaction(true);
    ASSERT_TRUE(open->Set("b", "2").ok());
    ASSERT_TRUE((*db)->Close().ok());
    EXPECT_TRUE((*db)->IsClosed());
    EXPECT_TRUE((*db)->Close().Is(ErrDBClosed));
    EXPECT_TRUE((*db)->Sync().Is(ErrDBClosed));
    EXPECT_FALSE((*db)->Update([](Transaction& t) { return t.Set("c", "3"); }).ok());
    EXPECT_FALSE((*db)->View([](Transaction& t) { return t.Get("a").status(); }).ok());
    auto t = (*db)->NewTransaction(true);
    EXPECT_FALSE(t->Get("a").ok());
    EXPECT_FALSE(t->Set("c", "3").ok() && t->Commit().ok());
    EXPECT_FALSE(open->Commit().ok());  // begun before the close
    if (inMemory) {
      EXPECT_EQ((*db)->Size(), (std::pair<int64_t, int64_t>(0, 0)));
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
}

// A child commits transactions of three keys each and reports every
// acknowledged commit through a pipe; the parent kills it with SIGKILL at
// some point and reopens. Every acknowledged transaction is there in full;
// any other is there in full or not at all. A kill leaves the page cache,
// so without SyncWrites all acknowledged ones survive as well. Several
// cycles on one directory: each reopen continues from the last.
TEST(DatabaseTest, AcknowledgedTransactionsSurviveKill) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync);
    TempDir dir;
    DatabaseOptions opt = Quiet(dir.path());
    opt.sync_writes = sync;
    opt.memtable_size = 64 << 10;  // rotations and flushes while it runs
    opt.value_threshold = 100;
    std::set<int> acked;
    int next = 0;
    for (int cycle = 0; cycle < 3; cycle++) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const int from = next;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        auto db = Database::Open(opt);
        if (!db.ok()) _exit(2);
        for (int i = from;; i++) {
          Status s = (*db)->Update([i](Transaction& t) {
            for (const char* part : {"a", "b", "c"}) {
              std::string v = std::to_string(i) + part;
              if (i % 4 == 0) v.append(300, 'v');  // to the value log
              Status e = t.Set(std::string(part) + std::to_string(i), v);
              if (!e.ok()) return e;
            }
            return Status();
          });
          if (!s.ok()) _exit(3);
          const std::string line = std::to_string(i) + "\n";
          if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            _exit(4);
          }
        }
      }
      ::close(fds[1]);
      // Kill after a number of acknowledgements that differs per cycle.
      const int stopAfter = 150 + 170 * cycle;
      std::string cur;
      int got = 0;
      char c;
      while (got < stopAfter && ::read(fds[0], &c, 1) == 1) {
        if (c != '\n') {
          cur.push_back(c);
          continue;
        }
        acked.insert(std::stoi(cur));
        next = std::max(next, std::stoi(cur) + 1);
        cur.clear();
        got++;
      }
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ::close(fds[0]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
      ASSERT_EQ(got, stopAfter);

      auto db = Database::Open(opt);
      ASSERT_TRUE(db.ok()) << db.status();
      // Beyond the acknowledged ones, a transaction may have committed
      // before the kill: search a little past the last acknowledgement.
      for (int i = 0; i < next + 50; i++) {
        int present = 0;
        Status s = (*db)->View([&](Transaction& t) {
          for (const char* part : {"a", "b", "c"}) {
            auto v = t.Get(std::string(part) + std::to_string(i));
            if (v.status().Is(ErrKeyNotFound)) continue;
            if (!v.ok()) return v.status();
            std::string want = std::to_string(i) + part;
            if (i % 4 == 0) want.append(300, 'v');
            if (*v != want) return Status::Internal("wrong value for " + std::to_string(i));
            present++;
          }
          return Status();
        });
        ASSERT_TRUE(s.ok()) << s;
        if (acked.count(i)) {
          ASSERT_EQ(present, 3) << "acknowledged transaction " << i << " cycle " << cycle;
        } else {
          ASSERT_TRUE(present == 0 || present == 3) << "partial transaction " << i;
          if (present == 3 && i >= next) next = i + 1;
        }
      }
      ASSERT_TRUE((*db)->Close().ok());
    }
  }
}

}  // namespace
}  // namespace vallow
