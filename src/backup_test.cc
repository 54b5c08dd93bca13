#include "backup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "meta.h"
#include "stream.h"
#include "stream_writer.h"
#include "txn.h"
#include "y/error.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

// Reads a backup file the way a loader must, independently of the writer:
// 8-byte little-endian length, then a KVList. Fails the test on a bad tail.
// The header and trailer must be the first and the last record; with
// `infos`, they are returned there.
std::vector<vallowpb4::KV> ParseBackup(const std::string& file, size_t* records = nullptr,
                                       std::vector<vallowpb4::BackupInfo>* infos = nullptr) {
  std::vector<vallowpb4::KV> out;
  size_t off = 0, n = 0;
  while (off < file.size()) {
    EXPECT_GE(file.size() - off, 8u) << "partial length at " << off;
    if (file.size() - off < 8) break;
    uint64_t len = 0;
    for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(file[off + i]);
    off += 8;
    EXPECT_LE(len, file.size() - off) << "short payload at " << off;
    vallowpb4::KVList list;
    EXPECT_TRUE(list.ParseFromArray(file.data() + off, static_cast<int>(len)));
    off += len;
    const bool first = n == 0, last = off == file.size();
    ++n;
    if (list.has_backup_info()) {
      EXPECT_EQ(list.kv_size(), 0) << "versions in the header or trailer at " << off;
      EXPECT_TRUE(list.backup_info().trailer() ? last : first) << "misplaced at " << off;
      if (infos != nullptr) infos->push_back(list.backup_info());
      continue;
    }
    EXPECT_FALSE(first || last) << "no header or trailer";
    for (const auto& kv : list.kv()) out.push_back(kv);
  }
  if (records != nullptr) *records = n;
  return out;
}

// "key@version meta=m um=u value-length" of each record, in file order,
// which for one key is newest first.
std::vector<std::string> Describe(const std::vector<vallowpb4::KV>& kvs) {
  std::vector<std::string> out;
  for (const auto& kv : kvs) {
    std::string m = kv.meta().empty() ? "-" : std::to_string(uint8_t(kv.meta()[0]));
    std::string u = kv.user_meta().empty() ? "-" : std::to_string(uint8_t(kv.user_meta()[0]));
    out.push_back(kv.key() + "@" + std::to_string(kv.version()) + " meta=" + m + " um=" + u +
                  " len=" + std::to_string(kv.value().size()) +
                  (kv.expires_at() ? " exp=" + std::to_string(kv.expires_at()) : ""));
  }
  return out;
}

BackupWriter ToString(std::string* s) {
  return [s](std::string_view b) {
    s->append(b);
    return Status();
  };
}

Options Opts(const std::string& dir) {
  return DefaultOptions(dir)
      .WithLoggingLevel(LoggingLevel::ERROR)
      .WithNumVersionsToKeep(10)
      .WithValueThreshold(64);
}

