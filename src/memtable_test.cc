#include "memtable.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "meta.h"
#include "y/key.h"
#include "z/fault_injection_fs_testutil.h"
#include "z/mmap_file.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMemTableSize = 1 << 20;

class MemTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    opt_ = Opts(kMemTableSize);
  }
  void TearDown() override {
    for (MemTable* mt : imm_) mt->DecrRef();
  }

  Options Opts(int64_t memtable_size) {
    Options o = DefaultOptions(dir_)
                    .WithMemTableSize(memtable_size)
                    .WithValueThreshold(4096)
                    .WithLogger(nullptr);
    EXPECT_TRUE(checkAndSetOptions(&o).ok());
    return o;
  }

  MemTable* Create(uint32_t fid, const Options& opt, KeyRegistry* reg = nullptr) {
    MemTable* mt = nullptr;
    bool created = false;
    Status s = openMemTable(opt, reg, fid, O_CREAT | O_RDWR, &mt, &created);
    EXPECT_TRUE(s.ok() && created) << s;
    return mt;
  }

  // Leaves the log on disk as a crashed process would.
  static void Crash(MemTable* mt) {
    ASSERT_TRUE(mt->wal()->Close(-1).ok());
    mt->DecrRef();
  }

  static void Put(MemTable* mt, std::string_view key, uint64_t ts, std::string_view value,
                  uint8_t meta = 0) {
    y::ValueStruct vs;
    vs.Meta = meta;
    vs.Value = value;
    ASSERT_TRUE(mt->Put(y::KeyWithTs(key, ts), vs).ok());
  }

  Status Replay(const Options& opt, uint32_t* next, KeyRegistry* reg = nullptr) {
    for (MemTable* mt : imm_) mt->DecrRef();
    imm_.clear();
    return openMemTables(opt, reg, &imm_, next);
  }

  std::string Path(uint32_t fid) const { return mtFilePath(dir_, fid); }

  TempDir tmp_;
  std::string dir_;  // tmp_.path()
  Options opt_;
  std::vector<MemTable*> imm_;
};

TEST_F(MemTableTest, FreshDirectory) {
  uint32_t next = 0;
  ASSERT_TRUE(Replay(opt_, &next).ok());
  EXPECT_TRUE(imm_.empty());
  EXPECT_EQ(next, 1u);
  MemTable* mt = nullptr;
  ASSERT_TRUE(newMemTable(opt_, nullptr, &next, &mt).ok());
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(Path(1), dir_ + "/00001.mem");
  EXPECT_EQ(fs::file_size(Path(1)), uint64_t{2 * kMemTableSize});
  EXPECT_EQ(mt->wal()->writeAt(), vlogHeaderSize);
  mt->DecrRef();  // released without a flush: the log goes with it
  EXPECT_FALSE(fs::exists(Path(1)));
  EXPECT_EQ(arenaSize(DefaultOptions("").WithLogger(nullptr)), 67108864);
  Options d = DefaultOptions(dir_);
  ASSERT_TRUE(checkAndSetOptions(&d).ok());
  EXPECT_EQ(arenaSize(d), 87241465);
}

TEST_F(MemTableTest, ReplayInOrderAndNextFid) {
  for (uint32_t fid : {10u, 2u}) {
    MemTable* mt = Create(fid, opt_);
    Put(mt, "k" + std::to_string(fid), fid, "v" + std::to_string(fid));
    Crash(mt);
  }
  uint32_t next = 0;
  ASSERT_TRUE(Replay(opt_, &next).ok());
  EXPECT_EQ(next, 11u);
  ASSERT_EQ(imm_.size(), 2u);
  EXPECT_EQ(imm_[0]->wal()->fid(), 2u);
  EXPECT_EQ(imm_[1]->wal()->fid(), 10u);
  EXPECT_EQ(imm_[0]->maxVersion(), 2u);
  y::ValueStruct v = imm_[1]->sl()->Get(y::KeyWithTs("k10", 10));
  EXPECT_EQ(v.Value, "v10");
  EXPECT_EQ(v.Version, 10u);
  MemTable* mt = nullptr;
  ASSERT_TRUE(newMemTable(opt_, nullptr, &next, &mt).ok());
  EXPECT_EQ(mt->wal()->path(), dir_ + "/00011.mem");
  mt->DecrRef();
}

