#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "base/status.h"
#include "base/wait_group.h"

namespace vallow {
namespace {

const Status ErrSample = Status::Sentinel(Code::kNotFound, "sample");

Result<int> Half(int x) {
  if (x % 2) return Status::Internal("odd");
  return x / 2;
}

Result<int> Quarter(int x) {
  VALLOW_ASSIGN_OR_RETURN(int h, Half(x));
  return Half(h);
}

TEST(StatusTest, IdentityAndMessages) {
  EXPECT_TRUE(Status().ok());
  EXPECT_FALSE(Status::Internal("").ok());
  EXPECT_TRUE(Status::WithMessage(ErrSample, "wrapped").Is(ErrSample));
  EXPECT_FALSE(Status::Internal("sample").Is(ErrSample));
  EXPECT_EQ(Status::WithMessage(ErrSample, "x"), ErrSample);
  EXPECT_EQ(Status::Internal("a"), Status::Internal("a"));
  EXPECT_EQ(Status().ToString(), "nil");
}

TEST(ResultTest, ValueOrError) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).status().message(), "odd");
  EXPECT_EQ(Quarter(3).status().message(), "odd");
}

TEST(ChanTest, ThreadsSendAndReceiveEverythingInOrderPerSender) {
  Chan<int> ch(4);
  constexpr int kPerSender = 2000, kSenders = 4;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(ch.Send(s * kPerSender + i));
    });
  }
  std::vector<int> last(kSenders, -1);
  for (int n = 0; n < kSenders * kPerSender; ++n) {
    auto v = ch.Recv();
    ASSERT_TRUE(v);
    int s = *v / kPerSender;
    EXPECT_GT(*v, last[s]);
    last[s] = *v;
  }
  for (auto& t : senders) t.join();
  ch.Close();
  EXPECT_FALSE(ch.Recv());
  EXPECT_FALSE(ch.Send(1));
}

TEST(ChanTest, CloseDrainsThenEnds) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.TryRecv(), 2);
  EXPECT_FALSE(ch.Recv());
}

// Blocked sends and receives give up when their context ends, by
// cancellation from another thread or by a deadline; a closed queue ends
// them too, and items already there are handed out even to a done context.
TEST(ChanTest, SendAndRecvGiveUpWhenTheContextEnds) {
  enum Op { kSend, kRecv };
  enum End { kCancel, kDeadline, kClose };
  struct Case {
    Op op;
    End end;
    const Status* want;
  };
  const std::vector<Case> cases = {
      {kSend, kCancel, &ErrContextCanceled},
      {kRecv, kCancel, &ErrContextCanceled},
      {kSend, kDeadline, &ErrContextDeadlineExceeded},
      {kRecv, kDeadline, &ErrContextDeadlineExceeded},
      {kSend, kClose, &ErrChanClosed},
      {kRecv, kClose, &ErrChanClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " end " << c.end);
    Chan<int> ch(1);
    if (c.op == kSend) {
      ASSERT_TRUE(ch.TrySend(0));  // full: the next send waits
    }
    auto ctx = c.end == kDeadline
                   ? Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20))
                   : Context::WithCancel(Context::Background());
    Status got;
    std::thread t([&] {
      if (c.op == kSend) {
        got = ch.Send(1, ctx);
      } else {
        EXPECT_FALSE(ch.Recv(ctx, &got).has_value());
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (c.end == kCancel) ctx->Cancel();
    if (c.end == kClose) ch.Close();
    t.join();
    EXPECT_TRUE(got.Is(*c.want)) << got;
    if (c.op == kSend && c.end != kClose) {
      EXPECT_EQ(ch.size(), 1u);  // the given-up item was not queued
    }
  }

  auto done = Context::WithCancel(Context::Background());
  done->Cancel();
  Chan<int> ch(2);
  EXPECT_TRUE(ch.Send(7, done).ok());  // room: queued even though done
  EXPECT_EQ(*ch.Recv(done), 7);
  Status err;
  EXPECT_FALSE(ch.Recv(done, &err).has_value());
  EXPECT_TRUE(err.Is(ErrContextCanceled));
}

// Many threads hand items through a small queue with contexts that never
// end: nothing is lost or duplicated, and no waiter sleeps through a wake-up.
TEST(ChanTest, ContextFormsHandOverEverything) {
  Chan<int> ch(2);
  auto ctx = Context::WithCancel(Context::Background());
  constexpr int kSenders = 4, kPerSender = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; i++) EXPECT_TRUE(ch.Send(s * kPerSender + i, ctx).ok());
    });
  }
  std::vector<int> seen(kSenders * kPerSender, 0);
  for (int i = 0; i < kSenders * kPerSender; i++) {
    auto v = ch.Recv(ctx);
    ASSERT_TRUE(v.has_value());
    seen[*v]++;
  }
  for (auto& t : senders) t.join();
  for (int n : seen) ASSERT_EQ(n, 1);
}

