#include "z/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"

namespace vallow::z {
namespace {

std::vector<std::string> records(const Buffer& b) {
  std::vector<std::string> out;
  Status st = b.SliceIterate([&](std::string_view s) {
    out.emplace_back(s);
    return Status();
  });
  EXPECT_TRUE(st.ok()) << st;
  return out;
}

TEST(BufferTest, NewBufferFramingAndIteration) {
  Buffer b = Buffer::NewBuffer(10, "");
  EXPECT_EQ(b.curSz(), 64);
  EXPECT_EQ(b.StartOffset(), 8u);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.SliceOffsets(), std::vector<uint64_t>{8});
  EXPECT_EQ(b.Slice(8).second, -1);

  b.WriteSlice("abc");
  b.SliceAllocate(0);  // an empty record: a zero length, skipped by iteration
  b.WriteSlice("de");
  EXPECT_EQ(b.LenWithPadding(), 8u + 11 + 8 + 10);
  EXPECT_EQ(b.LenNoPadding(), 29u);
  EXPECT_EQ(records(b), (std::vector<std::string>{"abc", "de"}));
  EXPECT_EQ(b.SliceOffsets(), (std::vector<uint64_t>{8, 19, 27}));
  // Big-endian length before each payload.
  std::string raw(b.Bytes().data(), 11);
  EXPECT_EQ(raw, std::string("\0\0\0\0\0\0\0\3abc", 11));
  auto [s, next] = b.Slice(19);
  EXPECT_EQ(s, "");
  EXPECT_EQ(next, 27);
  EXPECT_EQ(b.Slice(27).second, -1);
  EXPECT_EQ(b.Slice(1000).first, "");

  // The first error of the callback stops the walk.
  int calls = 0;
  Status st = b.SliceIterate([&](std::string_view) {
    calls++;
    return Status::Aborted("stop");
  });
  EXPECT_TRUE(st.IsAborted());
  EXPECT_EQ(calls, 1);

  b.Reset();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.curSz(), 64);
  EXPECT_TRUE(b.Release().ok());
  EXPECT_TRUE(b.Release().ok());
}

TEST(BufferTest, GrowthSteps) {
  struct Case {
    uint64_t prefill;  // bytes written first (after the padding)
    uint64_t grow;
    int64_t wantSize;
  } cases[] = {
      {0, 55, 64},   // offset + n below the size: nothing
      {0, 56, 184},  // reaching the end grows by size + n
      {0, 1000, 64 + 1064},
  };
  for (const Case& c : cases) {
    Buffer b = Buffer::NewBuffer(64, "t");
    if (c.prefill) b.Allocate(c.prefill);
    b.Grow(c.grow);
    EXPECT_EQ(b.curSz(), c.wantSize) << c.grow;
  }
  // Steps stop at 1 GiB unless the request alone is larger. The regions are
  // reserved, never touched, so they cost address space only.
  constexpr int64_t kGiB = int64_t{1} << 30;
  {
    Buffer big = Buffer::NewBuffer(kGiB, "t");
    big.Grow(kGiB - 8);
    EXPECT_EQ(big.curSz(), 2 * kGiB);
  }
  {
    Buffer big = Buffer::NewBuffer(64, "t");
    big.Grow(kGiB + kGiB / 2);
    EXPECT_EQ(big.curSz(), 64 + kGiB + kGiB / 2);
  }
  // Growth keeps the written bytes.
  Buffer b = Buffer::NewBuffer(64, "t");
  std::string big(5000, 'x');
  for (int i = 0; i < 10; i++) b.WriteSlice(big + std::to_string(i));
  auto got = records(b);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[9], big + "9");
}

TEST(BufferTest, AutoMmapMovesToAFileAndRemovesIt) {
  TempDir tmp;
  Buffer b = Buffer::NewBuffer(64, "t");
  b.WithAutoMmap(1000, tmp.path());
  b.WriteSlice("small");
  EXPECT_EQ(b.bufType(), BufferType::UseCalloc);
  std::string big(3000, 'y');
  b.WriteSlice(big);
  EXPECT_EQ(b.bufType(), BufferType::UseMmap);
  b.WriteSlice(std::string(10000, 'z'));  // grows the mapped file
  auto got = records(b);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "small");
  EXPECT_EQ(got[1], big);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
  EXPECT_TRUE(b.Release().ok());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 0);
  EXPECT_EQ(BufferTypeString(BufferType::UseMmap), "UseMmap");
  EXPECT_EQ(BufferTypeString(static_cast<BufferType>(7)), "UseInvalid");
}

TEST(BufferTest, SortAcrossChunks) {
  // 1, 1024 and 2500 records: one chunk, exactly one, and three (1024, 1024,
  // 452) merged; varied lengths catch a merge that breaks the framing.
  for (int n : {1, 1024, 2500}) {
    Buffer b = Buffer::NewBuffer(64, "sort");
    std::mt19937 rng(n);
    std::vector<std::string> want;
    for (int i = 0; i < n; i++) {
      std::string s = std::to_string(rng() % 100000) + std::string(rng() % 20, 'p');
      want.push_back(s);
      b.WriteSlice(s);
    }
    uint64_t len = b.LenWithPadding();
    b.SortSlice([](std::string_view a, std::string_view b) { return a < b; });
    std::sort(want.begin(), want.end());
    EXPECT_EQ(records(b), want) << n;
    EXPECT_EQ(b.LenWithPadding(), len);
  }
  // A sub-range: the records outside stay where they are.
  Buffer b = Buffer::NewBuffer(64, "sort");
  for (std::string s : {"z", "c", "b", "a", "0"}) b.WriteSlice(s);
  auto offs = b.SliceOffsets();
  b.SortSliceBetween(offs[1], offs[4],
                     [](std::string_view a, std::string_view b) { return a < b; });
  EXPECT_EQ(records(b), (std::vector<std::string>{"z", "a", "b", "c", "0"}));
}

TEST(BufferDeathTest, Misuse) {
  EXPECT_EXIT(
      {
        Buffer b = Buffer::NewBuffer(64, "t");
        b.WithMaxSize(100);
        b.Allocate(200);
      },
      testing::ExitedWithCode(1), "z.Buffer max size exceeded: 100 offset: 8 grow: 200");
  EXPECT_EXIT(
      {
        Buffer b;
        b.Grow(1);
      },
      testing::ExitedWithCode(1), "needs to be initialized");
  EXPECT_EXIT(
      {
        Buffer b = Buffer::NewBuffer(64, "t");
        b.WriteSlice("a");
        b.SortSliceBetween(0, 17, [](std::string_view, std::string_view) { return false; });
      },
      testing::ExitedWithCode(1), "start can never be zero");
  EXPECT_EXIT(
      {
        Buffer b = Buffer::NewBuffer(64, "t");
        (void)b.Data(65);
      },
      testing::ExitedWithCode(1), "offset beyond current size");
}

}  // namespace
}  // namespace vallow::z
