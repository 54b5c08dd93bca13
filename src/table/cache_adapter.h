// Adapters that let the engine's cache serve as a table's block cache and
// index cache.
//
// Ownership: an adapter refers to a cache it does not own; the cache must
// outlive the adapter and every table that uses it.
// Thread safety: as the cache: every method is safe from any thread.
#ifndef VALLOW_TABLE_CACHE_ADAPTER_H_
#define VALLOW_TABLE_CACHE_ADAPTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "table/block.h"
#include "table/table_cache.h"

namespace vallow::table {

using BlockCacheType = cache::Cache<std::string, std::shared_ptr<Block>>;
using IndexCacheType = cache::Cache<uint64_t, std::shared_ptr<const std::string>>;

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
