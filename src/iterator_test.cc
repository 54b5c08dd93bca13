#include "iterator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "levels.h"
#include "levels_testutil.h"
#include "meta.h"
#include "txn.h"
#include "value_pointer.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

// "key@version", with "x" appended for a deleted or expired version.
std::string Describe(Item* item) {
  std::string s = std::string(item->Key()) + "@" + std::to_string(item->Version());
  if (item->IsDeletedOrExpired()) s += "x";
  return s;
}

// A managed database, so that each test fixes the versions it writes.
class IteratorTest : public ::testing::Test {
 protected:
  virtual Options Opts() const {
    return DefaultOptions(DbDir()).WithLoggingLevel(LoggingLevel::ERROR);
  }
  std::string DbDir() const { return dir_.path() + "/" + sub_; }
  void Open() {
    Result<std::unique_ptr<DB>> r = DB::OpenManaged(Opts());
    ASSERT_TRUE(r.ok()) << r.status();
    db_ = std::move(r).value();
  }
  // Close flushes the memtables: what was written is in tables afterwards.
  void Reopen() {
    ASSERT_TRUE(db_->Close().ok());
    db_.reset();
    Open();
  }

  struct Write {
    std::string key;
    uint64_t version;
    std::string value;  // empty with del: a deletion
    bool del = false;
    uint64_t expiresAt = 0;
  };
  // Commits each write in its own transaction at its version.
  void Apply(const std::vector<Write>& ws) {
    for (const Write& w : ws) {
      std::unique_ptr<Txn> txn = db_->NewTransactionAt(w.version, true);
      Status s;
      if (w.del) {
        s = txn->Delete(w.key);
      } else {
        Entry e = NewEntry(w.key, w.value);
        e.ExpiresAt = w.expiresAt;
        s = txn->SetEntry(std::move(e));
      }
      ASSERT_TRUE(s.ok()) << s;
      ASSERT_TRUE(txn->CommitAt(w.version, nullptr).ok());
    }
  }

  // Every item an iterator at `readTs` yields from Rewind, described.
  std::vector<std::string> Collect(uint64_t readTs, const IteratorOptions& opt) {
    std::unique_ptr<Txn> txn = db_->NewTransactionAt(readTs, false);
    std::unique_ptr<Iterator> it = txn->NewIterator(opt);
    std::vector<std::string> out;
    for (it->Rewind(); it->Valid(); it->Next()) out.push_back(Describe(it->Item()));
    EXPECT_TRUE(it->Close().ok());
    txn->Discard();
    return out;
  }

  TempDir dir_;
  std::string sub_ = "db";  // the database's directory under dir_
  std::unique_ptr<DB> db_;
};

IteratorOptions With(void (*set)(IteratorOptions*)) {
  IteratorOptions o;
  set(&o);
  return o;
}