TEST_F(MemTableTest, BadFileNameFailsOpen) {
  std::ofstream(dir_ + "/abc.mem") << "x";
  uint32_t next = 0;
  Status s = Replay(opt_, &next);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("Unable to parse log id.. Path=abc.mem. Error=", 0), 0u) << s;
}

TEST_F(MemTableTest, PreallocatedTailIsTruncatedOrRefused) {
  MemTable* mt = Create(1, opt_);
  Put(mt, "a", 1, "1");
  Put(mt, "b", 2, "2");
  const uint32_t end = mt->wal()->writeAt();
  Crash(mt);
  ASSERT_EQ(fs::file_size(Path(1)), uint64_t{2 * kMemTableSize});

  uint32_t next = 0;
  Options ro = opt_.WithReadOnly(true);
  Status s = Replay(ro, &next);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.Is(ErrTruncateNeeded));
  EXPECT_EQ(s.message(), fmt::format("while opening fid: 1 error: while updating skiplist error: "
                                     "end offset: {} < size: {} error: Log truncate required to "
                                     "run DB. This might result in data loss",
                                     end, 2 * kMemTableSize));
  EXPECT_EQ(fs::file_size(Path(1)), uint64_t{2 * kMemTableSize});  // untouched

  ASSERT_TRUE(Replay(opt_, &next).ok());
  ASSERT_EQ(imm_.size(), 1u);
  EXPECT_EQ(fs::file_size(Path(1)), end);
  EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("b", 2)).Value, "2");

  // Now exact: a read-only open replays it and leaves it on disk.
  for (MemTable* m : imm_) Crash(m);
  imm_.clear();
  ASSERT_TRUE(Replay(ro, &next).ok()) << s;
  ASSERT_EQ(imm_.size(), 1u);
  for (MemTable* m : imm_) m->DecrRef();
  imm_.clear();
  EXPECT_TRUE(fs::exists(Path(1)));
}

// A damaged log longer than 32-bit offsets reach (a sparse file here): the
// size check must see its real length, so that a read-only open refuses it
// with an error instead of trying to truncate it.
TEST_F(MemTableTest, LogLongerThan4GiB) {
  MemTable* mt = Create(1, opt_);
  Put(mt, "a", 1, std::string(100, 'a'));
  const uint32_t end = mt->wal()->writeAt();
  Crash(mt);
  const uint64_t size = (uint64_t{1} << 32) + 10;  // 10 below end, seen as 32 bits
  std::filesystem::resize_file(Path(1), size);

  uint32_t next = 0;
  Status s = Replay(opt_.WithReadOnly(true), &next);
  ASSERT_TRUE(s.Is(ErrTruncateNeeded)) << s;
  EXPECT_NE(s.message().find(fmt::format("end offset: {} < size: {}", end, size)),
            std::string::npos)
      << s;
  EXPECT_EQ(fs::file_size(Path(1)), size);

  ASSERT_TRUE(Replay(opt_, &next).ok());
  ASSERT_EQ(imm_.size(), 1u);
  EXPECT_EQ(fs::file_size(Path(1)), end);
  EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("a", 1)).Value, std::string(100, 'a'));
}

TEST_F(MemTableTest, EmptyLogIsDeletedAtOpen) {
  Crash(Create(1, opt_));
  MemTable* mt = Create(2, opt_);
  Put(mt, "a", 1, "1");
  Crash(mt);
  uint32_t next = 0;
  ASSERT_TRUE(Replay(opt_, &next).ok());
  ASSERT_EQ(imm_.size(), 1u);
  EXPECT_EQ(imm_[0]->wal()->fid(), 2u);
  EXPECT_FALSE(fs::exists(Path(1)));
  EXPECT_EQ(next, 3u);
}