TEST(BackupTest, FullThenIncremental) {
  TempDir dir;
  auto r = DB::Open(Opts(dir.path()));
  ASSERT_TRUE(r.ok()) << r.status();
  std::unique_ptr<DB> db = std::move(r).value();

  // The header and trailer of each backup: what it starts after, where the
  // next one starts, and how much lies between them.
  auto infoOf = [](const std::string& file) {
    size_t records = 0;
    std::vector<vallowpb4::BackupInfo> infos;
    const size_t kvs = ParseBackup(file, &records, &infos).size();
    EXPECT_EQ(infos.size(), 2u);
    if (infos.size() != 2) return std::string("?");
    EXPECT_FALSE(infos[0].trailer());
    EXPECT_TRUE(infos[1].trailer());
    EXPECT_EQ(infos[1].since(), infos[0].since());
    EXPECT_EQ(infos[1].records(), records - 2);
    EXPECT_EQ(infos[1].entries(), kvs);
    return fmt::format("since={} until={} entries={}", infos[0].since(), infos[1].until(),
                       infos[1].entries());
  };

  // An empty database: a header and a trailer only, and version 0.
  std::string empty;
  BackupSummary sum;
  Result<uint64_t> v0 = db->Backup(ToString(&empty), 0, &sum);
  ASSERT_TRUE(v0.ok()) << v0.status();
  EXPECT_EQ(*v0, 0u);
  EXPECT_EQ(infoOf(empty), "since=0 until=0 entries=0");
  EXPECT_TRUE(sum.complete);

  const std::string big(1000, 'B');  // beyond the value threshold: in the value log
  ASSERT_TRUE(db->Update([&](Txn* t) {
                  Status s = t->SetEntry(NewEntry("a", "a1").WithMeta(7));
                  if (s.ok()) s = t->Set("big", big);
                  return s;
                }).ok());
  ASSERT_TRUE(db->Update([](Txn* t) { return t->Delete("a"); }).ok());

  std::string full;
  Result<uint64_t> v1 = db->Backup(ToString(&full), 0);
  ASSERT_TRUE(v1.ok()) << v1.status();
  std::vector<vallowpb4::KV> kvs = ParseBackup(full);
  // Transaction bits never reach the file; the value-log value is the value
  // itself; the delete stops the key's versions and is included.
  EXPECT_EQ(Describe(kvs), std::vector<std::string>({
                               "a@2 meta=1 um=0 len=0",
                               "big@1 meta=2 um=0 len=1000",
                           }));
  for (const auto& kv : kvs) {
    if (kv.key() == "big") {
      EXPECT_EQ(kv.value(), big);
    }
  }
  EXPECT_EQ(*v1, 2u);
  EXPECT_EQ(infoOf(full), "since=0 until=2 entries=2");

  ASSERT_TRUE(db->Update([](Txn* t) { return t->Set("c", "c3"); }).ok());
  std::string incr;
  Result<uint64_t> v2 = db->Backup(ToString(&incr), *v1);
  ASSERT_TRUE(v2.ok()) << v2.status();
  EXPECT_EQ(Describe(ParseBackup(incr)), std::vector<std::string>({"c@3 meta=0 um=0 len=2"}));
  EXPECT_EQ(*v2, 3u);
  EXPECT_EQ(infoOf(incr), "since=2 until=3 entries=1");

  // Nothing new: the next backup starts where this one did, never over
  // again from 0.
  std::string none;
  Result<uint64_t> v3 = db->Backup(ToString(&none), *v2, &sum);
  ASSERT_TRUE(v3.ok()) << v3.status();
  EXPECT_EQ(*v3, 3u);
  EXPECT_EQ(infoOf(none), "since=3 until=3 entries=0");
  EXPECT_EQ(sum.since, 3u);
  EXPECT_EQ(sum.until, 3u);
  EXPECT_EQ(sum.entries, 0u);
}

