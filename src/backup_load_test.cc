#include "backup_load.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup_testutil.h"
#include "base/temp_dir_testutil.h"
#include "db.h"
#include "meta.h"
#include "txn.h"
#include "y/key.h"

namespace vallow {
namespace {

using testing::BackupRecord;
using testing::ListVersions;
using testing::MakeKV;

class BackupLoadTest : public ::testing::Test {
 protected:
  // Small memtables, so that a load of a few thousand keys takes many
  // batches; values of 64 bytes and more go to the value log.
  Options Small() const {
    return DefaultOptions(dir_.path())
        .WithMemTableSize(64 << 10)
        .WithValueThreshold(64)
        .WithNumVersionsToKeep(1 << 30)
        .WithIndexCacheSize(8 << 20)
        .WithLogger(nullptr);
  }

  std::unique_ptr<DB> OpenOrDie(const Options& opt) {
    auto db = DB::Open(opt);
    EXPECT_TRUE(db.ok()) << db.status();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  Status LoadBytes(DB* db, const std::string& bytes, int maxPendingWrites = 16) {
    StringReader r(bytes);
    return db->Load(&r, maxPendingWrites);
  }

  TempDir dir_;
};

// Whole records load; input cut or damaged anywhere else fails with the
// offset of the record it hit, and what came before that record stays.
TEST_F(BackupLoadTest, TruncatedAndDamagedInput) {
  const std::string first = BackupRecord({MakeKV("a", 3, "va"), MakeKV("b", 100, "vb")});
  const std::string second = BackupRecord({MakeKV("c", 50, "vc"), MakeKV("d", 51, "vd")});
  const std::string at = std::to_string(first.size());
  std::string badLength = first + std::string(8, '\xff');
  std::string garbage = first + std::string(8, '\0');
  garbage[first.size()] = 4;
  garbage += "\xff\xff\xff\xff";
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantError;          // empty: loads
    std::vector<std::string> keys;  // readable afterwards
  };
  const std::vector<Case> cases = {
      {"empty input", "", "", {}},
      {"cut at a record boundary", first, "", {"a", "b"}},
      {"two records", first + second, "", {"a", "b", "c", "d"}},
      {"cut inside a length",
       first + second.substr(0, 4),
       "backup record at offset " + at + " is cut short: input ends after 4 of the 8 bytes",
       {"a", "b"}},
      {"cut inside a payload",
       first + second.substr(0, second.size() - 3),
       "backup record at offset " + at + " is cut short: input ends after",
       {"a", "b"}},
      {"a length no record can have",
       badLength,
       "backup record at offset " + at + " has a bad length: 18446744073709551615 bytes",
       {"a", "b"}},
      {"a payload that does not parse",
       garbage,
       "backup record at offset " + at + " does not parse",
       {"a", "b"}},
      {"an empty key",
       first + BackupRecord({MakeKV("", 7, "x")}),
       "while loading the backup record at offset " + at + " err: Key cannot be empty",
       {"a", "b"}},
      {"a reserved key",
       first + BackupRecord({MakeKV("!vallow!banned", 7, "x")}),
       "Key is using a reserved !vallow! prefix",
       {"a", "b"}},
      {"the last version there is",
       first + BackupRecord({MakeKV("z", UINT64_MAX, "x")}),
       "leaves no next timestamp",
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::unique_ptr<DB> db = OpenOrDie(Small().WithDir(dir.path()).WithValueDir(dir.path()));
    ASSERT_NE(db, nullptr);
    Status s = LoadBytes(db.get(), c.bytes);
    if (c.wantError.empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_NE(s.message().find(c.wantError), std::string::npos) << s;
    }
    // Whatever loaded is readable at once: the read does not wait for
    // versions that never went through a commit.
    std::vector<std::string> got;
    ASSERT_TRUE(db->View([&](Txn* txn) {
                    for (const char* k : {"a", "b", "c", "d"}) {
                      if (txn->Get(k).ok()) got.push_back(k);
                    }
                    return Status();
                  }).ok());
    EXPECT_EQ(got, c.keys);
    ASSERT_TRUE(db->Close().ok());
  }
}

// The header and trailer that frame a backup: a backup cut short at a
// record boundary, or whose trailer disagrees with what came before it, is
// refused by the load and, without loading anything, by InspectBackup.
TEST_F(BackupLoadTest, HeaderAndTrailer) {
  using testing::BackupHeader;
  using testing::BackupTrailer;
  const std::string h = BackupHeader(0);
  const std::string d1 = BackupRecord({MakeKV("a", 3, "va"), MakeKV("b", 4, "vb")});
  const std::string d2 = BackupRecord({MakeKV("c", 5, "vc")});
  const std::string t = BackupTrailer(0, 5, 2, 3);
  const std::string at = "offset " + std::to_string(h.size() + d1.size());
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantLoad;     // empty: loads
    std::string wantInspect;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"complete", h + d1 + d2 + t, "", ""},
      {"without header and trailer", d1 + d2, "", ""},
      {"header and trailer only", BackupHeader(7) + BackupTrailer(7, 7, 0, 0), "", ""},
      {"cut after a record", h + d1, "backup is incomplete", "backup is incomplete"},
      {"cut after the header", h, "backup is incomplete", "backup is incomplete"},
      {"cut inside a record", h + d1 + d2.substr(0, 10), at + " is cut short",
       at + " is cut short"},
      {"more after the trailer", h + d1 + BackupTrailer(0, 4, 1, 2) + d2, "follows the closing record",
       "backup is incomplete"},
      {"a trailer counting other records", h + d1 + d2 + BackupTrailer(0, 5, 3, 3),
       "counts 3 records and 3 entries where the backup holds 2 and 3", "counts 3 records"},
      {"a trailer counting other entries", h + d1 + d2 + BackupTrailer(0, 5, 2, 4),
       "counts 2 records and 4 entries", ""},
      {"a trailer of another since", h + d1 + d2 + BackupTrailer(9, 9, 2, 3),
       "gives since 9 where the header gives 0", "gives since 9 where the header gives 0"},
      {"a trailer without header", d1 + t, "has no header before it", "has no header before it"},
      {"a second header", h + BackupHeader(0) + d1 + t, "is not the first record", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      const std::string path = dir.Path("in.bak");
      std::ofstream(path, std::ios::binary) << c.bytes;
      const int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      Result<BackupSummary> sum = InspectBackup(fd);
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "the offset moved";
      ::close(fd);
      if (c.wantInspect.empty()) {
        EXPECT_TRUE(sum.ok()) << sum.status();
      } else {
        ASSERT_FALSE(sum.ok());
        EXPECT_NE(sum.status().message().find(c.wantInspect), std::string::npos) << sum.status();
      }
    }
    std::unique_ptr<DB> db =
        OpenOrDie(Small().WithDir(dir.Path("db")).WithValueDir(dir.Path("db")));
    ASSERT_NE(db, nullptr);
    Status s = LoadBytes(db.get(), c.bytes);
    if (c.wantLoad.empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.message().find(c.wantLoad), std::string::npos) << s;
    }
    ASSERT_TRUE(db->Close().ok());
  }

