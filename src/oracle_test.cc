#include "oracle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace vallow {
namespace {

// The open sequence's start values for a database whose highest version is
// `max_version`.
void StartAt(Oracle* o, uint64_t max_version) {
  o->setNextTs(max_version);
  o->txnMark().Done(max_version);
  o->readMark().Done(max_version);
  o->incrementNextTs();
}

// A transaction as the oracle sees it, with helpers for reads and writes.
struct TestTxn {
  OracleTxn t;
  void Read(std::string_view k) { t.reads.push_back(KeyFingerprint(k)); }
  void Write(std::string_view k) { t.conflictKeys.insert(KeyFingerprint(k)); }
};

// Commits under the write-order lock; in normal mode marks the commit done.
CommitTs Commit(Oracle* o, TestTxn* txn) {
  MutexLock l(&o->writeChLock());
  auto r = o->newCommitTs(&txn->t);
  EXPECT_TRUE(r.ok()) << r.status();
  if (!r->conflict && !o->isManaged()) o->doneCommit(r->ts);
  if (r->conflict && !o->isManaged()) o->doneRead(&txn->t);
  return *r;
}

TEST(OracleTest, ReadTsRefusesInsteadOfEndingTheProcess) {
  {
    Oracle managed(true, true);
    auto r = managed.readTs();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "ReadTs should not be retrieved for managed DB");
  }
  // A transaction that starts while the database closes gets an error.
  Oracle stopped(false, true);
  StartAt(&stopped, 5);
  stopped.Stop();
  EXPECT_TRUE(stopped.readTs().status().Is(y::ErrWaterMarkStopped));

  // A reader waiting for an unapplied commit when the oracle stops.
  Oracle o(false, true);
  StartAt(&o, 0);
  TestTxn w;
  w.t.readTs = *o.readTs();
  {
    MutexLock l(&o.writeChLock());
    ASSERT_TRUE(o.newCommitTs(&w.t).ok());  // commit 1 begun, never done
  }
  Status waited;
  std::thread reader([&] { waited = o.readTs().status(); });
  o.Stop();
  reader.join();
  EXPECT_TRUE(waited.Is(y::ErrWaterMarkStopped)) << waited;
}

TEST(OracleTest, StartValues) {
  struct Case {
    uint64_t max_version, want_read, want_commit;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 1}, {41, 41, 42}}) {
    Oracle o(false, true);
    StartAt(&o, c.max_version);
    TestTxn txn;
    txn.t.readTs = *o.readTs();
    EXPECT_EQ(txn.t.readTs, c.want_read);
    txn.Write("k");
    EXPECT_EQ(Commit(&o, &txn).ts, c.want_commit);
  }
}

