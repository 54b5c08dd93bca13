// Table: an opened sorted table file, shared by levels, iterators and
// compactions through a reference count.
//
// Opening reads the tail (index length, index checksum, index), checks the
// index checksum and structure, and reads the smallest and biggest keys.
// Blocks are decoded on demand (decryption, decompression, trailer checks,
// optional checksum check) and may be shared through the block cache. An
// encrypted table's index is decrypted on demand and kept only in the index
// cache. An unencrypted table does not keep its stored index after opening:
// it keeps what reads need, in compact arrays (see "Routing" below), and the
// few callers that need the whole index (KeySplits, fetchIndex) read and
// parse it from the file again when called.
//
// Routing (unencrypted tables). A lookup finds its block by binary search
// over the blocks' base keys (each block's first internal key). Only enough
// of each base key is kept to place a lookup key against it. For block i
// with base user key u[i], let
//   L[i] = max(8, lcp(u[i-1], u[i]) + 1, lcp(u[i], u[i+1]) + 1)
// (a missing neighbour adds no term). When L[i] >= |u[i]| (short keys, a
// key that is a prefix of its neighbour, the same user key in two blocks),
// the whole base key, version included, is kept and every comparison with
// it is exact. Otherwise the first L[i] bytes of u[i] are kept: the first 8
// as the block's fence value, bytes 8..L[i] in a shared arena (none for
// random keys, whose neighbours share far fewer than 7 bytes). A lookup key
// whose user key differs from them within those bytes, or ends within
// them, is placed exactly. One that agrees with all L[i] bytes and is
// longer cannot be placed by them alone, but it lies strictly between the
// base keys of blocks i-1 and i+1: both differ from u[i] within its first
// L[i] bytes, hence from the lookup key too, in the same direction. So at
// most one block is undecided per lookup, the answer is that block or the
// next, and its base key decides: it is read from the decoded block, which
// the lookup needs in most such cases anyway (for random keys: a lookup of a
// block's first key). The stored index is never read on that path, nor any
// mapped page beyond the block's own.
//
// Ownership: the Table owns its bytes (a mapping or an in-memory image).
// Object lifetime is a std::shared_ptr; the reference count (IncrRef /
// DecrRef, 1 after opening) tracks holders of the table's data: when it
// drops to 0 the table's cache entries are dropped and its file is deleted,
// unless some holder released its reference through Close (the database
// is closing), in which case the file is unmapped and kept.
//
// Thread safety: every method is safe from any thread; a table is
// immutable after opening apart from its reference count.
#ifndef VALLOW_TABLE_TABLE_H_
#define VALLOW_TABLE_TABLE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "table/block.h"
#include "table/options.h"
#include "table/table_cache.h"
#include "z/mmap_file.h"

namespace vallow::fb {
struct TableIndex;
}

namespace vallow::table {

class Iterator;

// Iterator option bits, combined by OR.
// How a table (or concatenation) iterator walks:
// NewIterator({.reversed = true}).
struct IterOptions {
  bool reversed = false;  // from the biggest key down
  bool no_cache = false;  // blocks read are not put into the block cache
};

// "%06d.sst" of id.
std::string IDToFilename(uint64_t id);
// dir + "/" + IDToFilename(id).
std::string NewFilename(uint64_t id, const std::string& dir);
// The id of a table file name ("000042.sst" -> 42); nullopt for any other.
std::optional<uint64_t> ParseFileID(std::string_view name);

// The parsed index with whatever keeps its bytes alive.
struct IndexRef {
  std::shared_ptr<const std::string> owner;  // the index bytes
  const fb::TableIndex* index = nullptr;
};

// Summary numbers copied from the index at open.
struct CheapIndex {
  uint64_t MaxVersion = 0;
  uint32_t KeyCount = 0;
  uint32_t UncompressedSize = 0;
  uint32_t OnDiskSize = 0;
  int BloomFilterLength = 0;
  int OffsetsLength = 0;
};

class Table : public std::enable_shared_from_this<Table> {
 public:
  // Opens the table over an already mapped file, which it takes over (its
  // name must parse with ParseFileID). On error the mapping is closed.
  static Result<std::shared_ptr<Table>> Open(z::MmapFile mf, const Options& opts);
  // Maps the table file `fname` (read-only when opts.ReadOnly) and opens it.
  static Result<std::shared_ptr<Table>> Open(const std::string& fname, const Options& opts);
  // Wraps a file image from Builder::Finish. Never verifies checksums at
  // open; has no file.
  static Result<std::shared_ptr<Table>> OpenInMemory(std::string data, uint64_t id,
                                                     const Options& opts);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // A lock for the table's users (compaction marks tables with it); the
  // reader itself never takes it.
  void Lock() ACQUIRE(mu_) { mu_.lock(); }
  bool TryLock() TRY_ACQUIRE(true, mu_) { return mu_.try_lock(); }
  void Unlock() RELEASE(mu_) { mu_.unlock(); }

