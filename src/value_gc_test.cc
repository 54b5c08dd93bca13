#include "value_gc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/temp_dir_testutil.h"
#include "compaction.h"
#include "db.h"
#include "item.h"
#include "levels.h"
#include "logger.h"
#include "meta.h"
#include "txn.h"
#include "y/key.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

// A value of `n` bytes that names its key and version, so that a wrong
// version or a torn copy is seen.
std::string Val(const std::string& k, int version, size_t n = 4096) {
  std::string v = k + "@" + std::to_string(version) + ":";
  v.resize(n, static_cast<char>('a' + version % 26));
  return v;
}

// Calls a hook for every information-level message (the hook runs on the
// logging thread, inside the engine).
class HookLogger : public Logger {
 public:
  std::function<void(std::string_view)> hook;
  void Log(LoggingLevel level, std::string_view msg) override {
    if (level >= LoggingLevel::INFO && hook) hook(msg);
  }
};

class ValueGCTest : public testing::Test {
 protected:
  // Values of 64 bytes and more go to the value log; 1 MiB files, so a
  // few hundred values fill several files.
  Options Opts() const {
    return DefaultOptions(dir_.path())
        .WithMemTableSize(1 << 20)
        .WithValueThreshold(64)
        .WithValueLogFileSize(1 << 20)
        .WithCompression(options::CompressionNone)
        .WithBlockCacheSize(0)
        .WithLogger(nullptr);
  }

  void OpenDB(const Options& opt) {
    auto r = DB::Open(opt);
    ASSERT_TRUE(r.ok()) << r.status();
    db_ = std::move(r).value();
  }

  void Put(const std::string& k, const std::string& v) {
    auto txn = db_->NewTransaction(true);
    ASSERT_TRUE(txn->Set(k, v).ok());
    ASSERT_TRUE(txn->Commit().ok());
  }

  // The value of `k` in `txn` (a fresh read transaction when null).
  std::string Get(const std::string& k, Txn* txn = nullptr) {
    std::unique_ptr<Txn> own;
    if (txn == nullptr) {
      own = db_->NewTransaction(false);
      txn = own.get();
    }
    auto item = txn->Get(k);
    if (!item.ok()) return "<" + item.status().ToString() + ">";
    auto v = item->ValueCopy();
    if (!v.ok()) return "<" + v.status().ToString() + ">";
    return *v;
  }

  // Every key reads its wanted value (a failure prints its head only).
  void ExpectValues(const std::map<std::string, std::string>& want, Txn* txn = nullptr) {
    for (const auto& [k, v] : want) {
      const std::string got = Get(k, txn);
      ASSERT_TRUE(got == v) << k << ": got " << got.substr(0, 60) << ", want " << v.substr(0, 20);
    }
  }

  uint32_t NewestFid() const { return db_->vlog()->sortedFids().back(); }