// A group that went back up after reaching 0 (a task pool's group between
// two bursts of tasks) is waited for again: Wait sees the work added last.
TEST(WaitGroupTest, WaitsAgainAfterTheCountRoseFromZero) {
  WaitGroup wg;
  wg.Add(1);
  wg.Done();
  wg.Wait();
  for (int round = 0; round < 3; round++) {
    std::atomic<bool> done{false};
    wg.Add(1);
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done.store(true, std::memory_order_relaxed);
      wg.Done();
    });
    wg.Wait();
    EXPECT_TRUE(done.load(std::memory_order_relaxed)) << "round " << round;
    t.join();
  }
}

TEST(ContextTest, CancelPropagatesToChildrenThreads) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  std::thread waiter([&] { child->Wait(); });
  EXPECT_FALSE(child->Done());
  root->Cancel();
  waiter.join();
  EXPECT_TRUE(child->Err().Is(ErrContextCanceled));
  int calls = 0;
  child->OnDone([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, Deadline) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
}

// Once RemoveOnDone returns, the hook neither runs later nor is still
// running, even when another thread is cancelling at that moment: callers
// free what the hook captured right after it.
TEST(ContextConcurrentTest, RemovedHookNeverRunsAfterRemoval) {
  // A hook that Cancel has not reached yet: removal prevents it.
  {
    auto ctx = Context::WithCancel(Context::Background());
    std::promise<void> first_running, removed;
    std::shared_future<void> removed_f = removed.get_future().share();
    std::atomic<bool> second_ran{false};
    ctx->OnDone([&] {
      first_running.set_value();
      removed_f.wait();
    });
    uint64_t second = ctx->OnDone([&] { second_ran = true; });
    std::thread canceller([&] { ctx->Cancel(); });
    first_running.get_future().wait();
    ctx->RemoveOnDone(second);
    removed.set_value();
    canceller.join();
    EXPECT_FALSE(second_ran);
  }
  // A hook already running: removal waits for it to end.
  {
    auto ctx = Context::WithCancel(Context::Background());
    std::promise<void> running;
    std::atomic<bool> removal_returned{false}, ran_past_removal{false};
    uint64_t id = ctx->OnDone([&] {
      running.set_value();
      // Long enough for a RemoveOnDone that does not wait to return.
      for (int i = 0; i < 200 && !removal_returned; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ran_past_removal = removal_returned.load();
    });
    std::thread canceller([&] { ctx->Cancel(); });
    running.get_future().wait();
    ctx->RemoveOnDone(id);
    removal_returned = true;
    canceller.join();
    EXPECT_FALSE(ran_past_removal);
  }
}

// Children dropped by another thread while their parent cancels, and a child
// whose last reference goes inside the parent's own hook: neither deadlocks
// nor touches a freed child.
TEST(ContextConcurrentTest, ChildrenDroppedWhileParentCancels) {
  for (int round = 0; round < 50; round++) {
    auto parent = Context::WithCancel(Context::Background());
    std::vector<std::shared_ptr<Context>> children;
    for (int i = 0; i < 8; i++) children.push_back(Context::WithCancel(parent));
    std::thread dropper([&] { children.clear(); });
    parent->Cancel();
    dropper.join();
  }
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  child->OnDone([&] { child.reset(); });  // the parent's hook holds the last reference
  parent->Cancel();
  EXPECT_EQ(child, nullptr);
}

}  // namespace
}  // namespace vallow