TEST_F(MemTableTest, ZeroLengthLogIsNoMemtable) {
  std::ofstream(Path(3)).close();  // created, never sized
  uint32_t next = 0;
  ASSERT_TRUE(Replay(opt_.WithReadOnly(true), &next).ok());
  EXPECT_TRUE(imm_.empty());
  EXPECT_TRUE(fs::exists(Path(3)));
  EXPECT_EQ(next, 4u);
  ASSERT_TRUE(Replay(opt_, &next).ok());
  EXPECT_TRUE(imm_.empty());
  EXPECT_FALSE(fs::exists(Path(3)));
  EXPECT_EQ(next, 4u);
}

TEST_F(MemTableTest, TornAndCorruptTails) {
  struct Case {
    std::string name;
    std::function<void(std::string* file, uint32_t third)> damage;
  };
  const std::vector<Case> cases = {
      {"flipped byte", [](std::string* f, uint32_t third) { (*f)[third + 7] ^= 1; }},
      {"cut inside", [](std::string* f, uint32_t third) { f->resize(third + 5); }},
      {"cut before checksum", [](std::string* f, uint32_t third) { f->resize(third + 20); }},
  };
  for (const Case& c : cases) {
    fs::remove(Path(1));
    MemTable* mt = Create(1, opt_);
    Put(mt, "a", 1, "one");
    Put(mt, "b", 2, "two");
    const uint32_t third = mt->wal()->writeAt();
    Put(mt, "c", 3, std::string(100, 'c'));
    std::string file(mt->wal()->mmap().data(), mt->wal()->writeAt());
    Crash(mt);
    c.damage(&file, third);
    std::ofstream(Path(1), std::ios::binary | std::ios::trunc) << file;

    uint32_t next = 0;
    ASSERT_TRUE(Replay(opt_, &next).ok()) << c.name;
    ASSERT_EQ(imm_.size(), 1u);
    EXPECT_EQ(fs::file_size(Path(1)), third) << c.name;
    EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("b", 2)).Value, "two");
    EXPECT_TRUE(imm_[0]->sl()->Get(y::KeyWithTs("c", 3)).Value.empty()) << c.name;
    EXPECT_EQ(imm_[0]->maxVersion(), 2u);
    for (MemTable* m : imm_) Crash(m);
    imm_.clear();
  }
}

// Damage followed by sound records is not a torn tail. A read-only open
// refuses it, naming the file and offset, and leaves the log as it is; a
// writer keeps the sound prefix, but first copies what it cuts off to a new
// "<name>.corrupt" file (never over an earlier copy).
TEST_F(MemTableTest, DamageInTheMiddleIsKeptAsideThenCut) {
  std::string cut;  // the bytes after the sound prefix, as written
  uint32_t second = 0;
  auto write = [&] {
    MemTable* mt = Create(1, opt_);
    Put(mt, "a", 1, "one");
    second = mt->wal()->writeAt();
    Put(mt, "b", 2, std::string(100, 'b'));
    Put(mt, "c", 3, "three");
    const uint32_t end = mt->wal()->writeAt();
    Crash(mt);
    std::fstream f(Path(1), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(second + 40);  // inside b's value
    f.put('X');
    f.seekg(second);
    cut.assign(end - second, '\0');
    f.read(cut.data(), static_cast<std::streamsize>(cut.size()));
    cut.erase(cut.find_last_not_of('\0') + 1);  // zeros look like preallocation
  };
  write();
  const auto size = fs::file_size(Path(1));
  uint32_t next = 0;
  Status s = Replay(opt_.WithReadOnly(true), &next);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("corrupt record at offset " + std::to_string(second)),
            std::string::npos)
      << s;
  EXPECT_NE(s.message().find(Path(1)), std::string::npos) << s;
  EXPECT_EQ(fs::file_size(Path(1)), size);
  EXPECT_FALSE(fs::exists(Path(1) + ".corrupt"));

  for (const std::string& saved : {Path(1) + ".corrupt", Path(1) + ".corrupt.1"}) {
    ASSERT_TRUE(Replay(opt_, &next).ok());
    ASSERT_EQ(imm_.size(), 1u);
    EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("a", 1)).Value, "one");
    EXPECT_TRUE(imm_[0]->sl()->Get(y::KeyWithTs("c", 3)).Value.empty());
    EXPECT_EQ(fs::file_size(Path(1)), second);
    std::ifstream in(saved, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, cut) << saved;
    for (MemTable* m : imm_) Crash(m);
    imm_.clear();
    fs::remove(Path(1));
    write();  // the same damage again: the first copy must stay
  }
  std::ifstream first(Path(1) + ".corrupt", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>()),
            cut);
}