// Visibility of versions, deletions, expiry, internal keys, prefixes and
// SinceTs, in both directions, with the data in the memtable, in tables,
// and split between tables (up to version 5) and the memtable.
TEST_F(IteratorTest, VisibleVersionsAcrossMemtablesAndLevels) {
  const std::vector<Write> older = {
      {"a", 5, "a5"}, {"b", 5, "b5"}, {"c", 3, "c3"}, {"ca", 5, "ca5"}, {"d", 5, "d5", false, 1},
  };
  const std::vector<Write> newer = {{"b", 7, "", true}, {"c", 8, "c8"}};
  struct Case {
    const char* name;
    uint64_t readTs;
    IteratorOptions opt;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"forward", 10, {}, {"a@5", "c@8", "ca@5"}},
      {"forward before the delete", 6, {}, {"a@5", "b@5", "c@3", "ca@5"}},
      {"reverse", 10, With([](IteratorOptions* o) { o->Reverse = true; }), {"ca@5", "c@8", "a@5"}},
      {"reverse before the delete",
       6,
       With([](IteratorOptions* o) { o->Reverse = true; }),
       {"ca@5", "c@3", "b@5", "a@5"}},
      {"all versions",
       10,
       With([](IteratorOptions* o) { o->AllVersions = true; }),
       {"a@5", "b@7x", "b@5", "c@8", "c@3", "ca@5", "d@5x"}},
      {"all versions reverse",
       10,
       With([](IteratorOptions* o) {
         o->AllVersions = true;
         o->Reverse = true;
       }),
       {"d@5x", "ca@5", "c@3", "c@8", "b@5", "b@7x", "a@5"}},
      {"since 5", 10, With([](IteratorOptions* o) { o->SinceTs = 5; }), {"c@8"}},
      {"since 5 all versions",
       10,
       With([](IteratorOptions* o) {
         o->SinceTs = 5;
         o->AllVersions = true;
       }),
       {"b@7x", "c@8"}},
      {"prefix", 10, With([](IteratorOptions* o) { o->Prefix = "c"; }), {"c@8", "ca@5"}},
      {"prefix reverse",
       10,
       With([](IteratorOptions* o) {
         o->Prefix = "c";
         o->Reverse = true;
       }),
       {"ca@5", "c@8"}},
      {"prefix past the keys", 10, With([](IteratorOptions* o) { o->Prefix = "e"; }), {}},
  };
  enum Layout { kMemtable, kTables, kSplit };
  for (Layout layout : {kMemtable, kTables, kSplit}) {
    sub_ = "layout" + std::to_string(layout);
    SCOPED_TRACE(layout == kMemtable ? "memtable" : layout == kTables ? "tables" : "split");
    Open();
    Apply(older);
    if (layout == kSplit) Reopen();
    Apply(newer);
    if (layout == kTables) Reopen();
    for (const Case& c : cases) {
      EXPECT_EQ(Collect(c.readTs, c.opt), c.want) << c.name;
    }
    // One key's versions, nothing of its neighbours ("ca" has it as prefix).
    std::unique_ptr<Txn> txn = db_->NewTransactionAt(10, false);
    for (bool reverse : {false, true}) {
      IteratorOptions opt;
      opt.Reverse = reverse;
      std::unique_ptr<Iterator> it = txn->NewKeyIterator("c", opt);
      std::vector<std::string> got;
      for (it->Rewind(); it->Valid(); it->Next()) got.push_back(Describe(it->Item()));
      const std::vector<std::string> want =
          reverse ? std::vector<std::string>{"c@3", "c@8"} : std::vector<std::string>{"c@8", "c@3"};
      EXPECT_EQ(got, want);
      ASSERT_TRUE(it->Close().ok());
    }
    txn->Discard();
    ASSERT_TRUE(db_->Close().ok());
    db_.reset();
  }
}

// Internal keys (here a stored ban) appear only with InternalAccess; keys
// of a banned namespace never do.
TEST_F(IteratorTest, InternalKeysAndBannedNamespaces) {
  auto ns = [](uint64_t n, std::string_view rest) {
    std::string k(8, '\0');
    for (int i = 0; i < 8; i++) k[i] = static_cast<char>(n >> (56 - 8 * i));
    return k + std::string(rest);
  };
  for (bool reopen : {false, true}) {
    sub_ = reopen ? "tables" : "memtable";
    Result<std::unique_ptr<DB>> r = DB::OpenManaged(Opts().WithNamespaceOffset(0));
    ASSERT_TRUE(r.ok()) << r.status();
    db_ = std::move(r).value();
    Apply({{"a", 2, "short keys have no namespace"}, {ns(7, "x"), 2, "x"}, {ns(8, "y"), 2, "y"}});
    ASSERT_TRUE(db_->BanNamespace(7).ok());
    if (reopen) {
      ASSERT_TRUE(db_->Close().ok());
      r = DB::OpenManaged(Opts().WithNamespaceOffset(0));
      ASSERT_TRUE(r.ok()) << r.status();
      db_ = std::move(r).value();
    }
    const std::string banned = std::string(bannedNsKey) + ns(7, "");
    IteratorOptions internal;
    internal.InternalAccess = true;
    IteratorOptions internalReverse = internal;
    internalReverse.Reverse = true;
    EXPECT_EQ(Collect(5, IteratorOptions()), (std::vector<std::string>{ns(8, "y") + "@2", "a@2"}));
    EXPECT_EQ(Collect(5, internal),
              (std::vector<std::string>{ns(8, "y") + "@2", banned + "@1", "a@2"}));
    EXPECT_EQ(Collect(5, internalReverse),
              (std::vector<std::string>{"a@2", banned + "@1", ns(8, "y") + "@2"}));
    ASSERT_TRUE(db_->Close().ok());
    db_.reset();
  }
}

