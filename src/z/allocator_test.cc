/*
 * Checks how Allocator grows, resets, trims and accounts for its regions, then how AllocatorPool
 * reuses and frees idle ones. Allocated sums whole regions while Size follows the bytes handed
 * out, so comparing the two shows when a new region was opened. Pool tests that expect an exact
 * idle count use an hour-long tick, which leaves the rounds to explicit Tick calls; the threaded
 * pool test uses a short tick to run the freeing task alongside its callers.
 */
#include "z/allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace vallow::z {
namespace {

// Requests up to 512 share the 512-byte floor. An exact power such as 1024 is kept, while 1025
// goes up to 2048.
TEST(AllocatorTest, FirstRegionIsNextPowerOfTwo) {
  struct Case {
    size_t sz;
    uint64_t want;
  } cases[] = {{0, 512},     {100, 512},   {512, 512},   {1000, 1024},
               {1024, 1024}, {1025, 2048}, {4096, 4096}, {5000, 8192}};
  for (const Case& c : cases) {
    auto a = Allocator::New(c.sz, "first");
    EXPECT_EQ(a->Allocated(), c.want) << c.sz;
    EXPECT_EQ(a->Size(), 0u);
  }
}

TEST(AllocatorTest, OverflowMovesToDoubledRegion) {
  auto a = Allocator::New(512, "overflow");
  std::span<char> first = a->Allocate(300);
  std::span<char> second = a->Allocate(300);
  // 300 + 300 passes 512, so the second request opens a region of 1024. Size counts the first
  // region as full, unused tail included: 512 + 300 = 812.
  EXPECT_EQ(a->Allocated(), 512u + 1024u);
  EXPECT_EQ(a->Size(), 812u);
  // The second slice begins a new region, not the first one's tail.
  EXPECT_FALSE(second.data() >= first.data() && second.data() < first.data() + 512);
  EXPECT_NE(a->String().find("idx: 1 len: 1024 cum: 1536\n"), std::string::npos) << a->String();
  EXPECT_NE(a->String().find("bi: 1 pi: 300\nSize: 812\n"), std::string::npos) << a->String();
  // A request bigger than twice the last region gets a region that fits.
  std::span<char> big = a->Allocate(5000);
  EXPECT_EQ(big.size(), 5000u);
  // Doubling 1024 gives only 2048, too small for 5000, so the new region is the next power of two
  // that fits, 8192.
  EXPECT_EQ(a->Allocated(), 512u + 1024u + 8192u);
}

TEST(AllocatorTest, ResetReusesContentsAlignedClears) {
  auto a = Allocator::New(1024, "reset");
  std::span<char> s = a->Allocate(16);
  std::memset(s.data(), 'x', s.size());
  EXPECT_TRUE(a->Allocate(0).empty());
  a->Reset();
  EXPECT_EQ(a->Size(), 0u);
  std::span<char> again = a->Allocate(16);
  EXPECT_EQ(again.data(), s.data());
  EXPECT_EQ(again[0], 'x');  // old contents kept
  // The 16 bytes at the start still hold 'x' after this second reset, so the zero check below
  // shows that AllocateAligned clears reused memory.
  a->Reset();
  std::span<char> aligned = a->AllocateAligned(16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.data()) % 8, 0u);
  for (char c : aligned) EXPECT_EQ(c, 0);
  // A 3-byte request disturbs the offset, so the next aligned request has to find its own 8-byte
  // boundary.
  std::span<char> odd = a->Allocate(3);
  std::span<char> aligned2 = a->AllocateAligned(5);
  (void)odd;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned2.data()) % 8, 0u);
  std::span<char> copy = a->Copy("hello");
  EXPECT_EQ(std::string_view(copy.data(), copy.size()), "hello");
}

// The limit itself is allowed: the second region is exactly kMaxAlloc bytes, the cap on a region's
// size, and the request fills it.
TEST(AllocatorTest, MaxAllocSucceeds) {
  auto a = Allocator::New(512, "max");
  std::span<char> s = a->Allocate(Allocator::kMaxAlloc);
  EXPECT_EQ(s.size(), Allocator::kMaxAlloc);
  EXPECT_EQ(a->Allocated(), 512u + Allocator::kMaxAlloc);
}

TEST(AllocatorDeathTest, TooLargeIsFatal) {
  // EXPECT_EXIT runs the block in a child process, so the fatal exit does not end the test
  // program; the message is matched against the child's stderr.
  EXPECT_EXIT(
      {
        auto a = Allocator::New(512, "huge");
        a->Allocate(Allocator::kMaxAlloc + 1);
      },
      testing::ExitedWithCode(1), "Unable to allocate more than 1073741824");
}

TEST(AllocatorTest, TrimToFreesFromTheRegionThatReachesMax) {
  auto a = Allocator::New(512, "trim");
  // Each request fills its region exactly, which forces the next one into a region of twice the
  // size.
  a->Allocate(512);
  a->Allocate(1024);
  a->Allocate(2048);  // regions 512, 1024, 2048
  ASSERT_EQ(a->Allocated(), 3584u);
  a->TrimTo(1536);  // the running sum reaches 1536 at the second region
  EXPECT_EQ(a->Allocated(), 512u);
  EXPECT_TRUE(a->usable());
  // The first region's 512 bytes already reach 100, so it is freed too and the allocator can no
  // longer serve requests.
  a->TrimTo(100);
  EXPECT_FALSE(a->usable());
}

