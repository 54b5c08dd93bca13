/*
 * Exercises both adapters against real engine caches in three ways: a whole table scanned through
 * them, block keys hashed and stored directly, and several threads reading one table at once. Each
 * table test builds an image in memory, hands the adapters over in the options and compares what
 * the iterators return with the generated keys. Caches and adapters are declared before the table,
 * so they are destroyed after it, as the adapters' ownership rule needs. Lookups that depend on
 * earlier writes come after Wait(), which lets the cache apply them.
 */
#include "table/cache_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

#include "table/iterator.h"
#include "table/table_testutil.h"
#include "y/coding.h"

namespace vallow::table {
namespace {

TEST(CacheAdapterTest, BlocksAndIndexThroughTheEngineCache) {
  cache::Config<std::string, std::shared_ptr<Block>> bc;
  bc.NumCounters = 10000;
  bc.MaxCost = 64 << 20;
  bc.BufferItems = 64;
  auto blocks = BlockCacheType::New(std::move(bc));
  ASSERT_TRUE(blocks.ok()) << blocks.status();
  cache::Config<uint64_t, std::shared_ptr<const std::string>> ic;
  ic.NumCounters = 1000;
  ic.MaxCost = 16 << 20;
  ic.BufferItems = 64;
  auto indexes = IndexCacheType::New(std::move(ic));
  ASSERT_TRUE(indexes.ok()) << indexes.status();
  BlockCacheAdapter block_adapter(blocks->get());
  IndexCacheAdapter index_adapter(indexes->get());

  Options opts = testing::TestOptions();
  opts.BlockCache = &block_adapter;
  opts.IndexCache = &index_adapter;
  auto key = std::make_shared<vallowpb4::DataKey>();
  key->set_key_id(9);
  key->set_data(std::string(16, 'q'));
  opts.DataKey = key;
  auto t = Table::OpenInMemory(testing::BuildImage(opts, 2000), 5, opts);
  ASSERT_TRUE(t.ok()) << t.status();
  // The second pass repeats the scan once the first has had its cache writes applied, so it can be
  // served from cached entries and must still give the same keys.
  for (int round = 0; round < 2; ++round) {
    auto it = (*t)->NewIterator({});
    int n = 0;
    // n is both the count and the number of the expected key, so a skipped or repeated key fails
    // at once; the check after the loop catches a scan that ends early.
    for (it->Rewind(); it->Valid(); it->Next(), ++n) ASSERT_EQ(it->Key(), testing::Key(n));
    EXPECT_EQ(n, 2000);
    EXPECT_TRUE(it->Close().ok());
    (*blocks)->Wait();
    (*indexes)->Wait();
  }
  EXPECT_TRUE((*t)->DecrRef().ok());
  (*blocks)->Wait();
  // The shared_ptr keeps the Table object alive after its reference is dropped, so it can still
  // build the key of block 0, which must no longer be cached.
  EXPECT_FALSE(block_adapter.Get((*t)->blockCacheKey(0)));
}

// The block cache keeps no conflict hash for 8-byte block keys: two keys
// with one hash would hand a reader another block. Keys that differ in one
// byte, in the id or in the block index, or that swap the two halves must
// all hash apart, and each must find only its own block.
TEST(CacheAdapterTest, BlockKeyHashKeepsEveryBlockKeyApart) {
  // Lays out the id and then the index, both big-endian: id 1 and index 2 give bytes 00 00 00 01
  // 00 00 00 02.
  auto blockKey = [](uint32_t id, uint32_t idx) {
    std::string k(8, '\0');
    y::PutBigEndian32(k.data(), id);
    y::PutBigEndian32(k.data() + 4, idx);
    return k;
  };
  std::unordered_set<uint64_t> seen;
  size_t keys = 0;
  for (uint32_t id : {0u, 1u, 2u, 255u, 256u, 65536u, 0x7fffffffu, 0xfffffffeu}) {
    for (uint32_t idx = 0; idx < 2048; ++idx) {
      const cache::KeyHash h = BlockCacheKeyHash(blockKey(id, idx));
      EXPECT_EQ(h.conflict, 0u);
      seen.insert(h.key);
      ++keys;
    }
  }
  // Eight ids times 2048 indexes make 16384 keys; a single shared hash would leave the set smaller
  // than the count.
  EXPECT_EQ(seen.size(), keys);
  // Other lengths keep the hash of bytes with its conflict check.
  const cache::KeyHash other = BlockCacheKeyHash("not eight bytes");
  EXPECT_EQ(other.key, cache::HashBytes("not eight bytes").key);
  EXPECT_NE(other.conflict, 0u);

  cache::Config<std::string, std::shared_ptr<Block>> bc;
  bc.NumCounters = 10000;
  bc.MaxCost = 64 << 20;
  bc.BufferItems = 64;
  // Must be set before New takes the config, or the lookups below would not go through the hash
  // under test.
  bc.KeyToHash = BlockCacheKeyHash;
  auto blocks = BlockCacheType::New(std::move(bc));
  ASSERT_TRUE(blocks.ok()) << blocks.status();
  BlockCacheAdapter adapter(blocks->get());
  struct Case {
    uint32_t id, idx;
  };
  // Holds pairs with swapped halves, such as 1/2 and 2/1. Each block's offset records its position
  // here, so a lookup that returns another key's block shows up as a wrong offset.
  const std::vector<Case> stored = {{1, 2}, {2, 1}, {1, 3}, {3, 1}, {7, 0}, {0, 7}};
  for (size_t i = 0; i < stored.size(); ++i) {
    auto b = std::make_shared<Block>();
    b->offset = static_cast<int64_t>(i);
    ASSERT_TRUE(adapter.Set(blockKey(stored[i].id, stored[i].idx), b, 100));
  }
  (*blocks)->Wait();
  for (size_t i = 0; i < stored.size(); ++i) {
    auto b = adapter.Get(blockKey(stored[i].id, stored[i].idx));
    ASSERT_TRUE(b) << stored[i].id << "/" << stored[i].idx;
    EXPECT_EQ(b->offset, static_cast<int64_t>(i));
  }
  // None of these was stored, though the first five combine ids and indexes that were stored in
  // other pairs. The last index is 1 with its bytes reversed.
  for (const Case& c : std::vector<Case>{{1, 1}, {2, 2}, {3, 3}, {7, 7}, {0, 0}, {1, 0x01000000}}) {
    EXPECT_FALSE(adapter.Get(blockKey(c.id, c.idx))) << c.id << "/" << c.idx;
  }
  // The deletion must show without a Wait(), and must leave the swapped key 2/1 in place.
  adapter.Del(blockKey(1, 2));
  EXPECT_FALSE(adapter.Get(blockKey(1, 2)));
  EXPECT_TRUE(adapter.Get(blockKey(2, 1)));
}

TEST(CacheAdapterConcurrentTest, ReadersThroughSmallEngineCaches) {
  // Small caches, so blocks and indexes are evicted while readers use them.
  cache::Config<std::string, std::shared_ptr<Block>> bc;
  bc.NumCounters = 1000;
  bc.MaxCost = 32 << 10;
  bc.BufferItems = 64;
  auto blocks = BlockCacheType::New(std::move(bc));
  ASSERT_TRUE(blocks.ok());
  cache::Config<uint64_t, std::shared_ptr<const std::string>> ic;
  ic.NumCounters = 100;
  ic.MaxCost = 4 << 10;
  ic.BufferItems = 64;
  auto indexes = IndexCacheType::New(std::move(ic));
  ASSERT_TRUE(indexes.ok());
  BlockCacheAdapter block_adapter(blocks->get());
  IndexCacheAdapter index_adapter(indexes->get());

  Options opts = testing::TestOptions();
  opts.BlockSize = 1024;
  opts.Compression = options::CompressionSnappy;
  opts.BlockCache = &block_adapter;
  opts.IndexCache = &index_adapter;
  auto key = std::make_shared<vallowpb4::DataKey>();
  key->set_key_id(9);
  key->set_data(std::string(32, 'q'));
  opts.DataKey = key;
  auto t = Table::OpenInMemory(testing::BuildImage(opts, 3000), 6, opts);
  ASSERT_TRUE(t.ok()) << t.status();
  // Workers only count mismatches; the main thread asserts on the total after joining them.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w) {
    // w is copied because the loop changes it while threads run; the rest can be captured by
    // reference since the threads are joined before those locals go away.
    threads.emplace_back([&, w] {
      for (int round = 0; round < 15; ++round) {
        auto it = (*t)->NewIterator({.reversed = w % 2 == 1});
        // Spreads the starting points: worker 1 in round 2 starts at 389 + 2026 = 2415 and, being
        // odd, walks down towards 2376. A walk that reaches either end of the table stops early
        // without counting as bad.
        int k = (w * 389 + round * 1013) % 3000;
        it->Seek(testing::Key(k));
        for (int step = 0; step < 40 && it->Valid(); ++step, it->Next()) {
          int want = w % 2 ? k - step : k + step;
          if (it->Key() != testing::Key(want) || it->Value().Value != testing::Val(want)) bad++;
        }
        if (!it->Close().ok()) bad++;
      }
    });
  }
  // Every worker has closed its iterators by the time it is joined, so the reference is dropped
  // with no reader left.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE((*t)->DecrRef().ok());
}

}  // namespace
}  // namespace vallow::table