TEST_F(IteratorTest, SeekAndValues) {
  Open();
  Apply({{"a", 1, "va"}, {"b", 1, "vb"}, {"c", 1, "vc"}, {"d", 1, "vd"}});
  std::unique_ptr<Txn> txn = db_->NewTransactionAt(5, false);
  struct Case {
    bool reverse;
    std::string seek;
    std::vector<std::string> want;  // values from the sought position
  };
  for (const Case& c : std::vector<Case>{{false, "b", {"vb", "vc", "vd"}},
                                         {false, "bb", {"vc", "vd"}},
                                         {true, "c", {"vc", "vb", "va"}},
                                         {true, "bb", {"vb", "va"}},
                                         {false, "z", {}}}) {
    IteratorOptions opt;
    opt.Reverse = c.reverse;
    std::unique_ptr<Iterator> it = txn->NewIterator(opt);
    std::vector<std::string> got;
    for (it->Seek(c.seek); it->Valid(); it->Next()) {
      Result<std::string> v = it->Item()->ValueCopy();
      ASSERT_TRUE(v.ok()) << v.status();
      got.push_back(*v);
    }
    EXPECT_EQ(got, c.want) << c.seek << (c.reverse ? " reverse" : "");
    EXPECT_TRUE(it->Close().ok());
  }
  txn->Discard();
}

// A transaction's iterator merges its own pending writes with the
// snapshot: they shadow stored versions, and its deletions hide them.
TEST_F(IteratorTest, PendingWritesMergedWithSnapshot) {
  Open();
  Apply({{"a", 1, "a1"}, {"b", 1, "b1"}, {"c", 1, "c1"}});
  Reopen();
  Apply({{"d", 2, "d2"}});
  std::unique_ptr<Txn> txn = db_->NewTransactionAt(5, true);
  ASSERT_TRUE(txn->Set("b", "mine").ok());
  ASSERT_TRUE(txn->Delete("c").ok());
  ASSERT_TRUE(txn->Set("e", "new").ok());
  for (bool reverse : {false, true}) {
    IteratorOptions opt;
    opt.Reverse = reverse;
    std::unique_ptr<Iterator> it = txn->NewIterator(opt);
    std::vector<std::string> got;
    for (it->Rewind(); it->Valid(); it->Next()) {
      Result<std::string> v = it->Item()->ValueCopy();
      ASSERT_TRUE(v.ok()) << v.status();
      got.push_back(Describe(it->Item()) + "=" + *v);
    }
    std::vector<std::string> want = {"a@1=a1", "b@5=mine", "d@2=d2", "e@5=new"};
    if (reverse) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want) << (reverse ? "reverse" : "forward");

    // Committing now would rewrite the writes the iterator reads.
    EXPECT_TRUE(txn->CommitAt(6, nullptr).Is(ErrUnclosedIterator));
    ASSERT_TRUE(it->Close().ok());
  }
  ASSERT_TRUE(txn->CommitAt(6, nullptr).ok());
  EXPECT_EQ(Collect(6, IteratorOptions()), (std::vector<std::string>{"a@1", "b@6", "d@2", "e@6"}));
}

class SmallMemtableIteratorTest : public IteratorTest {
 protected:
  Options Opts() const override {
    // Nothing compacts level 0 here: let it grow instead of stalling.
    return IteratorTest::Opts()
        .WithMemTableSize(1 << 20)
        .WithValueThreshold(4096)
        .WithNumLevelZeroTablesStall(1 << 20);
  }
};

