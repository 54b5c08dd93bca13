// Tables encrypted with a data key: layout, round trips, and a table read
// with another key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/temp_dir_testutil.h"
#include "table/builder.h"
#include "table/crypt.h"
#include "table/iterator.h"
#include "table/table.h"
#include "table/table_testutil.h"
#include "y/coding.h"

namespace vallow::table {
namespace {

using testing::Key;
using testing::Val;

std::shared_ptr<const vallowpb4::DataKey> MakeKey(uint64_t id, char fill, size_t len = 32) {
  auto k = std::make_shared<vallowpb4::DataKey>();
  k->set_key_id(id);
  k->set_data(std::string(len, fill));
  return k;
}

bool EncryptionAvailable() {
  char out[4];
  return XorWithDataKey(out, "abcd", std::string(16, 'k'), std::string(16, 'i')).ok();
}

class TableEncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EncryptionAvailable()) GTEST_SKIP() << "no AES-CTR in this build";
    dir_ = tmp_.path();
    opts_ = testing::TestOptions();
    opts_.BlockSize = 1024;
    opts_.DataKey = MakeKey(3, 'k');
    opts_.IndexCache = &index_cache_;
    opts_.BlockCache = &block_cache_;
  }
  std::string Write(const std::string& img, uint64_t id) {
    std::string name = NewFilename(id, dir_);
    std::ofstream(name, std::ios::binary)
        .write(img.data(), static_cast<std::streamsize>(img.size()));
    return name;
  }

  TempDir tmp_;
  std::string dir_;  // tmp_.path()
  Options opts_;
  testing::MapIndexCache index_cache_;
  testing::MapBlockCache block_cache_;
};

TEST_F(TableEncryptionTest, RoundTripAcrossCompressions) {
  for (options::CompressionType c :
       {options::CompressionNone, options::CompressionSnappy, options::CompressionZstd}) {
    SCOPED_TRACE(static_cast<int>(c));
    opts_.Compression = c;
    opts_.ChkMode = options::VerifyTableAndBlock;
    auto t = Table::Open(Write(testing::BuildImage(opts_, 3000), 10 + c), opts_);
    ASSERT_TRUE(t.ok()) << t.status();
    EXPECT_EQ((*t)->KeyID(), 3u);
    EXPECT_EQ((*t)->KeyCount(), 3000u);
    EXPECT_EQ((*t)->Biggest(), Key(2999));
    for (IterOptions opt : {IterOptions{}, IterOptions{.reversed = true}}) {
      auto it = (*t)->NewIterator(opt);
      int n = 0;
      for (it->Rewind(); it->Valid(); it->Next(), ++n) {
        int want = opt.reversed ? 2999 - n : n;
        ASSERT_EQ(it->Key(), Key(want));
        ASSERT_EQ(it->Value().Value, Val(want));
      }
      EXPECT_EQ(n, 3000);
      EXPECT_TRUE(it->Close().ok());
    }
    EXPECT_FALSE((*t)->DoesNotHave(y::Hash(y::ParseKey(Key(5)))));
    EXPECT_TRUE((*t)->DecrRef().ok());
  }
}

TEST_F(TableEncryptionTest, StoredFormsAreSixteenBytesLongerAndFresh) {
  std::string a = testing::BuildImage(opts_, 500);
  std::string b = testing::BuildImage(opts_, 500);
  EXPECT_NE(a, b);  // fresh IVs
  auto t = Table::OpenInMemory(a, 1, opts_);
  ASSERT_TRUE(t.ok()) << t.status();
  IndexRef ix = *(*t)->fetchIndex();
  for (int i = 0; i < (*t)->NumBlocks(); ++i) {
    auto blk = (*t)->block(i, false);
    ASSERT_TRUE(blk.ok());
    // Plain block: entries, offsets and count, checksum record, its length.
    size_t plain = (*blk)->data.size() + (*blk)->checksum.size() + 4;
    EXPECT_EQ(Table::offsets(ix, i).len, plain + kIVSize);
  }
  uint32_t c = y::GetBigEndian32(a.data() + a.size() - 4);
  uint32_t stored_index = y::GetBigEndian32(a.data() + a.size() - 8 - c);
  EXPECT_EQ(stored_index, ix.owner->size() + kIVSize);
  EXPECT_TRUE((*t)->DecrRef().ok());
}

TEST_F(TableEncryptionTest, AnotherKeyNeverReadsAsGood) {
  const std::string img = testing::BuildImage(opts_, 2000);
  for (options::ChecksumVerificationMode mode :
       {options::VerifyNone, options::VerifyTable, options::VerifyBlock,
        options::VerifyTableAndBlock}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Options other = opts_;
    other.DataKey = MakeKey(4, 'w');
    other.ChkMode = mode;
    testing::MapIndexCache ic;
    other.IndexCache = &ic;
    other.BlockCache = nullptr;
    auto t = Table::Open(Write(img, 20 + mode), other);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.status().message().find("failed to initialize table"), std::string::npos)
        << t.status();
  }
  // Without a data key at all, the ciphertext is not an index either.
  Options none = opts_;
  none.DataKey = nullptr;
  EXPECT_FALSE(Table::Open(Write(img, 30), none).ok());
}

TEST_F(TableEncryptionTest, IndexCacheIsRequired) {
  Options no_cache = opts_;
  no_cache.IndexCache = nullptr;
  std::string img = testing::BuildImage(opts_, 10);
  // Refused as a configuration error, from memory and from a file alike.
  for (auto t : {Table::OpenInMemory(img, 1, no_cache), Table::Open(Write(img, 40), no_cache)}) {
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.status().IsInvalidArgument()) << t.status();
    EXPECT_EQ(t.status().message(), "Index Cache must be set for encrypted workloads");
  }
}

// The index of an encrypted table is read again from the file whenever the
// index cache has dropped it; damage found then is an error of the getter,
// never the end of the process.
TEST_F(TableEncryptionTest, DamagedIndexReadAgainIsAnError) {
  opts_.BlockCache = nullptr;  // every block read goes through the index
  const std::string img = testing::BuildImage(opts_, 2000);
  const std::string name = Write(img, 50);
  auto opened = Table::Open(name, opts_);
  ASSERT_TRUE(opened.ok()) << opened.status();
  std::shared_ptr<Table> t = *opened;

  // Overwrite the stored index (IV included) in place; the table's shared
  // mapping sees the new bytes.
  uint32_t c = y::GetBigEndian32(img.data() + img.size() - 4);
  size_t len_at = img.size() - 8 - c;
  uint32_t stored_index = y::GetBigEndian32(img.data() + len_at);
  {
    std::fstream f(name, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(len_at - stored_index));
    const std::string junk(stored_index, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  index_cache_.Del(t->ID());

  EXPECT_FALSE(t->fetchIndex().ok());
  EXPECT_FALSE(t->StaleDataSize().ok());
  EXPECT_FALSE(t->KeySplits(2, "").ok());
  EXPECT_FALSE(t->block(0, true).ok());
  EXPECT_FALSE(t->VerifyChecksum().ok());
  EXPECT_FALSE(t->DoesNotHave(y::Hash(y::ParseKey(Key(5)))));  // "may have it"
  for (bool seek : {false, true}) {
    auto it = t->NewIterator({});
    if (seek) {
      it->Seek(Key(7));
    } else {
      it->Rewind();
    }
    EXPECT_FALSE(it->Valid());
    EXPECT_FALSE(it->status().ok());
    EXPECT_FALSE(it->Close().ok());
  }
  EXPECT_TRUE(t->DecrRef().ok());
}

}  // namespace
}  // namespace vallow::table