  // What the header and trailer say, as the restore command checks it.
  TempDir dir;
  const std::string path = dir.Path("in.bak");
  std::ofstream(path, std::ios::binary) << BackupHeader(4) + d1 + d2 + BackupTrailer(4, 5, 2, 3);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Result<BackupSummary> sum = InspectBackup(fd);
  ::close(fd);
  ASSERT_TRUE(sum.ok()) << sum.status();
  EXPECT_TRUE(sum->hasHeader && sum->complete);
  EXPECT_EQ(sum->since, 4u);
  EXPECT_EQ(sum->until, 5u);
  EXPECT_EQ(sum->records, 2u);
  EXPECT_EQ(sum->entries, 3u);
}

// Versions up to 100 leave the next timestamp at 101: the next commit gets
// a newer version than anything loaded, and every loaded version reads back
// with its meta, user meta and expiry.
TEST_F(BackupLoadTest, VersionsMetaAndTheNextTimestamp) {
  const uint64_t future = 4102444800;  // 2100-01-01
  const std::string big(300, 'L');     // over the value threshold
  const std::string bytes =
      BackupRecord({
          MakeKV("a", 7, "a7"),
          MakeKV("a", 5, "a5", bitDiscardEarlierVersions),
          MakeKV("a", 4, "", bitDelete),
          MakeKV("b", 3, "", bitDelete),
          MakeKV("c", 100, "c100", 0, 0x5a, future),
          MakeKV("c", 60, big, 0, 0x01),
      }) +
      // Bits of the backed-up database's own commits and value placement
      // carry no meaning here: a small value marked as a value pointer and
      // as part of a transaction loads as a plain value and replays as one.
      BackupRecord({MakeKV("d", 9, "small", bitTxn | bitFinTxn | bitValuePointer)});
  const std::vector<std::string> want = {
      "61@7 del=0 discard=0 um=00 exp=0 a7",
      "61@5 del=0 discard=1 um=00 exp=0 a5",
      "62@3 del=1 discard=0 um=00 exp=0 ",
      "63@100 del=0 discard=0 um=5a exp=4102444800 c100",
      "63@60 del=0 discard=0 um=01 exp=0 " + big,
      "64@9 del=0 discard=0 um=00 exp=0 small",
  };
  {
    std::unique_ptr<DB> db = OpenOrDie(Small());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(LoadBytes(db.get(), bytes).ok());
    EXPECT_EQ(db->orc()->nextTs(), 101u);
    EXPECT_EQ(ListVersions(db.get()), want);
    ASSERT_TRUE(db->Update([](Txn* txn) { return txn->Set("e", "new"); }).ok());
    std::unique_ptr<Txn> txn = db->NewTransaction(false);
    Result<Item> item = txn->Get("e");
    ASSERT_TRUE(item.ok()) << item.status();
    EXPECT_EQ(item->Version(), 101u);
    txn->Discard();
    // Left in the memtable's log: the reopen below replays it.
    ASSERT_TRUE(db->Sync().ok());
  }
  std::unique_ptr<DB> db = OpenOrDie(Small());
  ASSERT_NE(db, nullptr);
  std::vector<std::string> wantAfter = want;
  wantAfter.push_back("65@101 del=0 discard=0 um=00 exp=0 new");
  EXPECT_EQ(ListVersions(db.get()), wantAfter);
}