TEST_F(MemTableTest, TransactionsAndMarkers) {
  MemTable* mt = Create(1, opt_);
  Put(mt, "a", 7, "1", bitTxn);
  Put(mt, "b", 7, "2", bitTxn);
  Put(mt, std::string(txnKey), 7, "7", bitFinTxn);
  EXPECT_TRUE(mt->sl()->Get(y::KeyWithTs(txnKey, 7)).Value.empty());  // only in the log
  EXPECT_EQ(mt->sl()->Get(y::KeyWithTs("a", 7)).Value, "1");
  const uint32_t committed = mt->wal()->writeAt();
  Put(mt, "c", 8, "3", bitTxn);  // never committed
  Crash(mt);

  uint32_t next = 0;
  ASSERT_TRUE(Replay(opt_, &next).ok());
  ASSERT_EQ(imm_.size(), 1u);
  EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("b", 7)).Value, "2");
  EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("b", 7)).Meta, bitTxn);
  EXPECT_TRUE(imm_[0]->sl()->Get(y::KeyWithTs("c", 8)).Value.empty());
  EXPECT_TRUE(imm_[0]->sl()->Get(y::KeyWithTs(txnKey, 7)).Value.empty());
  EXPECT_EQ(fs::file_size(Path(1)), committed);
  EXPECT_EQ(imm_[0]->maxVersion(), 7u);
}