  // Every value-log file on disk is one the log knows: a collection leaves
  // none behind that nothing refers to.
  void ExpectNoStrayValueLogFiles() const {
    std::vector<uint32_t> onDisk;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().extension() == ".vlog")
        onDisk.push_back(static_cast<uint32_t>(std::stoul(e.path().stem().string())));
    }
    std::sort(onDisk.begin(), onDisk.end());
    EXPECT_EQ(onDisk, db_->vlog()->sortedFids());
  }

  std::string VlogPath(uint32_t fid) const { return vlogFilePath(dir_.path(), fid); }

  // Marks `bytes` of file `fid` as discardable, as compaction would.
  void Discard(uint32_t fid, int64_t bytes) {
    ASSERT_TRUE(db_->vlog()->updateDiscardStats({{fid, bytes}}).ok());
  }

  // Writes keys k000.. with value-log values until file 1 is full and the
  // writes have moved on to file 2; then overwrites the even keys (their
  // old values in file 1 become garbage). Returns the newest values.
  std::map<std::string, std::string> FillFirstFile() {
    std::map<std::string, std::string> want;
    for (int i = 0; NewestFid() < 2; i++) {
      const std::string k = fmt::format("k{:03d}", i);
      Put(k, Val(k, 1));
      want[k] = Val(k, 1);
    }
    for (auto& [k, v] : want) {
      if ((k.back() - '0') % 2 == 0) {
        Put(k, Val(k, 2));
        v = Val(k, 2);
      }
    }
    return want;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(ValueGCTest, RequestErrors) {
  OpenDB(Opts());
  struct Case {
    double ratio;
    Status want;
  } cases[] = {
      {0, ErrInvalidRequest},   {1.0, ErrInvalidRequest}, {-0.5, ErrInvalidRequest},
      {1.5, ErrInvalidRequest}, {0.5, ErrNoRewrite},  // no statistics at all
  };
  for (const Case& c : cases) {
    Status s = db_->RunValueLogGC(c.ratio);
    EXPECT_TRUE(s.Is(c.want)) << c.ratio << ": " << s;
  }
  EXPECT_EQ(ErrInvalidRequest.message(), "Invalid request");
  EXPECT_EQ(ErrNoRewrite.message(), "Value log GC attempt didn't result in any cleanup");

  // Statistics only for the file being written: never collected.
  Put("a", Val("a", 1));
  Discard(NewestFid(), 1 << 20);
  EXPECT_TRUE(db_->RunValueLogGC(0.01).Is(ErrNoRewrite));

  // After close every attempt is rejected, never a crash.
  ASSERT_TRUE(db_->Close().ok());
  Status s = db_->RunValueLogGC(0.5);
  EXPECT_TRUE(s.Is(ErrRejected)) << s;
  EXPECT_EQ(s.message(), "Value log GC request rejected");
  db_.reset();

  // In memory the mode error comes before the ratio check.
  OpenDB(DefaultOptions("").WithInMemory(true).WithLogger(nullptr));
  s = db_->RunValueLogGC(1.0);
  EXPECT_TRUE(s.Is(ErrGCInMemoryMode)) << s;
  EXPECT_EQ(s.message(), "Cannot run value log GC when DB is opened in InMemory mode");
}

// The ratio is measured against the file's size on disk.
TEST_F(ValueGCTest, DiscardRatioDecides) {
  OpenDB(Opts());
  const auto want = FillFirstFile();
  const int64_t size = static_cast<int64_t>(fs::file_size(VlogPath(1)));
  Discard(1, size * 6 / 10);
  EXPECT_TRUE(db_->RunValueLogGC(0.7).Is(ErrNoRewrite));
  EXPECT_TRUE(fs::exists(VlogPath(1)));
  ASSERT_TRUE(db_->RunValueLogGC(0.5).ok());
  EXPECT_FALSE(fs::exists(VlogPath(1)));
  ExpectValues(want);
  // The collected file's statistics are gone: nothing more to do.
  EXPECT_TRUE(db_->RunValueLogGC(0.5).Is(ErrNoRewrite));
}

// Statistics of a file deleted since are reset, and the next best file is
// collected in the same call.
TEST_F(ValueGCTest, StaleStatisticsAreSkipped) {
  OpenDB(Opts());
  const auto want = FillFirstFile();
  Discard(1, 600 << 10);
  Discard(77, 1 << 30);  // no such file
  ASSERT_TRUE(db_->RunValueLogGC(0.1).ok());
  EXPECT_FALSE(fs::exists(VlogPath(1)));
  EXPECT_EQ(db_->vlog()->discard()->Update(77, 0).value(), 0);
  ExpectValues(want);

  // The moved values survive a reopen.
  ASSERT_TRUE(db_->Close().ok());
  db_.reset();
  OpenDB(Opts());
  ExpectValues(want);
}

// A snapshot taken before the collection reads every value it could see
// before, also versions overwritten after the snapshot, once the file is
// gone; new readers see the newest values.
TEST_F(ValueGCTest, SnapshotReadsEveryValueAfterCollection) {
  OpenDB(Opts());
  const auto before = FillFirstFile();
  auto snap = db_->NewTransaction(false);
  std::map<std::string, std::string> after = before;
  for (auto& [k, v] : after) {
    if ((k.back() - '0') % 3 == 0) {
      Put(k, Val(k, 3));
      v = Val(k, 3);
    }
  }
  Discard(1, 900 << 10);
  ASSERT_TRUE(db_->RunValueLogGC(0.01).ok());
  ASSERT_FALSE(fs::exists(VlogPath(1)));
  ExpectValues(before, snap.get());
  ExpectValues(after);
}

// While database iterators are open the collected file stays on disk and
// readable through pointers taken before; the last close deletes it.
TEST_F(ValueGCTest, OpenIteratorsDeferDeletion) {
  OpenDB(Opts());
  const auto want = FillFirstFile();
  const std::string k = "k001";  // odd: its only value lies in file 1
  auto found = db_->get(y::KeyWithTs(k, UINT64_MAX));
  ASSERT_TRUE(found.ok() && (found->Meta & bitValuePointer));
  ValuePointer old;
  old.Decode(found->Value);
  ASSERT_EQ(old.Fid, 1u);

  db_->vlog()->incrIteratorCount();
  db_->vlog()->incrIteratorCount();
  Discard(1, 900 << 10);
  ASSERT_TRUE(db_->RunValueLogGC(0.01).ok());
  EXPECT_TRUE(fs::exists(VlogPath(1)));
  ValueLog::ReadResult rr;
  ASSERT_TRUE(db_->vlog()->Read(old, &rr).ok());
  EXPECT_EQ(rr.value(), want.at(k));
  rr.Release();
  // Marked for deletion: not offered again, not collected twice.
  EXPECT_EQ(db_->vlog()->sortedFids().front(), 2u);
  Discard(1, 900 << 10);
  EXPECT_FALSE(db_->RunValueLogGC(0.01).ok());

  ASSERT_TRUE(db_->vlog()->decrIteratorCount().ok());
  EXPECT_TRUE(fs::exists(VlogPath(1)));
  ASSERT_TRUE(db_->vlog()->decrIteratorCount().ok());
  EXPECT_FALSE(fs::exists(VlogPath(1)));
  ExpectValues(want);
}

// A second request while a collection runs is rejected at once: it is
// made from inside the first one, when that logs the start of its rewrite.
TEST_F(ValueGCTest, ConcurrentRequestIsRejected) {
  auto logger = std::make_shared<HookLogger>();
  std::atomic<DB*> target{nullptr};
  std::vector<Status> inner;  // written by the collecting thread only
  logger->hook = [&](std::string_view msg) {
    DB* db = target.load();
    if (db != nullptr && msg.rfind("Rewriting fid", 0) == 0) {
      inner.push_back(db->RunValueLogGC(0.01));
    }
  };
  OpenDB(Opts().WithLogger(logger));
  FillFirstFile();
  Discard(1, 900 << 10);
  target.store(db_.get());
  ASSERT_TRUE(db_->RunValueLogGC(0.01).ok());
  target.store(nullptr);
  // Closed here, while what the hook captures still lives: close logs too.
  db_.reset();
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_TRUE(inner[0].Is(ErrRejected)) << inner[0];
}

// Close while a collection runs: close waits for it, the collection's
// reads and writes are refused, and the file stays with every value.
TEST_F(ValueGCTest, CloseDuringCollection) {
  auto logger = std::make_shared<HookLogger>();
  std::atomic<DB*> target{nullptr};
  std::thread closer;
  Status closeErr;
  logger->hook = [&](std::string_view msg) {
    DB* db = target.load();
    if (db == nullptr || msg.rfind("Rewriting fid", 0) != 0) return;
    closer = std::thread([&, db] { closeErr = db->Close(); });
    while (!db->IsClosed()) std::this_thread::yield();
  };
  OpenDB(Opts().WithLogger(logger));
  const auto want = FillFirstFile();
  Discard(1, 900 << 10);
  target.store(db_.get());
  Status gc = db_->RunValueLogGC(0.01);
  target.store(nullptr);
  ASSERT_TRUE(closer.joinable());
  closer.join();
  EXPECT_FALSE(gc.ok());  // its reads or writes are refused
  EXPECT_TRUE(closeErr.ok()) << closeErr;
  EXPECT_TRUE(db_->RunValueLogGC(0.01).Is(ErrRejected));
  EXPECT_TRUE(fs::exists(VlogPath(1)));
  db_.reset();
  OpenDB(Opts());
  ExpectValues(want);
}

// Writers overwrite the keys of the collected file while it is rewritten:
// the copies, older versions, never hide the newer values.
TEST_F(ValueGCTest, RacingWritesKeepTheNewestValues) {
  OpenDB(Opts());
  const auto want = FillFirstFile();
  std::vector<std::string> keys;
  for (const auto& kv : want) keys.push_back(kv.first);
  Discard(1, 900 << 10);

  std::map<std::string, int> last;  // newest committed round per key; writer only
  Status werr;
  std::thread writer([&] {
    for (int round = 4; round < 7; round++) {
      for (size_t i = round % 2; i < keys.size(); i += 2) {
        const std::string& k = keys[i];
        auto txn = db_->NewTransaction(true);
        werr = txn->Set(k, Val(k, round));
        if (werr.ok()) werr = txn->Commit();
        if (!werr.ok()) return;
        last[k] = round;
      }
    }
  });
  Status gc = db_->RunValueLogGC(0.01);
  writer.join();
  ASSERT_TRUE(gc.ok()) << gc;
  ASSERT_TRUE(werr.ok()) << werr;
  for (const std::string& k : keys) {
    auto it = last.find(k);
    ASSERT_EQ(Get(k), it == last.end() ? want.at(k) : Val(k, it->second)) << k;
  }
}

// An item of Get holds no reference on its value's file: when a collection
// moves the value and deletes the file between the Get and the read, the
// read follows the move (same key and version) instead of failing with
// "file with ID: 1 not found", whether the copy went to the newest file or,
// the threshold raised meanwhile, inline.
TEST_F(ValueGCTest, ItemOfGetReadsValueMovedByCollection) {
  for (bool inlineCopy : {false, true}) {
    SCOPED_TRACE(inlineCopy ? "moved inline" : "moved to the newest file");
    db_.reset();
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    OpenDB(Opts());
    const auto want = FillFirstFile();
    auto txn = db_->NewTransaction(false);
    std::map<std::string, Item> items;
    for (const auto& [k, v] : want) {
      auto item = txn->Get(k);
      ASSERT_TRUE(item.ok()) << k << ": " << item.status();
      items.emplace(k, std::move(item).value());
    }
    if (inlineCopy) db_->threshold()->Clear(1 << 20);
    Discard(1, 900 << 10);
    ASSERT_TRUE(db_->RunValueLogGC(0.01).ok());
    ASSERT_FALSE(fs::exists(VlogPath(1)));
    for (const auto& [k, item] : items) {
      auto v = item.ValueCopy();
      ASSERT_TRUE(v.ok()) << k << ": " << v.status();
      ASSERT_TRUE(*v == want.at(k)) << k << ": got " << v->substr(0, 20);
    }
    ExpectNoStrayValueLogFiles();
  }
}

// Many readers Get and read while collections keep moving every value out
// of the older files of a log with small files; no read may fail.
TEST_F(ValueGCTest, ReadersRacingCollectionsNeverMissAFile) {
  OpenDB(Opts().WithValueLogMaxEntries(16));
  std::map<std::string, std::string> want;
  for (int i = 0; i < 64; i++) {
    const std::string k = fmt::format("k{:03d}", i);
    want[k] = Val(k, 1, 300);
    Put(k, want[k]);
  }
  std::vector<std::string> keys;
  for (const auto& kv : want) keys.push_back(kv.first);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  Mutex mu;
  std::vector<std::string> fails;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      for (size_t i = static_cast<size_t>(r); !stop.load(std::memory_order_relaxed); i++) {
        const std::string& k = keys[i % keys.size()];
        auto txn = db_->NewTransaction(false);
        auto item = txn->Get(k);
        std::string got;
        if (item.ok()) {
          std::this_thread::yield();  // widens the gap between lookup and read
          auto v = item->ValueCopy();
          got = v.ok() ? *v : "<" + v.status().ToString() + ">";
        } else {
          got = "<" + item.status().ToString() + ">";
        }
        reads.fetch_add(1, std::memory_order_relaxed);
        if (got != want.at(k)) {
          MutexLock l(&mu);
          if (fails.size() < 5) fails.push_back(k + ": " + got.substr(0, 60));
        }
      }
    });
  }
  int collected = 0;
  for (int round = 0; round < 20; round++) {
    const std::vector<uint32_t> fids = db_->vlog()->sortedFids();
    for (size_t i = 0; i + 1 < fids.size(); i++) Discard(fids[i], 1 << 30);
    while (db_->RunValueLogGC(0.01).ok()) collected++;
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_GT(collected, 20);
  EXPECT_GT(reads.load(), 0);
  for (const std::string& f : fails) ADD_FAILURE() << f;
  ExpectValues(want);
  ExpectNoStrayValueLogFiles();
}

