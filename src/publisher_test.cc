/*
 * Exercises a Publisher from both ends: Publish hands it pooled requests as a writer would, while
 * each Sub runs Subscribe on a thread of its own and gathers the delivered records under a mutex.
 * Registration happens on that other thread, so the tests built on Sub call WaitSubscribers before
 * they publish. They then block in WaitFor or WaitReturn, which sleep on the Sub's condition
 * variable, and compare keys, fields and counts. A Sub is declared after the Publisher it uses, so
 * its thread is joined before the Publisher is destroyed.
 */
#include "publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "meta.h"
#include "y/key.h"

namespace vallow {
namespace {

// `ignore` names byte positions, counted from 0, at which any byte matches: prefix "ab" with "1"
// accepts "ax" but not "b-not".
vallowpb4::Match M(std::string prefix, std::string ignore = "") {
  vallowpb4::Match m;
  m.set_prefix(std::move(prefix));
  m.set_ignore_bytes(std::move(ignore));
  return m;
}

struct Write {
  std::string key;
  std::string value;
  uint64_t version;
  uint8_t user_meta = 0;
  uint64_t expires_at = 0;
};

// Stands in for the write pipeline: one request per call, handed to the
// publisher after it would have been applied, then released by its writer.
void Publish(Publisher* p, const std::vector<Write>& writes) {
  // The single reference from Get belongs to this function and Wait gives it up, so `r` must not
  // be touched afterwards. Finish has to come before Wait, which would otherwise block on the wait
  // group forever.
  Request* r = Request::Get();
  for (const Write& w : writes) {
    Entry e;
    e.Key = y::KeyWithTs(w.key, w.version);
    e.Value = w.value;
    e.UserMeta = w.user_meta;
    e.ExpiresAt = w.expires_at;
    r->entries().push_back(std::move(e));
  }
  p->sendUpdates({r});
  r->Finish(Status());
  EXPECT_TRUE(r->Wait().ok());
}

// Collects what a subscription delivers; runs Subscribe on its own thread.
class Sub {
 public:
  Sub(Publisher* p, std::vector<vallowpb4::Match> matches,
      std::function<Status(const vallowpb4::KVList&)> hook = nullptr)
      : ctx_(Context::WithCancel(Context::Background())) {
    // Started in the constructor body, when the other members are already built, because the
    // callback may use mu_ and got_ at once.
    thread_ = std::thread([this, p, matches, hook] {
      Status s = p->Subscribe(
          ctx_,
          [this, hook](const vallowpb4::KVList& list) {
            {
              // The lock covers only the bookkeeping and is dropped before the hook runs; a hook
              // that blocks would otherwise hold up WaitFor and Count as well.
              std::lock_guard<std::mutex> l(mu_);
              for (const auto& kv : list.kv()) got_.push_back(kv);
              ++batches_;
            }
            cv_.notify_all();
            return hook ? hook(list) : Status();
          },
          matches);
      std::lock_guard<std::mutex> l(mu_);
      result_ = s;
      returned_ = true;
      cv_.notify_all();
    });
  }
  ~Sub() {
    // Cancel comes first: a subscription still waiting for updates would keep the join from
    // returning.
    ctx_->Cancel();
    thread_.join();
  }
  // Waits until at least n records arrived (bounded: fails after 10 s).
  std::vector<vallowpb4::KV> WaitFor(size_t n) {
    // Returns a copy of everything received so far, which can be more than n, so callers that need
    // an exact number compare the size. After a timeout the shorter list is returned.
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(10), [&] { return got_.size() >= n; }))
        << "have " << got_.size() << " of " << n;
    return got_;
  }
  Status WaitReturn() {
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(10), [&] { return returned_; }));
    return result_;
  }
  void Cancel() { ctx_->Cancel(); }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return got_.size();
  }

 private:
  std::shared_ptr<Context> ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<vallowpb4::KV> got_;
  int batches_ = 0;
  Status result_;
  bool returned_ = false;
  std::thread thread_;
};