// A batch goes to the log in its order (markers included) and to the
// skiplist without its markers; the replayed log gives the same list. When
// the log refuses an entry, the ones before it are in both, none after.
TEST_F(MemTableTest, PutBatchLogsInOrderAndStopsWhereTheLogIsFull) {
  MemTable* mt = Create(1, opt_);
  const std::vector<std::tuple<std::string, uint64_t, std::string, uint8_t>> rows = {
      {"a", 7, "1", bitTxn}, {"b", 7, "2", bitTxn}, {std::string(txnKey), 7, "7", bitFinTxn},
      {"c", 9, "3", 0},      {"d", 9, "4", 0},
  };
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(y::KeyWithTs(std::get<0>(r), std::get<1>(r)));
  std::vector<skl::Skiplist::KeyValue> batch;
  for (size_t i = 0; i < rows.size(); i++) {
    y::ValueStruct vs;
    vs.Value = std::get<2>(rows[i]);
    vs.Meta = std::get<3>(rows[i]);
    batch.push_back({keys[i], vs});
  }
  ASSERT_TRUE(mt->PutBatch(batch.data(), batch.size()).ok());
  EXPECT_EQ(mt->maxVersion(), 9u);
  EXPECT_TRUE(mt->sl()->Get(y::KeyWithTs(txnKey, 7)).Value.empty());
  Crash(mt);
  uint32_t next = 0;
  ASSERT_TRUE(Replay(opt_, &next).ok());
  ASSERT_EQ(imm_.size(), 1u);
  for (const char* k : {"a", "b", "c", "d"}) {
    EXPECT_FALSE(imm_[0]->sl()->Get(y::KeyWithTs(k, 9)).Value.empty()) << k;
  }

  // Fill the log behind the skiplist's back to within a few bytes of its
  // end, then put a batch whose second entry does not fit.
  MemTable* full = Create(2, opt_);
  const std::string filler(4000, 'f');
  const std::string fill_key = y::KeyWithTs("fill", 1);
  while (full->wal()->writeAt() + 2 * 4100 < full->wal()->size()) {
    ASSERT_TRUE(full->wal()->writeRecord(fill_key, filler, 0, 0, 0).ok());
  }
  const std::string room(full->wal()->size() - full->wal()->writeAt() - 4100, 'r');
  ASSERT_TRUE(full->wal()->writeRecord(fill_key, room, 0, 0, 0).ok());
  const std::string big(4050, 'v');
  const std::string k1 = y::KeyWithTs("first", 3), k2 = y::KeyWithTs("second", 3);
  std::vector<skl::Skiplist::KeyValue> two = {{k1, y::ValueStruct{.Value = "ok"}},
                                              {k2, y::ValueStruct{.Value = big}}};
  const uint32_t before = full->wal()->writeAt();
  Status s = full->PutBatch(two.data(), two.size());
  EXPECT_TRUE(s.IsFailedPrecondition()) << s;
  EXPECT_EQ(full->sl()->Get(k1).Value, "ok");
  EXPECT_TRUE(full->sl()->Get(k2).Value.empty());
  Entry first;
  uint32_t len = 0;
  ASSERT_TRUE(full->wal()->readEntry(before, &first, &len).ok());
  EXPECT_EQ(first.Key, k1);
  EXPECT_EQ(full->wal()->writeAt(), before + len);  // nothing of the refused entry
  full->DecrRef();
}

TEST_F(MemTableTest, FullByLogOrArena) {
  MemTable* mt = Create(1, opt_);
  const std::string value(4000, 'v');
  int n = 0;
  while (!mt->isFull()) {
    ++n;
    Put(mt, "key" + std::to_string(n), n, value);
  }
  EXPECT_TRUE(mt->wal()->writeAt() >= kMemTableSize || mt->sl()->MemSize() >= kMemTableSize);
  EXPECT_GT(n, 200);
  mt->DecrRef();

  Options mem = Opts(kMemTableSize);
  mem.Dir = mem.ValueDir = "";
  mem.InMemory = true;
  MemTable* im = nullptr;
  bool created = false;
  ASSERT_TRUE(openMemTable(mem, nullptr, 1, O_RDWR, &im, &created).ok());
  EXPECT_TRUE(created);
  EXPECT_EQ(im->wal(), nullptr);
  n = 0;
  while (!im->isFull()) {
    ++n;
    Put(im, "key" + std::to_string(n), n, value);
  }
  EXPECT_GE(im->sl()->MemSize(), kMemTableSize);
  EXPECT_TRUE(im->SyncWAL().ok());
  im->DecrRef();
}

TEST_F(MemTableTest, ExistingFileIsNotANewMemtable) {
  MemTable* mt = Create(1, opt_);
  Put(mt, "a", 1, "1");
  Crash(mt);
  const auto size = fs::file_size(Path(1));
  uint32_t next = 1;
  MemTable* again = nullptr;
  Status s = newMemTable(opt_, nullptr, &next, &again);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "File " + Path(1) + " already exists");
  EXPECT_EQ(next, 1u);
  ASSERT_TRUE(fs::exists(Path(1)));  // its writes are still there
  EXPECT_LE(fs::file_size(Path(1)), size);
  ASSERT_TRUE(Replay(opt_, &next).ok());
  ASSERT_EQ(imm_.size(), 1u);
}

