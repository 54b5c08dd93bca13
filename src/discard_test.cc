#include "discard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/temp_dir_testutil.h"
#include "y/coding.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

using Slots = std::vector<std::pair<uint64_t, uint64_t>>;

Slots ReadAll(DiscardStats* ds) {
  Slots out;
  ds->Iterate([&](uint64_t fid, uint64_t d) { out.emplace_back(fid, d); });
  return out;
}

class DiscardStatsTest : public ::testing::Test {
 protected:
  std::unique_ptr<DiscardStats> Open() {
    auto r = DiscardStats::Open(dir_.path());
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? std::move(r).value() : nullptr;
  }
  std::string FilePath() const { return dir_.path() + "/DISCARD"; }

  TempDir dir_;
};

TEST_F(DiscardStatsTest, UpdateSemantics) {
  auto ds = Open();
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->nextEmptySlot(), 0);
  struct Step {
    uint64_t fid;
    int64_t discard;
    int64_t want;
  };
  const std::vector<Step> steps = {
      {7, 100, 100}, {7, 50, 150}, {7, 0, 150}, {7, -1, 0},  // reset keeps the slot
      {9, 0, 0},                                             // no slot for a read
      {9, -5, 0},                                            // nor for a reset
      {3, 10, 10},   {12, 4, 4},   {7, 8, 8},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(*ds->Update(s.fid, s.discard), s.want) << s.fid << " " << s.discard;
  }
  EXPECT_EQ(ReadAll(ds.get()), (Slots{{3, 10}, {7, 8}, {12, 4}}));
  EXPECT_EQ(ds->nextEmptySlot(), 3);
  EXPECT_EQ(ds->MaxDiscard(), (std::pair<uint64_t, int64_t>{3, 10}));
}

TEST_F(DiscardStatsTest, MaxDiscardTiesAndZeros) {
  auto ds = Open();
  EXPECT_EQ(ds->MaxDiscard(), (std::pair<uint64_t, int64_t>{0, 0}));
  ASSERT_TRUE(ds->Update(5, 20).ok());
  ASSERT_TRUE(ds->Update(2, 20).ok());
  ASSERT_TRUE(ds->Update(9, 19).ok());
  EXPECT_EQ(ds->MaxDiscard(), (std::pair<uint64_t, int64_t>{2, 20}));  // tie: lower id
  ASSERT_TRUE(ds->Update(2, -1).ok());
  ASSERT_TRUE(ds->Update(5, -1).ok());
  ASSERT_TRUE(ds->Update(9, -1).ok());
  EXPECT_EQ(ds->MaxDiscard(), (std::pair<uint64_t, int64_t>{0, 0}));
}

TEST_F(DiscardStatsTest, ReopenKeepsSortedCounts) {
  {
    auto ds = Open();
    for (uint64_t fid : {40, 3, 17, 1, 25}) {
      ASSERT_TRUE(ds->Update(fid, static_cast<int64_t>(fid * 10)).ok());
    }
    ASSERT_TRUE(ds->Close().ok());
  }
  auto ds = Open();
  EXPECT_EQ(ds->nextEmptySlot(), 5);
  EXPECT_EQ(ReadAll(ds.get()), (Slots{{1, 10}, {3, 30}, {17, 170}, {25, 250}, {40, 400}}));
  EXPECT_EQ(*ds->Update(17, 1), 171);
  EXPECT_EQ(std::filesystem::file_size(FilePath()), static_cast<uintmax_t>(kDiscardFileSize));
}

TEST_F(DiscardStatsTest, GrowsWhenEndSlotWouldNotFit) {
  auto ds = Open();
  const uint64_t slots = kDiscardFileSize / kDiscardSlotSize;  // 65536
  // Descending ids exercise the sorted insertion at the front.
  for (uint64_t fid = slots - 1; fid >= 1; --fid) ASSERT_TRUE(ds->Update(fid, 1).ok());
  EXPECT_EQ(ds->nextEmptySlot(), static_cast<int>(slots - 1));
  EXPECT_EQ(std::filesystem::file_size(FilePath()), static_cast<uintmax_t>(kDiscardFileSize));
  ASSERT_TRUE(ds->Update(slots, 2).ok());  // the 65536th id
  EXPECT_EQ(std::filesystem::file_size(FilePath()), static_cast<uintmax_t>(2 * kDiscardFileSize));
  EXPECT_EQ(ds->MaxDiscard(), (std::pair<uint64_t, int64_t>{slots, 2}));
  uint64_t prev = 0, n = 0;
  ds->Iterate([&](uint64_t fid, uint64_t) {
    EXPECT_GT(fid, prev);
    prev = fid;
    ++n;
  });
  EXPECT_EQ(n, slots);
  ASSERT_TRUE(ds->Close().ok());
  auto again = Open();
  EXPECT_EQ(again->nextEmptySlot(), static_cast<int>(slots));
}