  // Adding a holder needs no ordering: the caller already holds one.
  void IncrRef() { ref_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one drops the table's cache entries and
  // deletes its file, returning that error.
  Status DecrRef();
  // Releases the caller's reference like DecrRef, but the table's file
  // stays on disk: the last release, this one or a later one, drops the
  // cache entries and unmaps the file without removing it.
  Status Close();

  // A table iterator holding one reference (released by its Close).
  std::unique_ptr<Iterator> NewIterator(IterOptions opt);

  // Whether the bloom filter rules out user-key hash `hash` (y::Hash).
  // False for a table without a filter.
  bool DoesNotHave(uint32_t hash);

  // A point lookup of internal key `key`: the first entry at or after it
  // (the newest version of key's user key at or below key's version), if it
  // has key's user key. When it has, returns true with *version set and
  // *encoded holding a copy of the entry's encoded value (y::ValueStruct
  // encoding); otherwise false, leaving both alone. Unlike an iterator it
  // takes no table reference and allocates nothing beyond the copy.
  // Errors: a block cannot be read or is damaged, or an encrypted table's
  // index cannot be read again.
  // REQUIRES: the caller holds a reference, or the level holding one
  // cannot drop it meanwhile.
  Result<bool> Get(std::string_view key, uint64_t* version, std::string* encoded);

  uint64_t MaxVersion() const { return cheap_.MaxVersion; }
  uint32_t KeyCount() const { return cheap_.KeyCount; }
  uint32_t UncompressedSize() const { return cheap_.UncompressedSize; }
  uint32_t OnDiskSize() const { return cheap_.OnDiskSize; }
  int BloomFilterSize() const { return cheap_.BloomFilterLength; }
  // Errors: the index of an encrypted table, read again after the index
  // cache dropped it, fails its checks (damage or a wrong key).
  Result<uint32_t> StaleDataSize();
  // Heap bytes this table holds for its index in memory (routing keys,
  // fence, spans, bloom filter); 0 for an encrypted table, whose index
  // lives in the index cache.
  size_t HeldIndexBytes() const;
  const std::string& Smallest() const { return smallest_; }
  const std::string& Biggest() const { return biggest_; }
  uint64_t ID() const { return id_; }
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }
  int64_t IndexSize() const { return index_len_; }
  const std::string& Filename() const { return fname_; }
  options::CompressionType CompressionType() const { return opt_.Compression; }
  uint64_t KeyID() const { return opt_.DataKey ? opt_.DataKey->key_id() : 0; }
  bool IsInmemory() const { return fname_.empty(); }
  std::chrono::system_clock::time_point CreatedAt() const { return created_at_; }
  const Options& Opts() const { return opt_; }
  int NumBlocks() const { return cheap_.OffsetsLength; }

  // Base keys of blocks 0, s, 2s, ... (s = max(1, blocks / n)) that start
  // with `prefix`. Reads and parses the stored index of an unencrypted
  // table (for compaction splits, not for reads). Errors: as fetchIndex.
  Result<std::vector<std::string>> KeySplits(int n, std::string_view prefix);

  // Checks the checksum of every block.
  Status VerifyChecksum();

  // Block `idx`, decoded (through the block cache when `use_cache`).
  // REQUIRES: idx >= 0.
  Result<std::shared_ptr<Block>> block(int idx, bool use_cache);
  // The parsed index: an encrypted table's from the index cache (read
  // again from the file when the cache dropped it), an unencrypted table's
  // read and parsed from the file at every call, which no read or seek
  // does. Errors: the read fails, or the index read again fails its checks.
  Result<IndexRef> fetchIndex();
  // The base key of block i, its offset and stored length.
  struct BlockOffsetView {
    std::string_view key;
    uint32_t offset = 0;
    uint32_t len = 0;
  };
  static BlockOffsetView offsets(const IndexRef& ix, int i);
  // The first block whose base key is after internal key `key` (NumBlocks()
  // when none is): the block holding the first entry at or after `key` is
  // the one before it, or that block itself when all of the one before are
  // smaller. `ix` is this table's index.
  int firstBlockAfter(const IndexRef& ix, std::string_view key) const;

  // A block a lookup has read already, handed on so that it is not looked
  // up again.
  struct HeldBlock {
    int idx = -1;  // -1: none
    std::shared_ptr<Block> block;
  };
  // firstBlockAfter(key) for any table, the one a read or seek calls. An
  // encrypted table searches `*ix`, its index (REQUIRES: set); an
  // unencrypted one its routing keys, reading (through the block cache when
  // `use_cache`) the one block that decides when they do not; that block
  // is left in *held. Errors: that block cannot be read or is damaged.
  Result<int> locate(std::string_view key, const IndexRef* ix, bool use_cache, HeldBlock* held);

