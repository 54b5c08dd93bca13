// What the table reader needs of the block and index caches: look up by
// key, insert with a cost (no time-to-live), and delete. The database
// adapts its cache to these; tests may pass simple maps or nothing.
//
// Values are shared pointers, so a block or index found in a cache stays
// alive for its user even when the cache drops it at the same moment.
//
// Thread safety: implementations must be safe for concurrent use from any
// thread; the reader calls them without holding locks.
#ifndef VALLOW_TABLE_TABLE_CACHE_H_
#define VALLOW_TABLE_TABLE_CACHE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vallow::table {

class Block;

class BlockCacheInterface {
 public:
  virtual ~BlockCacheInterface() = default;
  // The block under `key`, or null.
  virtual std::shared_ptr<Block> Get(std::string_view key) = 0;
  // Offers `block` at `cost`; returns whether the cache admitted it.
  virtual bool Set(std::string_view key, std::shared_ptr<Block> block, int64_t cost) = 0;
  virtual void Del(std::string_view key) = 0;
};

class IndexCacheInterface {
 public:
  virtual ~IndexCacheInterface() = default;
  // The decrypted index of table `id`, or null.
  virtual std::shared_ptr<const std::string> Get(uint64_t id) = 0;
  virtual bool Set(uint64_t id, std::shared_ptr<const std::string> index, int64_t cost) = 0;
  virtual void Del(uint64_t id) = 0;
};

}  // namespace vallow::table

#endif  // VALLOW_TABLE_TABLE_CACHE_H_