TEST(OracleTest, ConflictRules) {
  // Each case: what the first transaction (committing first) and the second
  // do; does the second conflict?
  struct Case {
    const char* name;
    bool second_reads_k;
    bool second_starts_after_first_commit;
    bool detect;
    bool want_conflict;
  };
  const std::vector<Case> cases = {
      {"read then written by a later commit", true, false, true, true},
      {"write only never conflicts", false, false, true, false},
      {"commit at or before the snapshot", true, true, true, false},
      {"detection off", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Oracle o(false, c.detect);
    StartAt(&o, 0);
    TestTxn first, second;
    first.t.readTs = *o.readTs();
    if (!c.second_starts_after_first_commit) second.t.readTs = *o.readTs();
    first.Read("k");
    first.Write("k");
    EXPECT_FALSE(Commit(&o, &first).conflict);
    if (c.second_starts_after_first_commit) second.t.readTs = *o.readTs();
    if (c.second_reads_k) second.Read("k");
    second.Read("other");
    second.Write("k");
    EXPECT_EQ(Commit(&o, &second).conflict, c.want_conflict);
    if (!c.detect) {
      EXPECT_EQ(o.committedTxnCount(), 0u);
    }
  }
}

TEST(OracleTest, ConflictChangesNothing) {
  Oracle o(false, true);
  StartAt(&o, 0);
  TestTxn a, b;
  a.t.readTs = *o.readTs();
  b.t.readTs = *o.readTs();
  a.Write("k");
  b.Read("k");
  b.Write("j");
  EXPECT_EQ(Commit(&o, &a).ts, 1u);
  uint64_t next = o.nextTs();
  size_t kept = o.committedTxnCount();
  EXPECT_TRUE(Commit(&o, &b).conflict);
  EXPECT_EQ(o.nextTs(), next);
  EXPECT_EQ(o.committedTxnCount(), kept);
}

TEST(OracleTest, PrunesOnceReadersFinish) {
  Oracle o(false, true);
  StartAt(&o, 0);
  TestTxn reader, writer;
  reader.t.readTs = *o.readTs();  // 0, open across the commit
  writer.t.readTs = *o.readTs();
  writer.Write("k");
  EXPECT_EQ(Commit(&o, &writer).ts, 1u);
  EXPECT_EQ(o.committedTxnCount(), 1u);

  // The reader still could conflict: the record stays.
  TestTxn w2;
  w2.t.readTs = *o.readTs();  // 1
  w2.Write("x");
  EXPECT_EQ(Commit(&o, &w2).ts, 2u);
  EXPECT_EQ(o.committedTxnCount(), 2u);

  // Once the reader at 0 has finished, the read horizon reaches 1 and the
  // next commit prunes commit 1's record (commit 2's may stay: w3's own read
  // at 2 may not be marked done yet).
  o.doneRead(&reader.t);
  o.doneRead(&reader.t);  // at most once
  TestTxn w3;
  w3.t.readTs = *o.readTs();  // 2
  ASSERT_TRUE(o.readMark().WaitForMark(nullptr, 1).ok());
  w3.Write("y");
  EXPECT_EQ(Commit(&o, &w3).ts, 3u);
  EXPECT_LE(o.committedTxnCount(), 2u);
  EXPECT_GE(o.discardAtOrBelow(), 1u);
}

// Readers at one timestamp share its mark: the read horizon stays below
// that timestamp until the last of them has finished, however the others
// come and go.
TEST(OracleTest, ReadersAtOneTimestampHoldTheHorizonUntilTheLastIsDone) {
  Oracle o(false, true);
  StartAt(&o, 4);
  TestTxn w;
  w.t.readTs = *o.readTs();
  w.Write("k");
  ASSERT_EQ(Commit(&o, &w).ts, 5u);
  std::vector<TestTxn> readers(4);
  for (int i = 0; i < 3; i++) readers[i].t.readTs = *o.readTs();
  for (int i = 0; i < 3; i++) ASSERT_EQ(readers[i].t.readTs, 5u);
  o.doneRead(&readers[0].t);
  o.doneRead(&readers[1].t);
  EXPECT_LT(o.discardAtOrBelow(), 5u);
  readers[3].t.readTs = *o.readTs();  // joins while one is still open
  o.doneRead(&readers[2].t);
  EXPECT_LT(o.discardAtOrBelow(), 5u);
  o.doneRead(&readers[3].t);
  EXPECT_EQ(o.discardAtOrBelow(), 5u);
  // A reader after all of them begins the timestamp again.
  TestTxn late;
  late.t.readTs = *o.readTs();
  EXPECT_EQ(late.t.readTs, 5u);
  o.doneRead(&late.t);
  EXPECT_EQ(o.discardAtOrBelow(), 5u);
}

// Readers that take their timestamp without the oracle lock (counted in
// their transaction's group) while commits move the next timestamp on:
//  - every commit at or below a reader's timestamp is applied when readTs
//    returns (a reader never sees half a commit);
//  - a reader that starts after a commit finished reads at or above it;
//  - while a reader is open the read horizon does not pass its timestamp
//    (its group is neither ended nor reused under it).
TEST(OracleTest, LockFreeReadersSeeWholeCommitsAndHoldTheHorizon) {
  struct Case {
    const char* name;
    int readers;
    bool waitForCommits;
  };
  const std::vector<Case> cases = {
      {"readers", 4, true},
      {"write-only readers", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Oracle o(false, true);
    StartAt(&o, 0);
    constexpr uint64_t kCommits = 20000;
    // applied[ts]: the commit at ts has written everything.
    std::vector<std::atomic<bool>> applied(kCommits + 2);
    applied[0] = true;
    std::atomic<uint64_t> finished{0};  // highest commit done
    std::atomic<bool> stop{false};
    // Readers that got an error, a timestamp below a finished commit, one
    // whose commit was not applied, one the horizon had passed.
    std::atomic<int64_t> failed{0}, stale{0}, unapplied{0}, passed{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < c.readers; r++) {
      readers.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          const uint64_t before = finished.load(std::memory_order_acquire);
          OracleTxn t;
          auto ts = o.readTs(c.waitForCommits, &t);
          if (!ts.ok()) {
            failed++;
            return;
          }
          t.readTs = *ts;
          if (t.readTs < before) stale++;
          if (c.waitForCommits && !applied[t.readTs].load(std::memory_order_acquire)) unapplied++;
          // The horizon may sit at the reader's timestamp (a timestamp
          // whose readers all left begins again at the same place), never
          // above it.
          if (o.discardAtOrBelow() > t.readTs) passed++;
          std::this_thread::yield();
          if (o.discardAtOrBelow() > t.readTs) passed++;
          o.doneRead(&t);
        }
      });
    }
    for (uint64_t i = 1; i <= kCommits; i++) {
      TestTxn w;
      w.t.readTs = *o.readTs(true, &w.t);
      w.Read("k");
      w.Write("k" + std::to_string(i));
      uint64_t ts;
      {
        MutexLock l(&o.writeChLock());
        auto r = o.newCommitTs(&w.t);
        ASSERT_TRUE(r.ok());
        ASSERT_FALSE(r->conflict);
        ts = r->ts;
      }
      applied[ts].store(true, std::memory_order_release);
      o.doneCommit(ts);
      finished.store(ts, std::memory_order_release);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(unapplied.load(), 0);
    EXPECT_EQ(passed.load(), 0);
    // Every reader left: one more reader at the last commit takes the
    // horizon there when it goes.
    OracleTxn late;
    late.readTs = *o.readTs(true, &late);
    EXPECT_EQ(late.readTs, kCommits);
    o.doneRead(&late);
    EXPECT_EQ(o.discardAtOrBelow(), kCommits);
  }
}

