// Damaged table files: every damage gives an error at open or while
// reading, never a crash and never a wrong entry returned as good.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/temp_dir_testutil.h"
#include "table/builder.h"
#include "table/iterator.h"
#include "table/table.h"
#include "table/table_testutil.h"
#include "y/coding.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow::table {
namespace {

using testing::Key;
using testing::Val;

constexpr int kEntries = 2000;

class TableCorruptionTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  std::string Write(const std::string& img) {
    std::string name = NewFilename(++next_id_, dir_);
    std::ofstream(name, std::ios::binary)
        .write(img.data(), static_cast<std::streamsize>(img.size()));
    return name;
  }

  // Iterates the whole table, both ways. With `strict`, every entry
  // yielded must be the right one (the mode checks blocks); without, a
  // damaged entry may come back but reading must stay inside the file.
  // Returns the forward iteration's final status; with `strict`, a reverse
  // walk that stopped short must report an error just the same.
  static Status CheckIteration(Table* t, bool strict) {
    {
      auto rev = t->NewIterator({.reversed = true});
      int n = 0;
      for (rev->Rewind(); rev->Valid(); rev->Next(), ++n) {
        if (strict) {
          EXPECT_EQ(rev->Key(), Key(kEntries - 1 - n));
        }
      }
      if (strict && n != kEntries) {
        EXPECT_FALSE(rev->status().ok()) << "reverse walk ended early without error";
      }
      (void)rev->Close();
    }
    auto it = t->NewIterator({});
    int i = 0;
    for (it->Rewind(); it->Valid(); it->Next(), ++i) {
      if (!strict) continue;
      EXPECT_EQ(it->Key(), Key(i));
      EXPECT_EQ(it->Value().Value, Val(i));
    }
    Status s = it->status();
    if (s.ok() && i != kEntries) s = Status::Internal("iteration ended early without error");
    Status c = it->Close();
    return s.ok() ? c : s;
  }

  TempDir tmp_;
  std::string dir_;  // tmp_.path()
  uint64_t next_id_ = 0;
};

// Where a damage lands and what it must give.
enum class Damage { kBlockByte, kIndexByte, kChecksumByte, kTruncate };

TEST_F(TableCorruptionTest, EachDamageUnderEachMode) {
  for (options::CompressionType comp :
       {options::CompressionNone, options::CompressionSnappy, options::CompressionZstd}) {
    Options opts = testing::TestOptions();
    opts.Compression = comp;
    opts.BlockSize = 1024;
    const std::string img = testing::BuildImage(opts, kEntries);
    uint32_t c = y::GetBigEndian32(img.data() + img.size() - 4);
    uint32_t ilen = y::GetBigEndian32(img.data() + img.size() - 8 - c);
    size_t index_start = img.size() - 8 - c - ilen;

    struct Case {
      Damage damage;
      size_t pos;  // byte flipped, or length kept for kTruncate
    };
    std::vector<Case> cases = {
        {Damage::kBlockByte, 100},              // inside block 0
        {Damage::kBlockByte, index_start / 2},  // a middle block
        {Damage::kIndexByte, index_start + 10},
        {Damage::kIndexByte, index_start + ilen - 1},
        {Damage::kChecksumByte, img.size() - 4 - c + 2},
        {Damage::kChecksumByte, img.size() - 2},          // the checksum length
        {Damage::kChecksumByte, img.size() - 8 - c + 1},  // the index length
        {Damage::kTruncate, img.size() - 1},
        {Damage::kTruncate, index_start + 5},
        {Damage::kTruncate, 7},
        {Damage::kTruncate, 0},
    };
    for (options::ChecksumVerificationMode mode :
         {options::VerifyNone, options::VerifyTable, options::VerifyBlock,
          options::VerifyTableAndBlock}) {
      opts.ChkMode = mode;
      for (const Case& cs : cases) {
        SCOPED_TRACE(fmt::format("compression={} mode={} damage={} pos={}", static_cast<int>(comp),
                                 static_cast<int>(mode), static_cast<int>(cs.damage), cs.pos));
        std::string bad = img;
        if (cs.damage == Damage::kTruncate) {
          bad.resize(cs.pos);
        } else {
          bad[cs.pos] ^= 0x10;
        }
        auto t = Table::Open(Write(bad), opts);
        switch (cs.damage) {
          case Damage::kIndexByte:
            ASSERT_FALSE(t.ok());
            EXPECT_NE(t.status().message().find("failed to verify checksum for table"),
                      std::string::npos)
                << t.status();
            break;
          case Damage::kChecksumByte:
          case Damage::kTruncate:
            EXPECT_FALSE(t.ok());
            break;
          case Damage::kBlockByte:
            if (mode == options::VerifyTable || mode == options::VerifyTableAndBlock) {
              ASSERT_FALSE(t.ok());
              EXPECT_NE(t.status().message().find("failed to verify checksum"), std::string::npos)
                  << t.status();
            } else if (t.ok()) {
              Status s = CheckIteration(t->get(), mode == options::VerifyBlock);
              if (mode == options::VerifyBlock) {
                EXPECT_FALSE(s.ok());
                EXPECT_TRUE(s.IsCorruption()) << s;
              }
            }
            break;
        }
        // Damage is reported as corruption, whatever check finds it first.
        if (!t.ok()) {
          EXPECT_TRUE(t.status().IsCorruption()) << t.status();
        }
        if (t.ok()) (void)(*t)->DecrRef();
      }
    }
  }
}

