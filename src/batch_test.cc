#include "batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "iterator.h"
#include "meta.h"
#include "txn.h"
#include "y/error.h"
#include "z/buffer.h"

namespace vallow {
namespace {

// A database in a fresh directory with small memtables, so that one
// transaction holds about 1600 entries and a batch of a few thousand needs
// several. Values stay inline up to the batch size limit itself, so that
// one entry can outgrow an empty transaction.
class WriteBatchTest : public ::testing::Test {
 protected:
  static constexpr int64_t kMemTableSize = 1 << 20;
  static constexpr int64_t kMaxBatchSize =
      kMemTableSize / 100 * 15 + kMemTableSize % 100 * 15 / 100;
  Options Opts() const {
    return DefaultOptions(dir_.path())
        .WithMemTableSize(kMemTableSize)
        .WithValueThreshold(kMaxBatchSize)
        .WithLogger(nullptr);
  }
  void Open(bool managed = false) {
    Result<std::unique_ptr<DB>> r = managed ? DB::OpenManaged(Opts()) : DB::Open(Opts());
    ASSERT_TRUE(r.ok()) << r.status();
    db_ = std::move(r).value();
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
  }

  // Every live key with its value and version, as seen at `readTs`
  // (managed) or now.
  struct Seen {
    std::string value;
    uint64_t version;
  };
  std::map<std::string, Seen> ReadAll(uint64_t readTs = 0) {
    std::unique_ptr<Txn> txn =
        readTs ? db_->NewTransactionAt(readTs, false) : db_->NewTransaction(false);
    std::unique_ptr<Iterator> it = txn->NewIterator(IteratorOptions());
    std::map<std::string, Seen> out;
    for (it->Rewind(); it->Valid(); it->Next()) {
      Result<std::string> v = it->Item()->ValueCopy();
      EXPECT_TRUE(v.ok()) << v.status();
      out[std::string(it->Item()->Key())] = {v.ok() ? *v : "", it->Item()->Version()};
    }
    EXPECT_TRUE(it->Close().ok());
    return out;
  }

  static std::string Key(int i) { return "key" + std::to_string(100000 + i); }
  static std::string Value(int i) { return "value-" + std::to_string(i) + std::string(40, 'v'); }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

// More entries than one transaction holds, fed by several threads at once:
// several commits, and after Flush every entry is there.
TEST_F(WriteBatchTest, ManyConcurrentSetsThenFlush) {
  Open();
  constexpr int kThreads = 4, kPerThread = 2500;
  std::unique_ptr<WriteBatch> wb = db_->NewWriteBatch();
  wb->SetMaxPendingTxns(2);  // commits wait for slots: the throttle's path
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; i++) {
        Status s = (i % 7 == 0) ? wb->Delete(Key(i)) : wb->Set(Key(i), Value(i));
        ASSERT_TRUE(s.ok()) << s;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(wb->Flush().ok());

  std::map<std::string, Seen> got = ReadAll();
  std::set<uint64_t> versions;
  for (int i = 0; i < kThreads * kPerThread; i++) {
    auto it = got.find(Key(i));
    if (i % 7 == 0) {
      EXPECT_EQ(it, got.end()) << Key(i);
      continue;
    }
    ASSERT_NE(it, got.end()) << Key(i);
    EXPECT_EQ(it->second.value, Value(i));
    versions.insert(it->second.version);
  }
  EXPECT_EQ(got.size(), size_t{kThreads * kPerThread - (kThreads * kPerThread + 6) / 7});
  EXPECT_GT(versions.size(), 4u) << "one commit per transaction";
}

// What a batch refuses, and that a refusal loses nothing already added.
TEST_F(WriteBatchTest, LimitsAndFinishedBatches) {
  Open();
  ASSERT_EQ(db_->MaxBatchSize(), kMaxBatchSize);
  struct Case {
    const char* name;
    std::function<Status(WriteBatch*)> op;
    std::string want;  // the error's message contains it
    bool sticks;       // the error is stored: later writes and Flush return it
  };
  const std::vector<Case> cases = {
      {"empty key", [](WriteBatch* wb) { return wb->Set("", "v"); }, "Key cannot be empty", false},
      {"key too long",
       [](WriteBatch* wb) { return wb->Set(std::string(kMaxKeySize + 1, 'k'), "v"); },
       "Key with size 65001 exceeded 65000 limit", false},
      {"internal key", [](WriteBatch* wb) { return wb->Set("!vallow!x", "v"); },
       "reserved !vallow! prefix", false},
      {"SetEntryAt in normal mode",
       [](WriteBatch* wb) { return wb->SetEntryAt(NewEntry("k", "v"), 5); },
       "SetEntryAt can only be used in managed mode. Use SetEntry instead", false},
      {"an entry no transaction can hold",
       [](WriteBatch* wb) {
         // Just below the value threshold: inline, counted in full.
         return wb->Set("big", std::string(static_cast<size_t>(kMaxBatchSize - 1), 'x'));
       },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WriteBatch> wb = db_->NewWriteBatch();
    ASSERT_TRUE(wb->Set("before", c.name).ok());
    Status s = c.op(wb.get());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.want), std::string::npos) << s;
    Status later = wb->Set("after", c.name);
    Status flushed = wb->Flush();
    if (c.sticks) {
      EXPECT_FALSE(later.ok());
      EXPECT_FALSE(flushed.ok());
      EXPECT_FALSE(wb->Error().ok());
    } else {
      EXPECT_TRUE(later.ok()) << later;
      EXPECT_TRUE(flushed.ok()) << flushed;
      std::map<std::string, Seen> got = ReadAll();
      EXPECT_EQ(got["before"].value, c.name);
      EXPECT_EQ(got["after"].value, c.name);
    }
  }

