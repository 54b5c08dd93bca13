/*
 * Checks that manual memory is counted and released exactly, whichever allocator backs it. The
 * byte counter and the leak registry are process-wide, so the tests read the counter first and
 * compare differences, not absolute values. The leak report test instead needs an empty registry,
 * so a region left live by an earlier test would fail it.
 */
#include "z/calloc.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vallow::z {
namespace {

// The library never links jemalloc; it must find it exactly when the test
// binary linked it (normal builds) and fall back to the C allocator when not
// (sanitizer builds), and count the same way in both.
TEST(CallocTest, UsesJemallocOnlyWhenTheProgramLinkedIt) {
  EXPECT_EQ(UsesJemalloc(), VALLOW_TEST_WITH_JEMALLOC != 0);
  int64_t before = NumAllocBytes();
  Region r = Calloc(1, "Vallow.Main");
  EXPECT_FALSE(r.empty());
  // The counter moves by the size requested, not by the larger block the allocator may reserve.
  EXPECT_EQ(NumAllocBytes(), before + 1);
  Free(&r);
  EXPECT_EQ(NumAllocBytes(), before);
}

TEST(CallocTest, ZeroSizeTouchesNothing) {
  int64_t before = NumAllocBytes();
  Region r = Calloc(0, "zero");
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.data(), nullptr);
  EXPECT_EQ(NumAllocBytes(), before);
  // Calloc returns before the registry insert when n is 0, so the tag never reaches the report.
  EXPECT_EQ(Leaks().find("zero"), std::string::npos);
  Free(&r);  // ignored
  EXPECT_EQ(NumAllocBytes(), before);
}

TEST(CallocTest, CountsZeroesAndFreesOnce) {
  int64_t before = NumAllocBytes();
  {
    Region r = Calloc(4096, "calloc_test.count");
    ASSERT_EQ(r.size(), 4096u);
    for (char c : r.view()) ASSERT_EQ(c, 0);
    EXPECT_EQ(NumAllocBytes(), before + 4096);
    // The move keeps the address, which is the registry key, so neither counter nor registry
    // changes.
    Region moved = std::move(r);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(NumAllocBytes(), before + 4096);
    Free(&moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(NumAllocBytes(), before);
    Free(&moved);  // a second Free of the emptied region is harmless
  }
  {
    Region scoped = CallocNoRef(100, "calloc_test.scoped");
    EXPECT_EQ(NumAllocBytes(), before + 100);
  }
  EXPECT_EQ(NumAllocBytes(), before);
}

TEST(CallocTest, LeakReportSumsPerTag) {
  ASSERT_EQ(Leaks(), "NO leaks found.");
  Region a = Calloc(1024, "leak.a");
  Region b = Calloc(1024, "leak.a");
  Region c = Calloc(5, "leak.b");
  std::string report = Leaks();
  EXPECT_EQ(report.rfind("Allocations:\n", 0), 0u) << report;
  // Two 1024-byte regions under one tag sum to 2048 bytes, printed as 2.0 KiB.
  EXPECT_NE(report.find("2.0 KiB at file: leak.a\n"), std::string::npos) << report;
  EXPECT_NE(report.find("5 B at file: leak.b\n"), std::string::npos) << report;
  a.Reset();
  b.Reset();
  c.Reset();
  EXPECT_EQ(Leaks(), "NO leaks found.");
}

TEST(CallocConcurrentTest, ManyThreadsBalance) {
  int64_t before = NumAllocBytes();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([t] {
      std::vector<Region> rs;
      // Sizes run from 64 (t = 0, i = 0) to 270 (t = 7, i = 199).
      for (int i = 0; i < 200; i++) rs.push_back(Calloc(64 + t + i, "concurrent"));
      for (Region& r : rs) Free(&r);
    });
  }
  // The counter is updated with relaxed atomics; joining first makes every thread's updates
  // visible to the read below.
  for (auto& t : ts) t.join();
  EXPECT_EQ(NumAllocBytes(), before);
}

TEST(CallocTest, StatsPrintWritesAReport) {
  ::testing::internal::CaptureStderr();
  StatsPrint();
  const std::string out = ::testing::internal::GetCapturedStderr();
  if (UsesJemalloc()) {
    EXPECT_NE(out.find("jemalloc"), std::string::npos) << out.substr(0, 200);
  } else {
    EXPECT_NE(out.find("manual memory held: "), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vallow::z