// A managed database fixes the versions that the cases need.
TEST(BackupTest, VersionsOfOneKey) {
  TempDir dir;
  auto r = DB::OpenManaged(Opts(dir.path()));
  ASSERT_TRUE(r.ok()) << r.status();
  std::unique_ptr<DB> db = std::move(r).value();
  auto commit = [&](uint64_t ts, Entry e) {
    auto txn = db->NewTransactionAt(ts, true);
    ASSERT_TRUE(txn->SetEntry(std::move(e)).ok());
    ASSERT_TRUE(txn->CommitAt(ts, nullptr).ok());
  };
  auto del = [&](uint64_t ts, const std::string& k) {
    auto txn = db->NewTransactionAt(ts, true);
    ASSERT_TRUE(txn->Delete(k).ok());
    ASSERT_TRUE(txn->CommitAt(ts, nullptr).ok());
  };
  // d: 7, 5 discarding earlier versions, 3.
  commit(3, NewEntry("d", "d3"));
  commit(5, NewEntry("d", "d5").WithDiscard());
  commit(7, NewEntry("d", "d7"));
  // x: newest is a delete.
  commit(2, NewEntry("x", "x2"));
  del(4, "x");
  // e: newest has expired; the older live version is not written.
  commit(2, NewEntry("e", "e2"));
  Entry exp = NewEntry("e", "e3");
  exp.ExpiresAt = 1;
  commit(3, std::move(exp));

  struct Case {
    const char* name;
    uint64_t since;
    std::vector<std::string> want;
    uint64_t wantVersion;
  };
  const std::vector<Case> cases = {
      {"full",
       0,
       {"d@7 meta=0 um=0 len=2", "d@5 meta=4 um=0 len=2", "d@4 meta=1 um=- len=0",
        "e@3 meta=0 um=0 len=0 exp=1", "x@4 meta=1 um=0 len=0"},
       7},
      {"since 4",
       4,
       {"d@7 meta=0 um=0 len=2", "d@5 meta=4 um=0 len=2", "d@4 meta=1 um=- len=0"},
       7},
      {"since 7", 7, {}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = db->NewStreamAt(10);
    st->SinceTs = c.since;
    std::string file;
    Result<uint64_t> v = st->Backup(ToString(&file), c.since);
    ASSERT_TRUE(v.ok()) << v.status();
    std::vector<vallowpb4::KV> kvs = ParseBackup(file);
    // Keys of different ranges may come in any order; one key's versions
    // are contiguous, newest first.
    std::stable_sort(kvs.begin(), kvs.end(),
                     [](const auto& a, const auto& b) { return a.key() < b.key(); });
    EXPECT_EQ(Describe(kvs), c.want);
    EXPECT_EQ(*v, c.wantVersion);
  }
}

// A drop removes versions without tombstones, which a backup of changes
// cannot carry: an incremental backup from a version before a DropAll,
// DropPrefix or full load is refused before it writes anything, across a
// reopen too; a full backup after the drop starts the chain again, and the
// versions written after it stay above the dropped ones.
TEST(BackupTest, IncrementalAcrossADropIsRefused) {
  struct Case {
    std::string name;
    std::function<Status(DB*)> drop;
  };
  const std::vector<Case> cases = {
      {"DropAll", [](DB* db) { return db->DropAll(); }},
      {"DropPrefix", [](DB* db) { return db->DropPrefix("a"); }},
      {"full load",
       [](DB* db) {
         std::unique_ptr<StreamWriter> sw = db->NewStreamWriter();
         VALLOW_RETURN_IF_ERROR(sw->Prepare());
         return sw->Flush();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto r = DB::Open(Opts(dir.path()));
    ASSERT_TRUE(r.ok()) << r.status();
    std::unique_ptr<DB> db = std::move(r).value();
    for (const std::string k : {"a1", "a2", "b1"})
      ASSERT_TRUE(db->Update([&](Txn* t) { return t->Set(k, "v"); }).ok());
    std::string full;
    Result<uint64_t> until = db->Backup(ToString(&full), 0);
    ASSERT_TRUE(until.ok()) << until.status();
    ASSERT_EQ(*until, 3u);

    ASSERT_TRUE(c.drop(db.get()).ok());
    for (int reopen = 0; reopen < 2; reopen++) {
      std::string incr;
      Result<uint64_t> refused = db->Backup(ToString(&incr), *until);
      ASSERT_FALSE(refused.ok());
      EXPECT_NE(refused.status().message().find("take a full backup"), std::string::npos)
          << refused.status();
      EXPECT_EQ(incr, "");
      ASSERT_TRUE(db->Close().ok());
      r = DB::Open(Opts(dir.path()));
      ASSERT_TRUE(r.ok()) << r.status();
      db = std::move(r).value();
    }
    // A later write's version is above every version before the drop,
    // after the reopens too.
    ASSERT_TRUE(db->Update([](Txn* t) { return t->Set("c", "v"); }).ok());
    std::string again;
    Result<uint64_t> restart = db->Backup(ToString(&again), 0);
    ASSERT_TRUE(restart.ok()) << restart.status();
    std::vector<vallowpb4::KV> kvs = ParseBackup(again);
    auto c_kv =
        std::find_if(kvs.begin(), kvs.end(), [](const auto& kv) { return kv.key() == "c"; });
    ASSERT_NE(c_kv, kvs.end());
    EXPECT_GT(c_kv->version(), *until);
    for (const auto& kv : kvs) EXPECT_NE(kv.key().substr(0, 1), "a") << kv.key() << " was dropped";
    ASSERT_TRUE(db->Update([](Txn* t) { return t->Set("d", "v"); }).ok());
    std::string next;
    Result<uint64_t> chained = db->Backup(ToString(&next), *restart);
    ASSERT_TRUE(chained.ok()) << chained.status();
    kvs = ParseBackup(next);
    ASSERT_EQ(kvs.size(), 1u);
    EXPECT_EQ(kvs[0].key(), "d");
    ASSERT_TRUE(db->Close().ok());
  }
}

// The drop's record is durable when the drop returns: a power cut right
// after it still refuses the incremental backup.
TEST(BackupTest, DropRecordSurvivesAPowerCut) {
  TempDir dir;
  z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
  // Small files: the power-loss layer reads a whole file at each sync.
  const Options opts = Opts(dir.path()).WithMemTableSize(1 << 20).WithValueLogFileSize(1 << 20);
  uint64_t until = 0;
  {
    auto r = DB::Open(opts.WithFS(&ffs));
    ASSERT_TRUE(r.ok()) << r.status();
    std::unique_ptr<DB> db = std::move(r).value();
    for (const std::string k : {"a1", "b1"})
      ASSERT_TRUE(db->Update([&](Txn* t) { return t->Set(k, "v"); }).ok());
    std::string full;
    Result<uint64_t> u = db->Backup(ToString(&full), 0);
    ASSERT_TRUE(u.ok()) << u.status();
    until = *u;
    ASSERT_TRUE(db->DropPrefix("a").ok());
    ffs.SetFailAllWrites(true);
    (void)db->Close();
  }
  ffs.SetFailAllWrites(false);
  ASSERT_TRUE(ffs.DropUnsyncedData().ok());
  auto r = DB::Open(opts);
  ASSERT_TRUE(r.ok()) << r.status();
  std::string incr;
  Result<uint64_t> refused = (*r)->Backup(ToString(&incr), until);
  EXPECT_FALSE(refused.ok());
  ASSERT_TRUE((*r)->Close().ok());
}

TEST(BackupTest, WriterErrorEndsTheBackup) {
  TempDir dir;
  auto r = DB::Open(Opts(dir.path()));
  ASSERT_TRUE(r.ok()) << r.status();
  std::unique_ptr<DB> db = std::move(r).value();
  ASSERT_TRUE(db->Update([](Txn* t) { return t->Set("a", "1"); }).ok());
  int calls = 0;
  Result<uint64_t> v = db->Backup(
      [&calls](std::string_view) {
        ++calls;
        return Status::IOError("write /backup: no space left on device");
      },
      0);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().message(), "write /backup: no space left on device");
  EXPECT_EQ(calls, 1);  // the payload is not written after a failed length
}

// A value that cannot be read must fail the backup: a stream skips such a
// key, but a backup without it would be reported complete.
TEST(BackupTest, DamagedValueFailsTheBackup) {
  TempDir dir;
  const Options opt = Opts(dir.path()).WithValueLogFileSize(1 << 20).WithVerifyValueChecksum(true);
  {
    auto r = DB::Open(opt);
    ASSERT_TRUE(r.ok()) << r.status();
    std::unique_ptr<DB> db = std::move(r).value();
    // Enough 64 KiB values for several value-log files; only the newest one
    // is checked at open.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(db->Update([i](Txn* t) {
                      return t->Set("k" + std::to_string(100 + i),
                                    std::string(64 << 10, 'a' + i % 26));
                    }).ok());
    }
    ASSERT_TRUE(db->Close().ok());
  }
  const std::string first = dir.Path("000001.vlog");
  ASSERT_TRUE(std::filesystem::exists(first));
  ASSERT_TRUE(std::filesystem::exists(dir.Path("000002.vlog")));
  {
    // Flip bytes inside the first value's payload.
    std::fstream f(first, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20000);
    f.write("XXXXXXXX", 8);
  }
  auto r = DB::Open(opt);
  ASSERT_TRUE(r.ok()) << r.status();
  std::unique_ptr<DB> db = std::move(r).value();
  std::string file;
  Result<uint64_t> v = db->Backup(ToString(&file), 0);
  ASSERT_FALSE(v.ok()) << "a backup missing a key reported success";
  EXPECT_TRUE(v.status().Is(y::ErrChecksumMismatch)) << v.status();
}

TEST(BackupTest, WriteToFraming) {
  vallowpb4::KVList list;
  auto* kv = list.add_kv();
  kv->set_key("k");
  kv->set_version(300);
  std::string out;
  ASSERT_TRUE(writeTo(list, ToString(&out)).ok());
  const std::string payload = list.SerializeAsString();
  ASSERT_EQ(out.size(), 8 + payload.size());
  std::string len(8, '\0');  // little-endian
  len[0] = static_cast<char>(payload.size());
  EXPECT_EQ(out.substr(0, 8), len);
  EXPECT_EQ(out.substr(8), payload);
}

}  // namespace
}  // namespace vallow
