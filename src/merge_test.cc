#include "merge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "iterator.h"
#include "txn.h"

namespace vallow {
namespace {

using namespace std::chrono_literals;

std::string Concat(std::string_view older, std::string_view newer) {
  return std::string(older) + std::string(newer);
}

// Counters as decimal text.
std::string Add(std::string_view older, std::string_view newer) {
  return std::to_string(std::stoull(std::string(older)) + std::stoull(std::string(newer)));
}

class MergeOperatorTest : public ::testing::Test {
 protected:
  void Open() {
    Result<std::unique_ptr<DB>> r = DB::Open(DefaultOptions(dir_.path()).WithLogger(nullptr));
    ASSERT_TRUE(r.ok()) << r.status();
    db_ = std::move(r).value();
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
  }
  // Waits until every write queued so far is in the memtable: the write
  // queue is served in order, so a later commit that returned follows them.
  void Settle() {
    ASSERT_TRUE(db_->Update([](Txn* txn) { return txn->Set("settle", "x"); }).ok());
  }
  // The versions of `key`, newest first, as "value" or "value*" for one
  // that hides older ones.
  std::vector<std::string> Versions(std::string_view key) {
    std::unique_ptr<Txn> txn = db_->NewTransaction(false);
    IteratorOptions o;
    o.AllVersions = true;
    std::unique_ptr<Iterator> it = txn->NewKeyIterator(key, o);
    std::vector<std::string> out;
    for (it->Rewind(); it->Valid(); it->Next()) {
      std::string v = *it->Item()->ValueCopy();
      out.push_back(it->Item()->DiscardEarlierVersions() ? v + "*" : v);
    }
    EXPECT_TRUE(it->Close().ok());
    return out;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

// The fold order: from the newest operand back, f(older, accumulated).
// One version is the value itself; no version is ErrKeyNotFound.
TEST_F(MergeOperatorTest, GetFoldsOperandsOldestFirst) {
  Open();
  auto op = db_->GetMergeOperator("k", Concat, 1h);
  EXPECT_TRUE(op->Get().status().Is(ErrKeyNotFound));
  ASSERT_TRUE(op->Add("A").ok());
  EXPECT_EQ(*op->Get(), "A");
  ASSERT_TRUE(op->Add("B").ok());
  ASSERT_TRUE(op->Add("C").ok());
  EXPECT_EQ(*op->Get(), "ABC");
  // A deletion ends the history: only what follows it merges.
  ASSERT_TRUE(db_->Update([](Txn* txn) { return txn->Delete("k"); }).ok());
  EXPECT_TRUE(op->Get().status().Is(ErrKeyNotFound));
  ASSERT_TRUE(op->Add("D").ok());
  EXPECT_EQ(*op->Get(), "D");
}

// A counter fed by several threads: Get sees every Add; Stop's last merge
// writes the sum back over the newest operand, marked so that reads stop
// there; later Adds merge on top of it, also after a reopen.
TEST_F(MergeOperatorTest, ConcurrentAddsAndMergeWriteBack) {
  Open();
  auto op = db_->GetMergeOperator("counter", Add, 1h);  // only Stop merges
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; i++) ASSERT_TRUE(op->Add("1").ok());
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(*op->Get(), "100");

  op->Stop();
  Settle();
  std::vector<std::string> v = Versions("counter");
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0], "100*");
  EXPECT_EQ(v.size(), 100u) << "the result takes the newest operand's version";

  op = db_->GetMergeOperator("counter", Add, 1h);
  ASSERT_TRUE(op->Add("5").ok());
  EXPECT_EQ(*op->Get(), "105");
  op->Stop();
  op.reset();
  Settle();
  ASSERT_TRUE(db_->Close().ok());
  db_.reset();
  Open();
  op = db_->GetMergeOperator("counter", Add, 1h);
  EXPECT_EQ(*op->Get(), "105");
  EXPECT_EQ(Versions("counter")[0], "105*");
}

// The background task merges on its own at every tick.
TEST_F(MergeOperatorTest, BackgroundMerge) {
  Open();
  auto op = db_->GetMergeOperator("k", Concat, 1ms);
  ASSERT_TRUE(op->Add("x").ok());
  ASSERT_TRUE(op->Add("y").ok());
  // Bounded: the merge is due within a millisecond of the second Add.
  bool merged = false;
  for (int i = 0; i < 2000 && !merged; i++) {
    std::vector<std::string> v = Versions("k");
    merged = !v.empty() && v[0] == "xy*";
    if (!merged) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(merged);
  EXPECT_EQ(*op->Get(), "xy");
}

TEST_F(MergeOperatorTest, ClosedDatabase) {
  Open();
  auto op = db_->GetMergeOperator("k", Concat, 1h);
  ASSERT_TRUE(op->Add("x").ok());
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_TRUE(op->Add("y").Is(ErrDBClosed));
  EXPECT_TRUE(op->Get().status().Is(ErrDBClosed));
  op->Stop();  // its last merge fails and is logged, nothing more
  db_.reset();
}

}  // namespace
}  // namespace vallow