TEST_F(MemTableTest, EncryptedLogSurvivesRestart) {
  KeyRegistryOptions ko;
  ko.Dir = dir_;
  ko.EncryptionKey = std::string(16, 'm');
  {
    auto reg = std::move(OpenKeyRegistry(ko)).value();
    MemTable* mt = Create(1, opt_, reg.get());
    EXPECT_EQ(mt->wal()->keyID(), 1u);
    Put(mt, "secret-key", 3, "secret-value");
    Crash(mt);
  }
  std::ifstream in(Path(1), std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file.find("secret-value"), std::string::npos);

  auto reg = std::move(OpenKeyRegistry(ko)).value();
  uint32_t next = 0;
  ASSERT_TRUE(Replay(opt_, &next, reg.get()).ok());
  ASSERT_EQ(imm_.size(), 1u);
  EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("secret-key", 3)).Value, "secret-value");
  for (MemTable* m : imm_) m->DecrRef();
  imm_.clear();
}

TEST_F(MemTableTest, ImplausibleLogsFailCleanlyAndKeepTheFile) {
  // A checksummed record whose key is too short to be an internal key.
  {
    LogFile lf(1, nullptr, false);
    Result<bool> created = lf.open(Path(1), O_RDWR | O_CREAT, 2 * kMemTableSize);
    ASSERT_TRUE(created.ok() && *created);
    std::string buf;
    ASSERT_TRUE(lf.writeEntry(&buf, NewEntry("short", "v")).ok());
    ASSERT_TRUE(lf.Close(-1).ok());
  }
  uint32_t next = 0;
  Status s = Replay(opt_, &next);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("invalid key of 5 bytes"), std::string::npos) << s;
  EXPECT_TRUE(fs::exists(Path(1)));
  fs::remove(Path(1));

  // A log written with a large memtable, replayed with a small one.
  MemTable* mt = Create(1, opt_);
  for (int i = 0; i < 200; ++i) Put(mt, "k" + std::to_string(i), i + 1, std::string(4000, 'x'));
  Crash(mt);
  const auto size = fs::file_size(Path(1));
  s = Replay(Opts(64 << 10), &next);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("too small to replay the log"), std::string::npos) << s;
  EXPECT_EQ(fs::file_size(Path(1)), size);
}

// Injected failures of the log's file calls come back as errors, and what
// is on disk is what replay expects: every acknowledged entry of an
// existing log, and a never-sized log (a failed creation) holds nothing.
TEST_F(MemTableTest, InjectedFileFailuresAreErrorsAndKeepTheLog) {
  using z::FileOp;
  struct Case {
    std::string name;
    FileOp op;
    std::string file;  // part of the failing call's file or directory name
    bool at_create;    // fails the creation of the log; else its sync
  };
  const std::vector<Case> cases = {
      {"sizing a new log", FileOp::kTruncate, ".mem", true},
      {"mapping a new log", FileOp::kMap, ".mem", true},
      {"directory sync of a new log", FileOp::kSyncDir, "", true},
      {"msync of the log", FileOp::kSyncMapping, ".mem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    z::FaultInjectionFileSystem ffs;
    Options opt = opt_.WithFS(&ffs);
    uint32_t next = 1;
    MemTable* mt = nullptr;
    if (c.at_create) {
      ffs.FailOn(c.op, c.file);
      Status s = newMemTable(opt, nullptr, &next, &mt);
      EXPECT_TRUE(s.IsIOError()) << s;
      EXPECT_EQ(mt, nullptr);
      EXPECT_EQ(next, 1u);  // the number is not used up
    } else {
      ASSERT_TRUE(newMemTable(opt, nullptr, &next, &mt).ok());
      Put(mt, "a", 1, "va");
      Put(mt, "b", 2, "vb");
      ffs.FailOn(c.op, c.file);
      Status s = mt->SyncWAL();
      EXPECT_TRUE(s.IsIOError()) << s;
      EXPECT_EQ(ffs.InjectedFaults(), 1);
      Crash(mt);
    }
    // Replay finds the acknowledged entries, or nothing (and removes the
    // empty log a failed creation left).
    uint32_t replay_next = 0;
    ASSERT_TRUE(Replay(opt, &replay_next).ok());
    if (c.at_create) {
      EXPECT_TRUE(imm_.empty());
      EXPECT_FALSE(fs::exists(Path(1)));
    } else {
      ASSERT_EQ(imm_.size(), 1u);
      EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("a", 1)).Value, "va");
      EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("b", 2)).Value, "vb");
    }
    // The memtables must go before the file system they use.
    for (MemTable* m : imm_) m->DecrRef();
    imm_.clear();
  }
}