// An iterator keeps its snapshot while later writes rotate the memtables it
// reads and flush them into tables: it holds its own references, and sees
// neither the new versions nor the new keys.
TEST_F(SmallMemtableIteratorTest, SnapshotSurvivesRotationAndFlush) {
  Open();
  const std::string value(1000, 'v');
  std::vector<Write> first;
  for (int i = 0; i < 1500; i += 2) first.push_back({"k" + std::to_string(10000 + i), 1, value});
  Apply(first);
  std::unique_ptr<Txn> txn = db_->NewTransactionAt(1, false);
  for (bool reverse : {false, true}) {
    IteratorOptions opt;
    opt.Reverse = reverse;
    std::unique_ptr<Iterator> it = txn->NewIterator(opt);
    it->Rewind();
    // Overwrite every key and add the odd ones: several memtables' worth.
    std::vector<Write> later;
    for (int i = 0; i < 1500; i++) {
      later.push_back({"k" + std::to_string(10000 + i), reverse ? 3u : 2u, std::string(1000, 'n')});
    }
    Apply(later);
    db_->waitForFlushForTest();
    ASSERT_FALSE(db_->lc()->getTableInfo().empty());  // a memtable was flushed
    size_t n = 0;
    for (; it->Valid(); it->Next(), n++) {
      const size_t idx = reverse ? first.size() - 1 - n : n;
      ASSERT_LT(idx, first.size());
      ASSERT_EQ(it->Item()->Key(), first[idx].key);
      ASSERT_EQ(it->Item()->Version(), 1u);
      Result<std::string> v = it->Item()->ValueCopy();
      ASSERT_TRUE(v.ok()) << v.status();
      ASSERT_EQ(*v, value);
    }
    EXPECT_EQ(n, first.size());
    EXPECT_TRUE(it->Close().ok());
  }
  txn->Discard();
}

class ValueLogIteratorTest : public IteratorTest {
 protected:
  Options Opts() const override {
    return IteratorTest::Opts().WithValueThreshold(32).WithVerifyValueChecksum(true);
  }
};

// Values above the threshold live in the value log: read ahead by the
// fetch tasks, or lazily, or not at all (key-only iteration).
TEST_F(ValueLogIteratorTest, ValuesReadLazilyAndAhead) {
  Open();
  std::vector<Write> ws;
  for (int i = 0; i < 300; i++) {
    ws.push_back({"key" + std::to_string(1000 + i), 1, std::string(100 + i % 7, 'a' + i % 26)});
  }
  ws.push_back({"small", 1, "tiny"});
  Apply(ws);
  for (bool reopen : {false, true}) {
    if (reopen) Reopen();
    for (bool prefetch : {true, false}) {
      for (bool reverse : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "tables " << reopen << " prefetch " << prefetch << " reverse " << reverse);
        std::unique_ptr<Txn> txn = db_->NewTransactionAt(5, false);
        IteratorOptions opt;
        opt.PrefetchValues = prefetch;
        opt.PrefetchSize = 10;
        opt.Reverse = reverse;
        std::unique_ptr<Iterator> it = txn->NewIterator(opt);
        size_t n = 0;
        for (it->Rewind(); it->Valid(); it->Next(), n++) {
          Item* item = it->Item();
          const size_t idx = reverse ? ws.size() - 1 - n : n;
          ASSERT_LT(idx, ws.size());
          ASSERT_EQ(item->Key(), ws[idx].key);
          // Every second value is left unread: key-only use of the items.
          if (n % 2 == 1 && item->Key() != "small") continue;
          std::string v;
          ASSERT_TRUE(item->ValueCopy(&v).ok());
          EXPECT_EQ(v, ws[idx].value);
          if (item->Key() == "small") {
            EXPECT_EQ(item->ValueSize(), 4);
            EXPECT_EQ(item->EstimatedSize(), 9);
            continue;
          }
          ASSERT_TRUE(item->meta() & bitValuePointer);
          ValuePointer vp;
          vp.Decode(item->vptr());
          EXPECT_EQ(item->EstimatedSize(), vp.Len);
          EXPECT_EQ(item->ValueSize(), int64_t{vp.Len} - (item->KeySize() + 8) - 10);
        }
        EXPECT_EQ(n, ws.size());
        EXPECT_TRUE(it->Close().ok());
        txn->Discard();
      }
    }
  }
}

