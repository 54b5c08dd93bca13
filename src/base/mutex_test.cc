#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vallow {
namespace {

bool TakeAndGiveBack(Mutex* mu) NO_THREAD_SAFETY_ANALYSIS {
  if (!mu->try_lock()) return false;
  mu->unlock();
  return true;
}

// Whether another thread can take `mu` right now.
bool FreeElsewhere(Mutex* mu) {
  bool got = false;
  std::thread t([&] { got = TakeAndGiveBack(mu); });
  t.join();
  return got;
}

// A wait hands the caller's lock back held, whether it was woken or timed
// out; a holder that let go early (Release) does not unlock again.
TEST(MutexTest, WaitsReturnWithTheLockHeld) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  {
    MutexLock l(&mu);
    EXPECT_FALSE(cv.WaitFor(&mu, std::chrono::milliseconds(1)));
    EXPECT_FALSE(FreeElsewhere(&mu));
    EXPECT_FALSE(cv.WaitUntil(&mu, std::chrono::steady_clock::now()));
    EXPECT_FALSE(FreeElsewhere(&mu));
  }
  EXPECT_TRUE(FreeElsewhere(&mu));

  std::thread waker([&] {
    MutexLock l(&mu);
    ready = true;
    cv.SignalAll();
  });
  {
    MutexLock l(&mu);
    while (!ready) cv.Wait(&mu);
    EXPECT_FALSE(FreeElsewhere(&mu));
    l.Release();
    EXPECT_TRUE(FreeElsewhere(&mu));
  }  // the destructor must not unlock a second time
  waker.join();
  EXPECT_TRUE(FreeElsewhere(&mu));
}

TEST(MutexTest, ReaderLocksShareAndReleaseEarly) {
  SharedMutex mu;
  ReaderLock a(&mu);
  std::atomic<bool> shared{false};
  std::thread t([&] {
    ReaderLock b(&mu);
    shared = true;
  });
  t.join();
  EXPECT_TRUE(shared);
  a.Release();
  WriterLock w(&mu);  // would deadlock if Release had not let go
  w.Release();
}

}  // namespace
}  // namespace vallow
