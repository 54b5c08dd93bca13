#include "sequence.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "item.h"
#include "txn.h"

namespace vallow {
namespace {

class SequenceTest : public ::testing::Test {
 protected:
  void Open() {
    Result<std::unique_ptr<DB>> r = DB::Open(DefaultOptions(dir_.path()).WithLogger(nullptr));
    ASSERT_TRUE(r.ok()) << r.status();
    db_ = std::move(r).value();
  }
  void Reopen() {
    ASSERT_TRUE(db_->Close().ok());
    db_.reset();
    Open();
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
  }
  // The stored lease end under `key`, decoded.
  uint64_t Stored(std::string_view key) {
    std::unique_ptr<Txn> txn = db_->NewTransaction(false);
    Result<Item> item = txn->Get(key);
    EXPECT_TRUE(item.ok()) << item.status();
    if (!item.ok()) return ~uint64_t{0};
    std::string v = *item->ValueCopy();
    EXPECT_EQ(v.size(), 8u);
    uint64_t n = 0;
    for (char c : v) n = (n << 8) | static_cast<uint8_t>(c);
    return n;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

// Leases of 10: 25 numbers take three renewals; Release gives the rest of
// the lease back, and the next holder goes on from there.
TEST_F(SequenceTest, LeaseAndRelease) {
  Open();
  auto seq = db_->GetSequence("seq", 10);
  ASSERT_TRUE(seq.ok()) << seq.status();
  for (uint64_t want = 0; want < 25; want++) {
    Result<uint64_t> n = (*seq)->Next();
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, want);
  }
  EXPECT_EQ(Stored("seq"), 30u);
  ASSERT_TRUE((*seq)->Release().ok());
  EXPECT_EQ(Stored("seq"), 25u);
  // The released sequence renews when used again; numbers stay unique.
  EXPECT_EQ(*(*seq)->Next(), 25u);

  auto next = db_->GetSequence("seq", 10);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*(*next)->Next(), 35u);  // the first one's new lease is 25..34
  // The first holder's Release no longer matches the stored lease: it
  // must not hand the second holder's numbers out again.
  ASSERT_TRUE((*seq)->Release().ok());
  EXPECT_EQ(Stored("seq"), 45u);
}

// Numbers from several threads and across a reopen (with and without a
// Release) are never handed out twice.
TEST_F(SequenceTest, UniqueAcrossThreadsReleaseAndReopen) {
  Open();
  std::set<uint64_t> seen;
  std::mutex mu;
  auto drain = [&](Sequence* s, int n) {
    for (int i = 0; i < n; i++) {
      Result<uint64_t> v = s->Next();
      ASSERT_TRUE(v.ok()) << v.status();
      std::lock_guard<std::mutex> l(mu);
      EXPECT_TRUE(seen.insert(*v).second) << *v;
    }
  };
  for (bool release : {true, false, true}) {
    auto seq = db_->GetSequence("ids", 7);
    ASSERT_TRUE(seq.ok()) << seq.status();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) threads.emplace_back(drain, seq->get(), 50);
    for (std::thread& t : threads) t.join();
    if (release) {
      ASSERT_TRUE((*seq)->Release().ok());
    }
    seq->reset();
    Reopen();
  }
  EXPECT_EQ(seen.size(), 600u);
}

TEST_F(SequenceTest, BadInput) {
  Open();
  EXPECT_TRUE(db_->GetSequence("", 10).status().Is(ErrEmptyKey));
  EXPECT_TRUE(db_->GetSequence("k", 0).status().Is(ErrZeroBandwidth));

  // Something other than a lease under the key: an error, and the value
  // stays as it was.
  ASSERT_TRUE(db_->Update([](Txn* txn) { return txn->Set("short", "abc"); }).ok());
  Result<std::unique_ptr<Sequence>> bad = db_->GetSequence("short", 10);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("must be 8 bytes"), std::string::npos) << bad.status();
  std::unique_ptr<Txn> txn = db_->NewTransaction(false);
  EXPECT_EQ(*txn->Get("short")->ValueCopy(), "abc");
  txn->Discard();

  // A lease that would pass the largest number.
  auto huge = db_->GetSequence("huge", ~uint64_t{0});
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(*(*huge)->Next(), 0u);
  EXPECT_FALSE(db_->GetSequence("huge", 2).ok());

  // A closed database.
  auto seq = db_->GetSequence("seq", 1);
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*(*seq)->Next(), 0u);  // the lease is used up
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_TRUE(db_->GetSequence("other", 10).status().Is(ErrDBClosed));
  EXPECT_TRUE((*seq)->Next().status().Is(ErrDBClosed));  // renewal needed: refused
  EXPECT_TRUE((*seq)->Release().Is(ErrDBClosed));
  db_.reset();
}

}  // namespace
}  // namespace vallow