// A value-log file that is gone: the item's read fails with the value
// log's error, never with an empty value.
TEST_F(ValueLogIteratorTest, MissingValueLogFileIsAnError) {
  Open();
  Apply({{"k", 1, std::string(200, 'v')}});
  std::unique_ptr<Txn> txn = db_->NewTransactionAt(5, false);
  Result<Item> got = txn->Get("k");
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_TRUE(got->meta() & bitValuePointer);
  txn->Discard();
  ASSERT_TRUE(db_->Close().ok());
  for (const auto& e : fs::directory_iterator(DbDir())) {
    if (e.path().extension() == ".vlog") fs::remove(e.path());
  }
  Open();
  for (bool prefetch : {true, false}) {
    std::unique_ptr<Txn> t = db_->NewTransactionAt(5, false);
    IteratorOptions opt;
    opt.PrefetchValues = prefetch;
    std::unique_ptr<Iterator> it = t->NewIterator(opt);
    it->Rewind();
    ASSERT_TRUE(it->Valid());
    std::string v = "unchanged";
    Status s = it->Item()->ValueCopy(&v);
    EXPECT_FALSE(s.ok()) << "prefetch " << prefetch;
    EXPECT_TRUE(v.empty());
    bool called = false;
    EXPECT_FALSE(it->Item()
                     ->Value([&](std::string_view) {
                       called = true;
                       return Status();
                     })
                     .ok());
    EXPECT_FALSE(called);
    EXPECT_TRUE(it->Close().ok());  // the iteration itself went well
    t->Discard();
  }
}

class ChecksumIteratorTest : public IteratorTest {
 protected:
  Options Opts() const override {
    return IteratorTest::Opts().WithChecksumVerificationMode(options::VerifyBlock);
  }
};

// A damaged block of a table stops the iteration with an error, in both
// directions: not a silent end that looks like the last key.
TEST_F(ChecksumIteratorTest, DamagedTableBlockEndsWithError) {
  Open();
  std::vector<Write> ws;
  for (int i = 0; i < 2000; i++) ws.push_back({"k" + std::to_string(10000 + i), 1, "value"});
  Apply(ws);
  ASSERT_TRUE(db_->Close().ok());
  db_.reset();
  std::string sst;
  for (const auto& e : fs::directory_iterator(DbDir())) {
    if (e.path().extension() == ".sst") sst = e.path().string();
  }
  ASSERT_FALSE(sst.empty());
  {
    // A byte in the middle of the data blocks (the index lies at the end).
    std::fstream f(sst, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(sst) / 4));
    f.put('\xee');
  }
  Open();
  for (bool reverse : {false, true}) {
    std::unique_ptr<Txn> txn = db_->NewTransactionAt(5, false);
    IteratorOptions opt;
    opt.Reverse = reverse;
    std::unique_ptr<Iterator> it = txn->NewIterator(opt);
    size_t n = 0;
    for (it->Rewind(); it->Valid(); it->Next()) n++;
    EXPECT_LT(n, ws.size()) << "reverse " << reverse;
    EXPECT_FALSE(it->status().ok()) << "reverse " << reverse;
    EXPECT_FALSE(it->Close().ok()) << "reverse " << reverse;
    txn->Discard();
  }
}