  // After Flush: writes go to a discarded transaction; a second Flush has
  // nothing to finish.
  std::unique_ptr<WriteBatch> wb = db_->NewWriteBatch();
  ASSERT_TRUE(wb->Set("k", "v").ok());
  ASSERT_TRUE(wb->Flush().ok());
  EXPECT_EQ(wb->Set("k2", "v").message(), "This transaction has been discarded. Create a new one");
  EXPECT_TRUE(wb->Flush().Is(y::ErrCommitAfterFinish));

  // Cancel drops what was not committed yet.
  wb = db_->NewWriteBatch();
  ASSERT_TRUE(wb->Set("cancelled", "v").ok());
  wb->Cancel();
  EXPECT_TRUE(wb->Set("k3", "v").Is(ErrDiscardedTxn));
  EXPECT_EQ(ReadAll().count("cancelled"), 0u);
}

// A batch on a closed database refuses every entry; one made before the
// close fails its Flush instead of reporting a write that never happened.
TEST_F(WriteBatchTest, ClosedDatabase) {
  Open();
  std::unique_ptr<WriteBatch> before = db_->NewWriteBatch();
  ASSERT_TRUE(before->Set("k", "v").ok());
  ASSERT_TRUE(db_->Close().ok());

  Status flushed = before->Flush();
  EXPECT_FALSE(flushed.ok());
  EXPECT_TRUE(flushed.Is(ErrBlockedWrites)) << flushed;

  std::unique_ptr<WriteBatch> after = db_->NewWriteBatch();
  EXPECT_TRUE(after->Set("k", "v").Is(ErrDBClosed));
  // The database outlives its batches.
  before.reset();
  after.reset();
  db_.reset();
}

// A key given twice keeps its last write, whether the two writes share a
// transaction or not, and nothing lands twice: the keys come out of order
// (a stride through the key space) over the several transactions a batch
// of this size needs, each rewritten or deleted five entries later.
TEST_F(WriteBatchTest, RepeatedKeysKeepTheLastWrite) {
  Open();
  constexpr int kKeys = 4000, kLag = 5;
  auto perm = [](int j) { return (j * 7919) % kKeys; };
  auto rewrite = [&](WriteBatch* wb, int p) {
    return p % 4 == 0 ? wb->Delete(Key(p)) : wb->Set(Key(p), Value(p));
  };
  std::unique_ptr<WriteBatch> wb = db_->NewWriteBatch();
  for (int j = 0; j < kKeys; j++) {
    ASSERT_TRUE(wb->Set(Key(perm(j)), "old").ok());
    if (j >= kLag) {
      ASSERT_TRUE(rewrite(wb.get(), perm(j - kLag)).ok());
    }
  }
  for (int j = kKeys - kLag; j < kKeys; j++) ASSERT_TRUE(rewrite(wb.get(), perm(j)).ok());
  // The same key twice in a row, in the last transaction.
  ASSERT_TRUE(wb->Set("twice", "first").ok());
  ASSERT_TRUE(wb->Set("twice", "second").ok());
  ASSERT_TRUE(wb->Flush().ok());

  std::map<std::string, Seen> got = ReadAll();
  EXPECT_EQ(got.size(), size_t{kKeys - kKeys / 4 + 1});
  EXPECT_EQ(got["twice"].value, "second");
  for (int p = 0; p < kKeys; p++) {
    auto it = got.find(Key(p));
    if (p % 4 == 0) {
      EXPECT_EQ(it, got.end()) << Key(p);
    } else if (it == got.end()) {
      ADD_FAILURE() << "lost " << Key(p);
    } else {
      EXPECT_EQ(it->second.value, Value(p)) << Key(p);
    }
  }

  // Every version there is: the final write of a key once, and the "old"
  // one only where the two writes fell into different transactions.
  std::map<std::string, std::vector<std::string>> versions;
  std::unique_ptr<Txn> txn = db_->NewTransaction(false);
  IteratorOptions all;
  all.AllVersions = true;
  std::unique_ptr<Iterator> it = txn->NewIterator(all);
  for (it->Rewind(); it->Valid(); it->Next()) {
    if (it->Item()->IsDeletedOrExpired()) continue;
    Result<std::string> v = it->Item()->ValueCopy();
    ASSERT_TRUE(v.ok()) << v.status();
    versions[std::string(it->Item()->Key())].push_back(*v);
  }
  ASSERT_TRUE(it->Close().ok());
  EXPECT_EQ(versions["twice"], std::vector<std::string>{"second"});
  int split = 0;
  for (int p = 1; p < kKeys; p++) {
    if (p % 4 == 0) continue;
    const std::vector<std::string>& vs = versions[Key(p)];
    ASSERT_FALSE(vs.empty()) << Key(p);
    EXPECT_EQ(vs.front(), Value(p)) << Key(p);
    EXPECT_EQ(std::count(vs.begin(), vs.end(), Value(p)), 1) << Key(p);
    if (vs.size() > 1) {
      EXPECT_EQ(vs, (std::vector<std::string>{Value(p), "old"})) << Key(p);
      split++;
    }
  }
  EXPECT_LT(split, 100) << "most pairs share a transaction";
}

// Managed mode: a batch at one commit timestamp, and a batch whose entries
// carry their own versions (SetEntryAt, DeleteAt, WriteList, Write).
TEST_F(WriteBatchTest, ManagedBatches) {
  Open(/*managed=*/true);
  std::unique_ptr<WriteBatch> at = db_->NewWriteBatchAt(10);
  for (int i = 0; i < 3000; i++) ASSERT_TRUE(at->Set(Key(i), Value(i)).ok());
  ASSERT_TRUE(at->Flush().ok());
  EXPECT_TRUE(ReadAll(9).empty());
  std::map<std::string, Seen> got = ReadAll(10);
  ASSERT_EQ(got.size(), 3000u);
  for (const auto& [k, s] : got) EXPECT_EQ(s.version, 10u) << k;

  std::unique_ptr<WriteBatch> own = db_->NewManagedWriteBatch();
  ASSERT_TRUE(own->SetEntryAt(NewEntry("a", "a20"), 20).ok());
  ASSERT_TRUE(own->DeleteAt(Key(0), 21).ok());
  vallowpb4::KVList list;
  vallowpb4::KV* kv = list.add_kv();
  kv->set_key("b");
  kv->set_value("b22");
  kv->set_version(22);
  kv->set_user_meta("\x07");
  ASSERT_TRUE(own->WriteList(list).ok());
  z::Buffer buf = z::Buffer::NewBuffer(1 << 10, "test");
  kv->set_key("c");
  kv->set_value("c23");
  kv->set_version(23);
  buf.WriteSlice(kv->SerializeAsString());
  ASSERT_TRUE(own->Write(buf).ok());

  // A record without a version would land below every snapshot: refused.
  kv->set_version(0);
  EXPECT_TRUE(own->WriteList(list).Is(ErrZeroVersionRecord));
  z::Buffer junk = z::Buffer::NewBuffer(1 << 10, "test");
  junk.WriteSlice("\xff\xff not a record");
  EXPECT_FALSE(own->Write(junk).ok());
  ASSERT_TRUE(own->Flush().ok());

  got = ReadAll(30);
  EXPECT_EQ(got["a"].value, "a20");
  EXPECT_EQ(got["a"].version, 20u);
  EXPECT_EQ(got["b"].value, "b22");
  EXPECT_EQ(got["c"].value, "c23");
  EXPECT_EQ(got.count(Key(0)), 0u);
  EXPECT_EQ(ReadAll(20).count(Key(0)), 1u);
  std::unique_ptr<Txn> txn = db_->NewTransactionAt(30, false);
  Result<Item> b = txn->Get("b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->UserMeta(), 7);

  // One key at two versions, the second given twice: both versions stay,
  // and at the repeated version the last write wins.
  std::unique_ptr<WriteBatch> twice = db_->NewManagedWriteBatch();
  ASSERT_TRUE(twice->SetEntryAt(NewEntry("d", "d40"), 40).ok());
  ASSERT_TRUE(twice->SetEntryAt(NewEntry("e", "e40"), 40).ok());
  ASSERT_TRUE(twice->SetEntryAt(NewEntry("d", "d45"), 45).ok());
  ASSERT_TRUE(twice->SetEntryAt(NewEntry("d", "d45b"), 45).ok());
  ASSERT_TRUE(twice->Flush().ok());
  EXPECT_EQ(ReadAll(44)["d"].value, "d40");
  EXPECT_EQ(ReadAll(50)["d"].value, "d45b");
  EXPECT_EQ(ReadAll(50)["e"].value, "e40");
}

}  // namespace
}  // namespace vallow
