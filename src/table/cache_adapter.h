// Adapters that let the engine's cache serve as a table's block cache and
// index cache.
//
// Ownership: an adapter refers to a cache it does not own; the cache must
// outlive the adapter and every table that uses it.
// Thread safety: as the cache: every method is safe from any thread.
#ifndef VALLOW_TABLE_CACHE_ADAPTER_H_
#define VALLOW_TABLE_CACHE_ADAPTER_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "table/block.h"
#include "table/table_cache.h"

namespace vallow::table {

using BlockCacheType = cache::Cache<std::string, std::shared_ptr<Block>>;
using IndexCacheType = cache::Cache<uint64_t, std::shared_ptr<const std::string>>;

// The block cache's key hashing. A table's block keys are 8 bytes (table
// id and block index, Table::blockCacheKey): a bijective mix of those 64
// bits gives every key its own hash, so no conflict hash is needed (0: the
// store skips the check) and a lookup computes one cheap mix instead of the
// two hashes of bytes. Keys of any other length take cache::HashBytes.
inline cache::KeyHash BlockCacheKeyHash(const std::string& key) {
  if (key.size() != 8) return cache::HashBytes(key);
  uint64_t x;
  std::memcpy(&x, key.data(), 8);
  // splitmix64's finalizer: invertible, and every input bit moves the
  // high bits that pick the slot and the low bits that pick the shard.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return {x ^ (x >> 31), 0};
}

class BlockCacheAdapter : public BlockCacheInterface {
 public:
  explicit BlockCacheAdapter(BlockCacheType* c) : c_(c) {}
  std::shared_ptr<Block> Get(std::string_view key) override {
    auto v = c_->Get(std::string(key));
    return v ? std::move(*v) : nullptr;
  }
  bool Set(std::string_view key, std::shared_ptr<Block> block, int64_t cost) override {
    return c_->Set(std::string(key), std::move(block), cost);
  }
  void Del(std::string_view key) override { c_->Del(std::string(key)); }

 private:
  BlockCacheType* c_;
};

class IndexCacheAdapter : public IndexCacheInterface {
 public:
  explicit IndexCacheAdapter(IndexCacheType* c) : c_(c) {}
  std::shared_ptr<const std::string> Get(uint64_t id) override {
    auto v = c_->Get(id);
    return v ? std::move(*v) : nullptr;
  }
  bool Set(uint64_t id, std::shared_ptr<const std::string> index, int64_t cost) override {
    return c_->Set(id, std::move(index), cost);
  }
  void Del(uint64_t id) override { c_->Del(id); }

 private:
  IndexCacheType* c_;
};

}  // namespace vallow::table

#endif  // VALLOW_TABLE_CACHE_ADAPTER_H_