// Iterators held while the database closes: every later move stops with
// ErrDBClosed; nothing crashes or hangs, and they still close.
TEST_F(ValueLogIteratorTest, IteratorsHeldAcrossClose) {
  Open();
  std::vector<Write> ws;
  for (int i = 0; i < 200; i++)
    ws.push_back({"k" + std::to_string(1000 + i), 1, std::string(64, 'x')});
  Apply(ws);
  Reopen();
  Apply({{"m", 2, std::string(64, 'm')}});
  std::unique_ptr<Txn> txn = db_->NewTransactionAt(5, false);
  std::vector<std::unique_ptr<Iterator>> its;
  for (int i = 0; i < 32; i++) {
    IteratorOptions opt;
    opt.Reverse = i % 2 == 1;
    opt.PrefetchValues = i % 4 < 2;
    opt.PrefetchSize = 50;
    its.push_back(txn->NewIterator(opt));
    if (i % 3 != 0) its.back()->Rewind();
  }
  ASSERT_TRUE(db_->Close().ok());
  for (auto& it : its) {
    if (it->Valid()) {
      std::string v;
      (void)it->Item()->ValueCopy(&v);  // a copy made ahead, or a read error
      it->Next();
    } else {
      it->Rewind();
    }
    EXPECT_FALSE(it->Valid());
    EXPECT_TRUE(it->status().Is(ErrDBClosed)) << it->status();
    EXPECT_TRUE(it->Close().Is(ErrDBClosed));
  }
  std::unique_ptr<Iterator> late = txn->NewIterator(IteratorOptions());
  late->Rewind();
  EXPECT_FALSE(late->Valid());
  EXPECT_TRUE(late->Close().Is(ErrDBClosed));
  txn->Discard();
}

TEST_F(IteratorTest, MisuseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Open();
  std::unique_ptr<Txn> txn = db_->NewTransactionAt(5, false);
  IteratorOptions opt;
  opt.Prefix = "p";
  EXPECT_DEATH((void)txn->NewKeyIterator("k", opt), "opt.Prefix should be nil for NewKeyIterator.");
  std::unique_ptr<Iterator> it = txn->NewIterator(IteratorOptions());
  EXPECT_DEATH(txn->Discard(), "Unclosed iterator at time of Txn.Discard.");
  ASSERT_TRUE(it->Close().ok());
  txn->Discard();
}

// The tables an iterator reads from one level: by prefix range, by bloom
// filter for one key, and by SinceTs.
TEST(PickTablesTest, ByPrefixBloomAndSinceTs) {
  std::vector<std::shared_ptr<table::Table>> level = {
      testing::MemTable(1, {{"a", 3, "1"}, {"c", 3, "1"}}),
      testing::MemTable(2, {{"d", 9, "1"}, {"f", 9, "1"}}),
      testing::MemTable(3, {{"fa", 4, "1"}, {"h", 4, "1"}}),
      testing::MemTable(4, {{"i", 2, "1"}, {"k", 2, "1"}}),
  };
  for (const auto& t : level) ASSERT_NE(t, nullptr);
  struct Case {
    const char* name;
    std::string prefix;
    bool isKey;
    uint64_t sinceTs;
    std::vector<uint64_t> want;  // table ids
  };
  const std::vector<Case> cases = {
      {"everything", "", false, 0, {1, 2, 3, 4}},
      {"since 3", "", false, 3, {1, 2, 3}},
      {"inside one table", "b", false, 0, {1}},
      {"across tables", "f", false, 0, {2, 3}},
      {"across tables since 5", "f", false, 5, {2}},
      {"between tables", "cc", false, 0, {}},
      {"past the end", "z", false, 0, {}},
      {"key ruled out by the bloom filter", "e", true, 0, {}},
      {"key in a table", "fa", true, 0, {3}},
      {"key at a bound", "f", true, 0, {2}},
  };
  for (const Case& c : cases) {
    IteratorOptions opt;
    opt.Prefix = c.prefix;
    opt.prefixIsKey = c.isKey;
    opt.SinceTs = c.sinceTs;
    std::vector<uint64_t> got;
    for (const auto& t : opt.pickTables(level)) got.push_back(t->ID());
    EXPECT_EQ(got, c.want) << c.name;
    // The per-table test agrees (level 0 uses it).
    std::vector<uint64_t> each;
    for (const auto& t : level) {
      if (opt.pickTable(*t)) each.push_back(t->ID());
    }
    EXPECT_EQ(each, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vallow