void WaitSubscribers(Publisher* p, size_t n) {
  // Waits for exactly n, so it serves for departures as well as arrivals; gives up after 10000
  // sleeps of at least 1 ms, some 10 s.
  for (int i = 0; i < 10000 && p->noOfSubscribers() != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(p->noOfSubscribers(), n);
}

std::vector<std::string> Keys(const std::vector<vallowpb4::KV>& kvs) {
  std::vector<std::string> out;
  for (const auto& kv : kvs) out.push_back(kv.key());
  return out;
}

TEST(PublisherTest, DeliversMatchingEntriesWithTheirFields) {
  Publisher p;
  // Position 1 accepts any byte, so a key needs "a" first and at least two bytes: "b-not" fails on
  // its first byte, "a" on its length, and four of the six writes remain.
  Sub sub(&p, {M("ab", "1")});
  WaitSubscribers(&p, 1);
  Publish(&p, {{"ab", "v1", 5, 7, 99},
               {"b-not", "x", 6},
               {"ax", "v2", 7},
               {std::string("a\0", 2), "v3", 8},
               {"a", "short", 9},
               {"axyz", "", 10, bitDelete}});  // a delete: empty value
  auto got = sub.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  // The explicit length 2 keeps the zero byte; built from the bare literal, the string would stop
  // there and equal the short key "a".
  EXPECT_EQ(Keys(got), (std::vector<std::string>{"ab", "ax", std::string("a\0", 2), "axyz"}));
  EXPECT_EQ(got[0].value(), "v1");
  EXPECT_EQ(got[0].version(), 5u);
  EXPECT_EQ(got[0].meta(), std::string(1, 7));  // the user meta byte
  EXPECT_EQ(got[0].expires_at(), 99u);
  EXPECT_EQ(got[3].value(), "");
  EXPECT_EQ(got[3].version(), 10u);
}

TEST(PublisherTest, SharedAndOverlappingPatterns) {
  Publisher p;
  Sub one(&p, {M("k")});
  Sub two(&p, {M("k")});
  Sub both(&p, {M("k"), M("k1"), M("", "")});  // three overlapping patterns
  WaitSubscribers(&p, 3);
  // "k1" matches all three patterns of `both`, "z" only the empty prefix, which accepts every key.
  Publish(&p, {{"k1", "a", 1}, {"z", "b", 2}});
  EXPECT_EQ(Keys(one.WaitFor(1)), (std::vector<std::string>{"k1"}));
  EXPECT_EQ(Keys(two.WaitFor(1)), (std::vector<std::string>{"k1"}));
  // Once per write, however many patterns match.
  EXPECT_EQ(Keys(both.WaitFor(2)), (std::vector<std::string>{"k1", "z"}));
}

TEST(PublisherTest, ErrorsAtSubscribe) {
  Publisher p;
  // Subscribe can run on the test's own thread here, as each call is rejected before it starts to
  // wait for updates.
  auto ctx = Context::Background();
  EXPECT_EQ(p.Subscribe(ctx, nullptr, {M("a")}).message(), "Callback cannot be nil");
  // The first pattern is valid and the second is not, so the subscriber count of 0 at the end also
  // covers a list rejected partway.
  Status s = p.Subscribe(ctx, [](const vallowpb4::KVList&) { return Status(); },
                         {M("abc"), M("abcd", "1-2-3")});
  EXPECT_EQ(s.message(),
            "while creating a new subscriber err: while parsing ignore bytes: 1-2-3 error: "
            "Invalid range: 1-2-3");
  s = p.Subscribe(ctx, [](const vallowpb4::KVList&) { return Status(); }, {M("ab", "z")});
  EXPECT_EQ(s.message(),
            "while creating a new subscriber err: while parsing ignore bytes: z error: parsing "
            "\"z\": invalid syntax");
  // Nothing stays registered: a later write is not queued for anyone.
  EXPECT_EQ(p.noOfSubscribers(), 0u);
}

TEST(PublisherTest, CancelEndsDeliveryAndUnsubscribes) {
  Publisher p;
  Sub stays(&p, {M("")});
  Sub leaves(&p, {M("")});
  WaitSubscribers(&p, 2);
  Publish(&p, {{"a", "1", 1}});
  // The first record must be in before the cancel, or the final count of 1 would depend on timing.
  leaves.WaitFor(1);
  leaves.Cancel();
  EXPECT_EQ(leaves.WaitReturn().message(), "context canceled");
  WaitSubscribers(&p, 1);
  Publish(&p, {{"b", "2", 2}});
  EXPECT_EQ(Keys(stays.WaitFor(2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(leaves.Count(), 1u);
}

TEST(PublisherTest, CallbackErrorEndsOnlyThatSubscription) {
  Publisher p;
  Sub ok(&p, {M("")});
  // The hook's error becomes the result of Subscribe. The record is stored before the hook runs,
  // so the failure does not hide it.
  Sub failing(&p, {M("")}, [](const vallowpb4::KVList&) { return Status::Internal("boom"); });
  WaitSubscribers(&p, 2);
  Publish(&p, {{"a", "1", 1}});
  EXPECT_EQ(failing.WaitReturn().message(), "boom");
  WaitSubscribers(&p, 1);
  Publish(&p, {{"b", "2", 2}});
  EXPECT_EQ(ok.WaitFor(2).size(), 2u);
}

TEST(PublisherTest, StopDeliversWhatWasQueued) {
  Publisher p;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  // The gate's mutex, condition and flag are declared before `slow`, so they outlive the thread
  // that waits on them.
  Sub slow(&p, {M("")}, [&](const vallowpb4::KVList&) {
    std::unique_lock<std::mutex> l(gate_mu);
    gate_cv.wait(l, [&] { return open; });
    return Status();
  });
  WaitSubscribers(&p, 1);
  Publish(&p, {{"first", "", 1}});
  slow.WaitFor(1);  // the callback now blocks on the gate
  for (int i = 0; i < 5; ++i) Publish(&p, {{"k" + std::to_string(i), "", uint64_t(2 + i)}});
  // On its own thread, so that a Stop that waits for the blocked callback cannot keep this one
  // from opening the gate.
  std::thread stopper([&] { p.Stop(); });
  {
    std::lock_guard<std::mutex> l(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  stopper.join();
  EXPECT_TRUE(slow.WaitReturn().ok());
  // One record delivered before the gate closed the way, plus the five queued behind it.
  EXPECT_EQ(slow.Count(), 6u);
  EXPECT_EQ(p.noOfSubscribers(), 0u);
  // After the stop, writes are dropped and a new subscription ends at once.
  Publish(&p, {{"late", "", 9}});
  EXPECT_TRUE(
      p.Subscribe(Context::Background(), [](const vallowpb4::KVList&) { return Status(); }, {M("")})
          .ok());
}

TEST(PublisherConcurrentTest, WritersAndSubscribers) {
  constexpr int kWriters = 4, kWrites = 200;
  Publisher p;
  Sub all(&p, {M("")});
  Sub w0(&p, {M("w0-")});
  Sub odd(&p, {M("w?-", "1")});  // every writer
  WaitSubscribers(&p, 3);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value, since the loop changes it while the threads run.
    writers.emplace_back([&p, w] {
      for (int i = 0; i < kWrites; ++i) {
        Publish(&p, {{"w" + std::to_string(w) + "-" + std::to_string(i), "v", uint64_t(i + 1)}});
      }
    });
  }
  // A subscriber that comes and goes meanwhile.
  {
    Sub brief(&p, {M("brief")});
    WaitSubscribers(&p, 4);
    Publish(&p, {{"brief", "v", 1}});
    brief.WaitFor(1);
  }
  for (auto& t : writers) t.join();
  // 4 writers with 200 writes each, plus the one "brief" record: 801.
  auto got = all.WaitFor(kWriters * kWrites + 1);
  EXPECT_EQ(got.size(), static_cast<size_t>(kWriters * kWrites + 1));
  EXPECT_EQ(odd.WaitFor(kWriters * kWrites).size(), static_cast<size_t>(kWriters * kWrites));
  // Versions repeat across writers, so order is checked on writer 0 alone, whose write i carries
  // version i + 1.
  auto mine = w0.WaitFor(kWrites);
  ASSERT_EQ(mine.size(), static_cast<size_t>(kWrites));
  // One writer's records arrive in publication order.
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(mine[i].version(), uint64_t(i + 1));
}

}  // namespace
}  // namespace vallow