TEST(OracleTest, ReadTsWaitsForEarlierCommits) {
  Oracle o(false, true);
  StartAt(&o, 0);
  TestTxn w;
  w.t.readTs = *o.readTs();
  w.Write("k");
  uint64_t ts;
  {
    MutexLock l(&o.writeChLock());
    auto r = o.newCommitTs(&w.t);
    ASSERT_TRUE(r.ok());
    ts = r->ts;
  }
  std::atomic<bool> returned{false};
  uint64_t got = 0;
  std::thread reader([&] {
    got = *o.readTs();
    returned = true;
  });
  // The commit's writes are not applied yet; the reader must not see ts.
  EXPECT_FALSE(o.txnMark().DoneUntil() >= ts);
  EXPECT_FALSE(returned.load());
  o.doneCommit(ts);  // applied, or failed: either way it is done
  reader.join();
  EXPECT_EQ(got, ts);
}

TEST(OracleTest, ManagedMode) {
  Oracle o(true, true);
  TestTxn a, b;
  a.t.readTs = 10;
  b.t.readTs = 10;
  a.Read("k");
  a.Write("k");
  a.t.commitTs = 12;
  b.Read("k");
  b.Write("k");
  b.t.commitTs = 13;
  EXPECT_EQ(Commit(&o, &a).ts, 12u);
  EXPECT_TRUE(Commit(&o, &b).conflict);
  EXPECT_EQ(o.committedTxnCount(), 1u);

  EXPECT_TRUE(o.setDiscardTs(12).ok());
  EXPECT_EQ(o.discardAtOrBelow(), 12u);
  EXPECT_EQ(o.committedTxnCount(), 0u);

  // Breaking the horizon rules is an error, not the end of the process.
  Status s = o.setDiscardTs(5);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "Discard timestamp 5 is below the current one 12");
  EXPECT_EQ(o.discardAtOrBelow(), 12u);
  TestTxn late;
  late.t.readTs = 3;
  late.Write("z");
  late.t.commitTs = 4;
  MutexLock order(&o.writeChLock());
  auto r = o.newCommitTs(&late.t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Commit timestamp 4 is below the discard timestamp 12");
  EXPECT_EQ(o.committedTxnCount(), 0u);
}