TEST_F(DiscardStatsTest, UnsortedFileIsSortedAtOpen) {
  {
    std::string buf(64, '\0');
    y::PutBigEndian64(&buf[0], 9);
    y::PutBigEndian64(&buf[8], 90);
    y::PutBigEndian64(&buf[16], 4);
    y::PutBigEndian64(&buf[24], 40);
    std::ofstream(FilePath(), std::ios::binary) << buf;
  }
  auto ds = Open();
  EXPECT_EQ(ReadAll(ds.get()), (Slots{{4, 40}, {9, 90}}));
}

TEST_F(DiscardStatsTest, FullTableWithoutEndSlotGrows) {
  {
    std::string buf(32, '\0');
    y::PutBigEndian64(&buf[0], 1);
    y::PutBigEndian64(&buf[8], 10);
    y::PutBigEndian64(&buf[16], 2);
    y::PutBigEndian64(&buf[24], 20);
    std::ofstream(FilePath(), std::ios::binary) << buf;
  }
  auto ds = Open();
  EXPECT_EQ(ReadAll(ds.get()), (Slots{{1, 10}, {2, 20}}));
  EXPECT_EQ(*ds->Update(3, 30), 30);
  EXPECT_EQ(ReadAll(ds.get()), (Slots{{1, 10}, {2, 20}, {3, 30}}));
}

// A file size limit stands in for a full disk: the system refuses to make
// the file longer, as it would when the disk has no room.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of a signal
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  struct rlimit old_;
  void (*old_signal_)(int);
};

TEST_F(DiscardStatsTest, GrowthRefusedBySystemIsAnErrorAndLosesNothing) {
  std::ofstream(FilePath(), std::ios::binary) << std::string(32, '\0');  // two slots
  auto ds = Open();
  ASSERT_NE(ds, nullptr);
  ASSERT_TRUE(ds->Update(1, 10).ok());  // slot 0; slot 1 stays the end slot
  Result<int64_t> refused = 0, existing = 0;
  Slots during;
  {
    // Only the calls under test run under the limit: the test's own output
    // may go to a file.
    FileSizeLimit limit(32);
    refused = ds->Update(2, 20);  // needs a third slot
    during = ReadAll(ds.get());
    existing = ds->Update(1, 5);  // existing slots still count
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("while growing the DISCARD file"), std::string::npos)
      << refused.status();
  EXPECT_EQ(during, (Slots{{1, 10}}));
  EXPECT_EQ(*existing, 15);
  EXPECT_EQ(*ds->Update(2, 20), 20);  // room again
  EXPECT_EQ(ReadAll(ds.get()), (Slots{{1, 15}, {2, 20}}));
  ASSERT_TRUE(ds->Close().ok());
  EXPECT_EQ(ReadAll(Open().get()), (Slots{{1, 15}, {2, 20}}));
}

// Each file call of a growth (the msync before the unmap, the truncation,
// the new mapping) and the msync of Close, failed by injection: an error,
// and every count stays, in memory and on disk.
TEST_F(DiscardStatsTest, InjectedFileFailuresAreErrorsAndLoseNothing) {
  using z::FileOp;
  const FileOp ops[] = {FileOp::kSyncMapping, FileOp::kTruncate, FileOp::kMap};
  for (FileOp op : ops) {
    SCOPED_TRACE(std::string(z::FileOpName(op)));
    std::ofstream(FilePath(), std::ios::binary | std::ios::trunc) << std::string(32, '\0');
    z::FaultInjectionFileSystem ffs;
    {
      auto opened = DiscardStats::Open(dir_.path(), {}, &ffs);
      ASSERT_TRUE(opened.ok()) << opened.status();
      DiscardStats* ds = opened->get();
      ASSERT_TRUE(ds->Update(1, 10).ok());
      ffs.FailOn(op, "DISCARD");
      auto r = ds->Update(2, 20);  // needs a third slot: grows
      EXPECT_TRUE(r.status().IsIOError()) << r.status();
      EXPECT_EQ(ffs.InjectedFaults(), 1);
      EXPECT_EQ(ReadAll(ds), (Slots{{1, 10}}));
      EXPECT_EQ(*ds->Update(1, 5), 15);
      EXPECT_EQ(*ds->Update(2, 20), 20);  // the fault is used up: grows now
      ffs.FailOn(FileOp::kSyncMapping, "DISCARD");
      EXPECT_TRUE(ds->Close().IsIOError());
    }
    // An msync that failed does not lose what the mapping holds: the pages
    // are the file's, and reach the disk by the next sync or write-back.
    auto ds = Open();
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ReadAll(ds.get()), (Slots{{1, 15}, {2, 20}}));
    ASSERT_TRUE(ds->Close().ok());
  }
}