// End to end: compaction drops the overwritten versions and reports their
// value-log bytes; the collection then picks file 1 by itself.
TEST_F(ValueGCTest, CompactionReportsWhatCollectionRemoves) {
  OpenDB(Opts()
             .WithMemTableSize(16 << 10)
             .WithNumMemtables(2)
             .WithNumLevelZeroTables(20)
             .WithNumLevelZeroTablesStall(40));
  std::map<std::string, std::string> want;
  for (int version = 1; version <= 2; version++) {
    for (int i = 0; i < 300; i++) {
      const std::string k = fmt::format("k{:03d}", i);
      Put(k, Val(k, version));
      want[k] = Val(k, version);
    }
  }
  ASSERT_GE(NewestFid(), 3u);
  db_->waitForFlushForTest();
  for (int i = 0; i < 10; i++) {
    CompactionPriority p;
    p.level = 0;
    Status s = db_->lc()->doCompact(9, p);
    ASSERT_TRUE(s.ok() || s.Is(errFillTables)) << s;
    if (!s.ok()) break;
  }
  EXPECT_GT(db_->vlog()->discard()->Update(1, 0).value(), 0);
  ASSERT_TRUE(db_->RunValueLogGC(0.5).ok());
  EXPECT_FALSE(fs::exists(VlogPath(1)));
  ExpectValues(want);
}