// A power loss keeps what the log synced and nothing after it, also for a
// log created since the directory was last synced by anyone else.
TEST_F(MemTableTest, PowerLossKeepsTheSyncedEntries) {
  z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
  Options opt = opt_.WithFS(&ffs);
  uint32_t next = 1;
  MemTable* mt = nullptr;
  ASSERT_TRUE(newMemTable(opt, nullptr, &next, &mt).ok());
  Put(mt, "a", 1, "va");
  Put(mt, "b", 2, "vb");
  ASSERT_TRUE(mt->SyncWAL().ok());
  Put(mt, "c", 3, "vc");  // in the mapping only

  // The power goes: nothing reaches the disk any more, not even the sync
  // of the close.
  ffs.SetFailAllWrites(true);
  EXPECT_FALSE(mt->wal()->Close(-1).ok());
  mt->DecrRef();  // the log is closed already: nothing to delete
  ffs.SetFailAllWrites(false);
  ASSERT_TRUE(ffs.DropUnsyncedData().ok());

  uint32_t replay_next = 0;
  ASSERT_TRUE(Replay(opt, &replay_next).ok());
  ASSERT_EQ(imm_.size(), 1u);
  EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("a", 1)).Value, "va");
  EXPECT_EQ(imm_[0]->sl()->Get(y::KeyWithTs("b", 2)).Value, "vb");
  EXPECT_TRUE(imm_[0]->sl()->Get(y::KeyWithTs("c", 3)).Value.empty());
  for (MemTable* m : imm_) m->DecrRef();  // before the file system goes
  imm_.clear();
}

// The log gives back its mapped pages behind the write position every few
// MiB; the bytes must still reach the file, whether the process dies
// (the page cache keeps them) or the power goes after a sync.
TEST_F(MemTableTest, LogPagesGivenBackStillReachTheFile) {
  struct Case {
    const char* name;
    bool power_loss_after_sync;
  };
  const std::vector<Case> cases = {{"process crash, no sync", false},
                                   {"power loss after a sync", true}};
  constexpr int kEntries = 3000;  // about 12 MiB of log: several steps
  auto value = [](int i) {
    return std::string(4000, static_cast<char>('a' + i % 26)) + std::to_string(i);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
    Options opt = Opts(32 << 20).WithFS(&ffs);
    uint32_t next = 1;
    MemTable* mt = nullptr;
    ASSERT_TRUE(newMemTable(opt, nullptr, &next, &mt).ok());
    for (int i = 0; i < kEntries; i++) Put(mt, fmt::format("k{:05d}", i), 1, value(i));
    if (c.power_loss_after_sync) {
      ASSERT_TRUE(mt->SyncWAL().ok());
      ffs.SetFailAllWrites(true);
      EXPECT_FALSE(mt->wal()->Close(-1).ok());
      mt->DecrRef();
      ffs.SetFailAllWrites(false);
      ASSERT_TRUE(ffs.DropUnsyncedData().ok());
    } else {
      Crash(mt);
    }
    uint32_t replay_next = 0;
    ASSERT_TRUE(Replay(opt, &replay_next).ok());
    ASSERT_EQ(imm_.size(), 1u);
    for (int i = 0; i < kEntries; i++) {
      ASSERT_EQ(imm_[0]->sl()->Get(y::KeyWithTs(fmt::format("k{:05d}", i), 1)).Value, value(i))
          << i;
    }
    for (MemTable* m : imm_) m->DecrRef();  // before the file system goes
    imm_.clear();
  }
}

}  // namespace
}  // namespace vallow