// Many batches, one at a time or many in flight: every key arrives.
TEST_F(BackupLoadTest, EveryBatchArrivesWhateverThePendingLimit) {
  std::string bytes;
  const int kKeys = 3000;
  for (int r = 0; r < 3; r++) {
    std::vector<vallowpb4::KV> kvs;
    for (int i = r; i < kKeys; i += 3) {
      kvs.push_back(MakeKV(fmt::format("key{:05d}", i), i + 1, std::string(i % 2 ? 100 : 10, 'v')));
    }
    bytes += BackupRecord(kvs);
  }
  for (int pending : {1, 256}) {
    SCOPED_TRACE(pending);
    TempDir dir;
    std::unique_ptr<DB> db = OpenOrDie(Small().WithDir(dir.path()).WithValueDir(dir.path()));
    ASSERT_NE(db, nullptr);
    // Each batch holds far fewer records than the load.
    ASSERT_LT(db->MaxBatchCount(), kKeys);
    ASSERT_TRUE(LoadBytes(db.get(), bytes, pending).ok());
    EXPECT_EQ(ListVersions(db.get()).size(), static_cast<size_t>(kKeys));
    EXPECT_EQ(db->orc()->nextTs(), static_cast<uint64_t>(kKeys + 1));
  }
}

// A database with every kind of entry: small and large values, several
// versions, deletes, entries that expire later and ones already expired,
// user meta, versions that discard older ones. Round `r` (0, 1, ...) writes
// a new version of every key, so later rounds give an incremental backup
// something to carry.
Status WriteRound(DB* db, int r) {
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  for (int i = 0; i < 400; i += 100) {
    Status s = db->Update([&](Txn* txn) {
      for (int j = i; j < i + 100; j++) {
        const std::string key = fmt::format("key{:04d}", j);
        if ((j + r) % 7 == 0) {
          if (Status d = txn->Delete(key); !d.ok()) return d;
          continue;
        }
        Entry e = NewEntry(key, std::string(j % 5 == 0 ? 300 : 10, static_cast<char>('a' + r)) +
                                    std::to_string(j));
        if (j % 3 == 0) e.WithMeta(static_cast<uint8_t>(0x30 + r));
        if (j % 11 == 0) e.ExpiresAt = now + 3600;
        if ((j + r) % 13 == 0) e.ExpiresAt = now - 10;
        if ((j + r) % 17 == 0) e.WithDiscard();
        if (Status w = txn->SetEntry(std::move(e)); !w.ok()) return w;
      }
      return Status();
    });
    if (!s.ok()) return s;
  }
  return Status();
}