// Power loss after a collection without SyncWrites: the old file's removal
// may reach the disk (a later directory sync, or the system writing the
// directory back), so its live values must be on disk first.
TEST_F(ValueGCTest, PowerLossAfterCollectionLosesNothing) {
  std::map<std::string, std::string> want;
  {
    // The data itself, durable.
    OpenDB(Opts().WithSyncWrites(true));
    want = FillFirstFile();
    ASSERT_TRUE(db_->Close().ok());
    db_.reset();
  }
  z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
  OpenDB(Opts().WithSyncWrites(false).WithFS(&ffs));
  Discard(1, 900 << 10);
  ASSERT_TRUE(db_->RunValueLogGC(0.01).ok());
  ASSERT_FALSE(fs::exists(VlogPath(1)));
  ASSERT_TRUE(ffs.SyncDir(dir_.path()).ok());
  // The power goes: nothing of the close reaches the disk.
  ffs.SetFailAllWrites(true);
  (void)db_->Close();
  db_.reset();
  ffs.SetFailAllWrites(false);
  ASSERT_TRUE(ffs.DropUnsyncedData().ok());
  ASSERT_FALSE(fs::exists(VlogPath(1)));

  OpenDB(Opts());
  ExpectValues(want);
}

// A power cut right after a collection, in every way the disk may have
// kept or lost its unsynced changes (the old file's removal, the reset of
// its discard count through a mapped page): whatever comes back, the old
// file is gone, or a later collection still takes it. A file that came
// back with nothing live and a count of 0 would stay on the disk forever.
TEST_F(ValueGCTest, PowerLossAfterCollectionNeverStrandsTheOldFile) {
  std::map<std::string, std::string> want;
  {
    // The data and the discard count, durable.
    OpenDB(Opts().WithSyncWrites(true));
    want = FillFirstFile();
    Discard(1, 900 << 10);
    ASSERT_TRUE(db_->Close().ok());
    db_.reset();
  }
  const fs::path filled = fs::path(dir_.path()) / "filled";
  fs::create_directory(filled);
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path() != filled) fs::copy(e.path(), filled / e.path().filename());
  }
  for (uint64_t seed = 1; seed <= 12; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir run;
    for (const auto& e : fs::directory_iterator(filled))
      fs::copy(e.path(), fs::path(run.path()) / e.path().filename());
    z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
    const Options opts = Opts().WithDir(run.path()).WithValueDir(run.path());
    {
      auto db = DB::Open(opts.WithFS(&ffs));
      ASSERT_TRUE(db.ok()) << db.status();
      ASSERT_TRUE((*db)->RunValueLogGC(0.01).ok());
      ASSERT_FALSE(fs::exists(vlogFilePath(run.path(), 1)));
      // The power goes: nothing of the close reaches the disk.
      ffs.SetFailAllWrites(true);
      (void)(*db)->Close();
    }
    ffs.SetFailAllWrites(false);
    ASSERT_TRUE(ffs.DropUnsyncedDataExploring(seed).ok());

    auto db = DB::Open(opts);
    ASSERT_TRUE(db.ok()) << db.status();
    for (int i = 0; i < 4 && fs::exists(vlogFilePath(run.path(), 1)); i++) {
      Status s = (*db)->RunValueLogGC(0.01);
      ASSERT_TRUE(s.ok() || s.Is(ErrNoRewrite)) << s;
    }
    EXPECT_FALSE(fs::exists(vlogFilePath(run.path(), 1)));
    db_ = std::move(db).value();
    ExpectValues(want);
    ASSERT_TRUE(db_->Close().ok());
    db_.reset();
  }
}

}  // namespace
}  // namespace vallow