  // What the routing keys tell of block i's base key against a lookup key.
  enum class Placement { kAfter, kNotAfter, kUndecided };
  // Where the routing keys place block i's base key against internal key
  // `key` (user key `user`, fence value `prefix`). Unencrypted tables only.
  Placement place(int i, std::string_view key, std::string_view user, uint64_t prefix) const;
  // The routing keys' answer to firstBlockAfter(key): exact unless
  // `undecided`, in which case it is `after` or `after + 1` as block
  // `after`'s base key is after `key` or not. Unencrypted tables only.
  struct Route {
    int after = 0;
    bool undecided = false;
  };
  Route route(std::string_view key) const;
  // The first 8 bytes of each block's base user key, big-endian, padded
  // with zeros (KeyPrefix): one array that a seek's binary search reads
  // before it follows the index to a key. Empty for an encrypted table.
  const std::vector<uint64_t>& fence() const { return fence_; }
  // The fence value of internal key `key` (its user key's first 8 bytes).
  static uint64_t KeyPrefix(std::string_view key);

  // The 8-byte block cache key: table id and block index, big-endian.
  std::string blockCacheKey(int idx) const;

 private:
  Table(std::string fname, uint64_t id, const Options& opts);
  // Deletes every block of the table and its index from the caches.
  void dropCacheEntries();
  Status initBiggestAndSmallest();
  Status initIndex();
  // Builds fence_, spans_ and the routing keys from the parsed index.
  Status initRouting(const IndexRef& ix);
  // False when block i's base key surely lacks `key`'s user key; true when
  // it may have it. Unencrypted tables only.
  bool mayHaveUserKey(int i, std::string_view key) const;
  // Block `at`'s kept routing bytes: bytes 8.. of its base user key, or the
  // whole base key when route_off_[at] has kWholeKey.
  std::string_view routeBytes(size_t at) const;
  // Reads the stored index (readBytes) and parses it (parseTableIndex).
  Result<IndexRef> readTableIndex();
  // Decrypts (with a data key) and checks the stored index bytes.
  Result<IndexRef> parseTableIndex(std::string stored);
  // The n bytes at `offset` of the table: pread from the file, or a copy
  // of the in-memory image. REQUIRES: they lie inside the table.
  Result<std::string> readBytes(int64_t offset, int64_t n) const;
  // Decodes `in` into `b`; `cached` puts the decoded bytes in the engine
  // heap (the block cache will hold them), else in the general heap.
  Status decompress(Block* b, std::string_view in, bool cached) const;

  Mutex mu_;  // guards nothing of the reader's; see Lock()
  std::string fname_;
  uint64_t id_ = 0;
  Options opt_;
  std::chrono::system_clock::time_point created_at_;

  // The file bytes: the mapping or `mem_`.
  std::string mem_;
  z::MmapFile mf_;
  std::string_view data_;

  std::atomic<int32_t> ref_{1};
  // Set by Close; read by the last DecrRef, which the acq_rel decrement of
  // ref_ orders after every earlier holder's store.
  std::atomic<bool> keep_file_{false};
  std::string smallest_;
  std::string biggest_;
  int64_t index_start_ = 0;
  int64_t index_len_ = 0;
  bool has_bloom_filter_ = false;
  uint32_t stale_data_size_ = 0;  // unencrypted tables only
  std::string bloom_;             // a copy of the filter, unencrypted tables only
  std::vector<uint64_t> fence_;   // one per block, unencrypted tables only
  // The routing keys (see the top of this file), unencrypted tables only:
  // block i's bytes are route_[start(i), start(i + 1)), where start(i) is
  // route_off_[i] without kWholeKey; that bit set means they are the whole
  // base key, else bytes 8..L[i] of its user key. NumBlocks() + 1 entries.
  static constexpr uint32_t kWholeKey = 1u << 31;
  std::string route_;
  std::vector<uint32_t> route_off_;
  // Each block's offset (high 32 bits) and stored length (low 32 bits), as
  // in the index, unencrypted tables only: a block read on a cache miss
  // takes them from one array slot instead of following the index's
  // vector, table and vtable (three dependent loads, usually cache misses
  // under random reads). 8 bytes per block.
  std::vector<uint64_t> spans_;
  CheapIndex cheap_;
};

// REQUIRES for every Table method: the table is alive (a reference held).

// Opens a table over a mapped file; see Table::Open.
inline Result<std::shared_ptr<Table>> OpenTable(z::MmapFile mf, const Options& opts) {
  return Table::Open(std::move(mf), opts);
}
// Wraps a file image from Builder::Finish; see Table::OpenInMemory.
inline Result<std::shared_ptr<Table>> OpenInMemoryTable(std::string data, uint64_t id,
                                                        const Options& opts) {
  return Table::OpenInMemory(std::move(data), id, opts);
}

}  // namespace vallow::table

#endif  // VALLOW_TABLE_TABLE_H_