// Collects a backup in a string.
Result<uint64_t> BackupTo(DB* db, std::string* out, uint64_t since) {
  return db->Backup(
      [out](std::string_view b) {
        out->append(b);
        return Status();
      },
      since);
}

// Backed up, restored into a new directory and compared version by version;
// a full backup and one incremental backup restored on top of it give the
// same database as one full backup of the end state. Plain and encrypted.
TEST_F(BackupLoadTest, RoundTripFullAndIncremental) {
  for (const std::string& key : {std::string(), std::string(32, 'K')}) {
    SCOPED_TRACE(key.empty() ? "plain" : "encrypted");
    TempDir src, a, b;
    auto opts = [&](const TempDir& d) {
      return Small().WithDir(d.path()).WithValueDir(d.path()).WithEncryptionKey(key);
    };
    std::unique_ptr<DB> db = OpenOrDie(opts(src));
    ASSERT_NE(db, nullptr);
    for (int r = 0; r < 3; r++) ASSERT_TRUE(WriteRound(db.get(), r).ok());
    std::string full1;
    Result<uint64_t> since = BackupTo(db.get(), &full1, 0);
    ASSERT_TRUE(since.ok()) << since.status();
    EXPECT_EQ(*since, db->MaxVersion());
    const std::vector<std::string> first = ListVersions(db.get());

    std::unique_ptr<DB> restored = OpenOrDie(opts(a));
    ASSERT_NE(restored, nullptr);
    ASSERT_TRUE(LoadBytes(restored.get(), full1).ok());
    EXPECT_EQ(ListVersions(restored.get()), first);

    for (int r = 3; r < 5; r++) ASSERT_TRUE(WriteRound(db.get(), r).ok());
    std::string incr, full2;
    Result<uint64_t> v = BackupTo(db.get(), &incr, *since);
    ASSERT_TRUE(v.ok()) << v.status();
    ASSERT_TRUE(BackupTo(db.get(), &full2, 0).ok());
    EXPECT_LT(incr.size(), full2.size());
    const std::vector<std::string> last = ListVersions(db.get());
    ASSERT_TRUE(LoadBytes(restored.get(), incr).ok());
    EXPECT_EQ(ListVersions(restored.get()), last);

    std::unique_ptr<DB> once = OpenOrDie(opts(b));
    ASSERT_NE(once, nullptr);
    ASSERT_TRUE(LoadBytes(once.get(), full2).ok());
    EXPECT_EQ(ListVersions(once.get()), last);

    // What was loaded survives a reopen.
    ASSERT_TRUE(restored->Close().ok());
    restored = OpenOrDie(opts(a));
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(ListVersions(restored.get()), last);
  }
}

// The fuzz seeds (src/testdata/fuzz/backup_load): the whole ones load, the
// damaged ones fail with the offset of the record they damage, and nothing
// ends the process.
TEST_F(BackupLoadTest, FuzzSeedsLoadOrFailWithTheOffset) {
  namespace fs = std::filesystem;
  int seeds = 0;
  for (const auto& ent :
       fs::directory_iterator(std::string(VALLOW_SOURCE_DIR) + "/src/testdata/fuzz/backup_load")) {
    SCOPED_TRACE(ent.path().string());
    std::ifstream f(ent.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    TempDir dir;
    std::unique_ptr<DB> db = OpenOrDie(Small().WithDir(dir.path()).WithValueDir(dir.path()));
    ASSERT_NE(db, nullptr);
    const std::string name = ent.path().filename().string();
    Status s = LoadBytes(db.get(), bytes);
    if (name == "seed_empty" || name == "seed_two_records") {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_NE(s.message().find("at offset"), std::string::npos) << s;
    }
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace vallow