// A table that fails its whole-table check at open leaves no block in the
// block cache: the blocks read before the damaged one alias the mapping
// that the failed open closes, and a later table under the same id (the
// file restored from a backup) would be served those.
TEST_F(TableCorruptionTest, FailedOpenLeavesNoCachedBlock) {
  testing::MapBlockCache cache;
  Options opts = testing::TestOptions();
  opts.BlockSize = 1024;
  opts.BlockCache = &cache;
  const std::string img = testing::BuildImage(opts, kEntries);
  uint32_t c = y::GetBigEndian32(img.data() + img.size() - 4);
  uint32_t ilen = y::GetBigEndian32(img.data() + img.size() - 8 - c);
  size_t index_start = img.size() - 8 - c - ilen;

  std::string bad = img;
  bad[index_start / 2] ^= 0x10;  // a middle block
  const std::string name = Write(bad);
  for (options::ChecksumVerificationMode mode :
       {options::VerifyTable, options::VerifyTableAndBlock}) {
    opts.ChkMode = mode;
    auto t = Table::Open(name, opts);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.status().message().find("failed to verify checksum"), std::string::npos);
    ASSERT_EQ(cache.size(), 0u) << "mode " << static_cast<int>(mode);
  }

  std::ofstream(name, std::ios::binary | std::ios::trunc)
      .write(img.data(), static_cast<std::streamsize>(img.size()));
  opts.ChkMode = options::VerifyNone;
  auto t = Table::Open(name, opts);
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_TRUE(CheckIteration(t->get(), /*strict=*/true).ok());
  EXPECT_TRUE((*t)->DecrRef().ok());
}

// Compressed blocks are read with pread: a failing read is an error naming
// the file and the block, and the table reads fully once the disk answers.
TEST_F(TableCorruptionTest, FailedBlockReadIsAnErrorAndLosesNothing) {
  for (options::CompressionType c : {options::CompressionSnappy, options::CompressionZstd}) {
    SCOPED_TRACE(static_cast<int>(c));
    z::FaultInjectionFileSystem ffs;
    Options opts = testing::TestOptions();
    opts.BlockSize = 1024;
    opts.Compression = c;
    opts.FS = &ffs;
    const std::string name = Write(testing::BuildImage(opts, kEntries));
    auto t = Table::Open(name, opts);
    ASSERT_TRUE(t.ok()) << t.status();
    ffs.FailOn(z::FileOp::kRead, ".sst", /*skip=*/3);
    auto it = (*t)->NewIterator({});
    int n = 0;
    for (it->Rewind(); it->Valid(); it->Next()) ++n;
    Status s = it->status();
    (void)it->Close();
    EXPECT_LT(n, kEntries);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("failed to read from file: " + name), std::string::npos) << s;
    ffs.ClearFaults();
    EXPECT_TRUE(CheckIteration(t->get(), /*strict=*/true).ok());
    EXPECT_TRUE((*t)->DecrRef().ok());
  }
}

}  // namespace
}  // namespace vallow::table

namespace vallow::table {
namespace {

// Replays the fuzz seeds and every input the fuzzer found a fault with.
TEST(TableFuzzReplayTest, SeedsAndFindings) {
  auto dir = std::filesystem::path(__FILE__).parent_path() / "testdata" / "fuzz" / "table";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    testing::FuzzOneTable(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace vallow::table