// The counts only steer garbage collection: a file of a wrong length (a
// power loss between growing it and writing its pages back, or damage) is
// rebuilt from the whole slots it still has, with a warning, and opens.
TEST_F(DiscardStatsTest, WrongSizeIsRebuiltFromTheReadableSlots) {
  auto slot = [](uint64_t fid, uint64_t discard) {
    std::string s(kDiscardSlotSize, '\0');
    y::PutBigEndian64(s.data(), fid);
    y::PutBigEndian64(s.data() + 8, discard);
    return s;
  };
  struct Case {
    std::string name, bytes;
    Slots want;
  };
  const Case cases[] = {
      {"no whole slot", std::string(7, 'x'), {}},
      {"slots, end slot, a torn tail",
       slot(3, 30) + slot(1, 10) + slot(0, 0) + "abc",
       {{1, 10}, {3, 30}}},
      {"slots cut short inside the last", slot(2, 20) + slot(5, 50).substr(0, 9), {{2, 20}}},
      {"longer than the initial length", std::string(kDiscardFileSize, '\0') + "z", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(FilePath(), std::ios::binary | std::ios::trunc) << c.bytes;
    std::string warning;
    {
      auto r =
          DiscardStats::Open(dir_.path(), {}, nullptr, [&](const std::string& s) { warning = s; });
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_NE(warning.find("wrong size: " + std::to_string(c.bytes.size()) + " bytes"),
                std::string::npos)
          << warning;
      EXPECT_EQ(ReadAll(r->get()), c.want);
      // Usable as any other: a new file gets its slot.
      ASSERT_TRUE((*r)->Update(4, 40).ok());
      ASSERT_TRUE((*r)->Close().ok());
    }
    EXPECT_EQ(std::filesystem::file_size(FilePath()) % kDiscardFileSize, 0u);
    Slots want = c.want;
    want.emplace_back(4, 40);
    std::sort(want.begin(), want.end());
    warning.clear();
    auto r =
        DiscardStats::Open(dir_.path(), {}, nullptr, [&](const std::string& s) { warning = s; });
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(warning, "");
    EXPECT_EQ(ReadAll(r->get()), want);
  }
}

TEST_F(DiscardStatsTest, MissingDirectoryIsAnError) {
  auto r = DiscardStats::Open(dir_.path() + "/nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("while opening file: DISCARD\n error: ", 0), 0u)
      << r.status();
}

TEST_F(DiscardStatsTest, LogsNextEmptySlot) {
  std::string line;
  {
    auto r = DiscardStats::Open(dir_.path(), [&](const std::string& s) { line = s; });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE((*r)->Update(1, 1).ok());
  }
  auto r = DiscardStats::Open(dir_.path(), [&](const std::string& s) { line = s; });
  EXPECT_EQ(line, "Discard stats nextEmptySlot: 1\n");
}

TEST(DiscardStatsConcurrentTest, UpdatesFromManyThreads) {
  TempDir dir;
  auto r = DiscardStats::Open(dir.path());
  ASSERT_TRUE(r.ok());
  DiscardStats* ds = r->get();
  constexpr int kThreads = 8, kOps = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([ds, t] {
      for (int i = 0; i < kOps; ++i) {
        ASSERT_TRUE(ds->Update(static_cast<uint64_t>(1 + (i + t) % 50), 1).ok());
        if (i % 100 == 0) (void)ds->MaxDiscard();
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t total = 0;
  ds->Iterate([&](uint64_t, uint64_t d) { total += d; });
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads * kOps));
  EXPECT_EQ(ds->nextEmptySlot(), 50);
}

}  // namespace
}  // namespace vallow