TEST(AllocatorTest, RegistryAndBytesBalance) {
  // Both counters are process-wide, so the test compares against starting values instead of zero.
  // The inner scope destroys the allocator before the final checks.
  int64_t bytes = NumAllocBytes();
  size_t live = Allocator::NumLive();
  {
    auto a = Allocator::New(4096, "registry");
    a->Allocate(10000);
    EXPECT_EQ(Allocator::NumLive(), live + 1);
    EXPECT_GT(NumAllocBytes(), bytes);
  }
  EXPECT_EQ(Allocator::NumLive(), live);
  EXPECT_EQ(NumAllocBytes(), bytes);
}

TEST(AllocatorConcurrentTest, DisjointSlices) {
  auto a = Allocator::New(512, "concurrent");
  constexpr int kThreads = 8, kPer = 2000;
  std::vector<std::vector<std::span<char>>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    // Each thread appends only to its own got[t], and the outer vector is never resized, so the
    // bookkeeping needs no lock.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; i++) {
        std::span<char> s = a->Allocate(1 + (i % 100));
        std::memset(s.data(), t, s.size());
        got[t].push_back(s);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Every slice still holds its writer's mark: no two slices overlap.
  size_t total = 0;
  for (int t = 0; t < kThreads; t++) {
    for (std::span<char> s : got[t]) {
      total += s.size();
      for (char c : s) ASSERT_EQ(c, static_cast<char>(t));
    }
  }
  // Size can exceed the total because tails skipped when moving to a new region count as used.
  EXPECT_GE(a->Size(), total);
}

TEST(AllocatorPoolTest, GetReturnAndFullPool) {
  size_t live = Allocator::NumLive();
  {
    AllocatorPool pool(1, std::chrono::hours(1));
    auto a = pool.Get(1000, "pool.a");
    auto b = pool.Get(1000, "pool.b");
    a->Allocate(100);
    // Return takes ownership, so the raw pointer is kept only to compare identities later.
    Allocator* raw = a.get();
    pool.Return(std::move(a));
    pool.Return(std::move(b));  // the pool is full: b is freed
    pool.Return(nullptr);       // ignored
    EXPECT_EQ(pool.idle(), 1u);
    EXPECT_EQ(Allocator::NumLive(), live + 1);
    auto again = pool.Get(1 << 20, "pool.c");
    EXPECT_EQ(again.get(), raw);  // reused as it was, whatever size is asked
    EXPECT_EQ(again->Size(), 0u);
    EXPECT_EQ(again->tag(), "pool.c");
    // Still the 1024 bytes that the first request for 1000 produced, although 1 << 20 was asked
    // for this time.
    EXPECT_EQ(again->Allocated(), 1024u);
    pool.Return(std::move(again));
  }
  EXPECT_EQ(Allocator::NumLive(), live);  // the pool frees what it holds
}

TEST(AllocatorPoolTest, TickFreesOneIdleAllocatorWhenUnused) {
  AllocatorPool pool(4, std::chrono::hours(1));
  std::vector<std::unique_ptr<Allocator>> as;
  for (int i = 0; i < 3; i++) as.push_back(pool.Get(512, "tick"));
  for (auto& a : as) pool.Return(std::move(a));
  ASSERT_EQ(pool.idle(), 3u);
  pool.Tick();  // there were Gets since the last round: nothing freed
  EXPECT_EQ(pool.idle(), 3u);
  pool.Tick();
  EXPECT_EQ(pool.idle(), 2u);
  pool.Tick();
  EXPECT_EQ(pool.idle(), 1u);
  // This Get takes the last idle allocator and Return puts it back; the Get makes the next round
  // free nothing.
  pool.Return(pool.Get(512, "tick"));
  pool.Tick();
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(AllocatorPoolTest, TrimmedOutAllocatorIsNotPooled) {
  AllocatorPool pool(2, std::chrono::hours(1));
  // 400 MiB rounds up to a first region of 512 MiB, which is above kTrimTo, so trimming on Return
  // removes it.
  auto a = pool.Get(AllocatorPool::kTrimTo, "trim");
  pool.Return(std::move(a));  // its first region alone reaches the trim limit
  EXPECT_EQ(pool.idle(), 0u);
  auto b = pool.Get(512, "fresh");
  EXPECT_EQ(b->Allocate(10).size(), 10u);
  pool.Return(std::move(b));
}

TEST(AllocatorPoolConcurrentTest, GetAndReturnFromManyThreads) {
  // Eight threads share four places, so a Return can find the pool full while the 1 ms task frees
  // allocators.
  AllocatorPool pool(4, std::chrono::milliseconds(1));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        auto a = pool.Get(512, "mt");
        // 700 bytes do not fit the 512-byte first region, so a second region is needed as well.
        a->Allocate(700);
        pool.Return(std::move(a));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(pool.idle(), 4u);
}

}  // namespace
}  // namespace vallow::z