// A tiny multi-version store standing in for the write path: each account
// maps commit timestamps to balances.
class BankStore {
 public:
  BankStore(int accounts, int64_t balance) {
    for (int i = 0; i < accounts; ++i) versions_[i][0] = balance;
  }
  int64_t ReadAt(int account, uint64_t ts) {
    std::lock_guard<std::mutex> l(mu_);
    auto& v = versions_[account];
    return std::prev(v.upper_bound(ts))->second;
  }
  void WriteAt(int account, uint64_t ts, int64_t balance) {
    std::lock_guard<std::mutex> l(mu_);
    versions_[account][ts] = balance;
  }

 private:
  std::mutex mu_;
  std::map<int, std::map<uint64_t, int64_t>> versions_;
};

std::string AccountKey(int i) { return "account-" + std::to_string(i); }

// Transfers between accounts from many threads; readers check that every
// snapshot sums to the same total. Without conflict detection (or with a
// wrong read timestamp or commit order) lost updates change the sum.
void RunBank(int threads, int transfers_per_thread) {
  constexpr int kAccounts = 8;
  constexpr int64_t kBalance = 1000;
  Oracle o(false, true);
  StartAt(&o, 0);
  BankStore store(kAccounts, kBalance);
  std::atomic<int> commits{0}, conflicts{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int i = 0; i < transfers_per_thread;) {
        TestTxn txn;
        txn.t.readTs = *o.readTs();
        if (i % 4 == 3) {  // a read-only audit
          int64_t sum = 0;
          for (int a = 0; a < kAccounts; ++a) sum += store.ReadAt(a, txn.t.readTs);
          EXPECT_EQ(sum, kAccounts * kBalance) << "snapshot " << txn.t.readTs;
          o.doneRead(&txn.t);
          ++i;
          continue;
        }
        int from = static_cast<int>(rng() % kAccounts);
        int to = (from + 1 + static_cast<int>(rng() % (kAccounts - 1))) % kAccounts;
        int64_t fb = store.ReadAt(from, txn.t.readTs);
        int64_t tb = store.ReadAt(to, txn.t.readTs);
        txn.Read(AccountKey(from));
        txn.Read(AccountKey(to));
        txn.Write(AccountKey(from));
        txn.Write(AccountKey(to));
        MutexLock order(&o.writeChLock());
        auto r = o.newCommitTs(&txn.t);
        ASSERT_TRUE(r.ok());
        if (r->conflict) {
          order.Release();
          o.doneRead(&txn.t);
          ++conflicts;
          continue;  // retry
        }
        // Apply in commit order, then publish the commit to readers.
        store.WriteAt(from, r->ts, fb - 1);
        store.WriteAt(to, r->ts, tb + 1);
        order.Release();
        o.doneCommit(r->ts);
        ++commits;
        ++i;
      }
    });
  }
  for (auto& t : workers) t.join();
  TestTxn last;
  last.t.readTs = *o.readTs();
  int64_t sum = 0;
  for (int a = 0; a < kAccounts; ++a) sum += store.ReadAt(a, last.t.readTs);
  EXPECT_EQ(sum, kAccounts * kBalance);
  EXPECT_EQ(last.t.readTs, static_cast<uint64_t>(commits.load()));
  o.doneRead(&last.t);
  // Every reader is done: the next commit prunes every record before it.
  ASSERT_TRUE(o.readMark().WaitForMark(nullptr, last.t.readTs).ok());
  TestTxn w;
  w.t.readTs = *o.readTs();
  w.Write("x");
  Commit(&o, &w);
  EXPECT_LE(o.committedTxnCount(), 1u);
}

TEST(OracleConcurrentTest, BankTransfersOneThread) { RunBank(1, 400); }
TEST(OracleConcurrentTest, BankTransfersManyThreads) { RunBank(16, 200); }

}  // namespace
}  // namespace vallow
