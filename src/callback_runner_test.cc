#include "callback_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vallow {
namespace {

// Every task runs exactly once, off the caller's thread, also tasks queued
// by tasks; Drain returns only after all of them, and a lock the caller
// holds does not block the runner from starting the others.
TEST(CallbackRunnerTest, RunsEveryTaskOffTheCallerThread) {
  std::atomic<int> ran{0};
  std::atomic<int> onCaller{0};
  const std::thread::id caller = std::this_thread::get_id();
  {
    CallbackRunner r(3);
    std::mutex held;
    held.lock();
    r.Run([&] {
      std::lock_guard<std::mutex> l(held);  // waits for the caller to let go
      ran++;
    });
    for (int i = 0; i < 200; i++) {
      r.Run([&] {
        if (std::this_thread::get_id() == caller) onCaller++;
        ran++;
        r.Run([&] { ran++; });
      });
    }
    held.unlock();
    r.Drain();
    EXPECT_EQ(ran.load(), 401);
    r.Run([&] { ran++; });
  }  // the destructor drains what is still queued
  EXPECT_EQ(ran.load(), 402);
  EXPECT_EQ(onCaller.load(), 0);
}

}  // namespace
}  // namespace vallow
