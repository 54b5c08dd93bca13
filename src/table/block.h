// Block: one decoded data block of a table, shared by the iterators that
// read it and by the block cache.
//
// `data` holds the entries, the entry-offset array and the entry count (the
// stored block without its checksum trailer). It either aliases the
// table's mapping (blocks stored plain), or lives in `decoded`
// (decompressed blocks) or `storage` (decrypted, uncompressed blocks). A block made by DecodeBlock
// has been checked structurally: every entry offset lies inside the entries region and offsets
// increase, so readers never index outside `data`.
//
// Lifetime: shared through std::shared_ptr; a block that aliases a mapping
// must not outlive the table (holders keep a table reference).
// Thread safety: immutable after decoding; safe to read from any thread.
#ifndef VALLOW_TABLE_BLOCK_H_
#define VALLOW_TABLE_BLOCK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "y/coding.h"
#include "z/engine_heap.h"

namespace vallow::table {

// Live decoded blocks in the process.
extern std::atomic<int64_t> NumBlocks;

class Block {
 public:
  Block();
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  int64_t offset = 0;
  std::string_view data;
  std::string_view checksum;  // serialized Checksum record
  uint32_t entriesIndexStart = 0;
  uint32_t numEntries = 0;
  std::string storage;  // owns `data` when it is decrypted and not compressed
  // Owns `data` when it is decompressed: left uninitialised before the
  // decoder writes it, unlike a string's bytes. From the engine heap: the
  // block cache turns these over constantly, and their freed pages must not
  // linger in the readers' arenas.
  z::EngineHeapBuffer decoded;

  // REQUIRES: i < numEntries.
  uint32_t EntryOffset(uint32_t i) const {
    return y::GetLittleEndian32(data.data() + entriesIndexStart + 4 * i);
  }
  // The cache cost of the block: the bytes it keeps allocated, in the
  // allocator's size classes (the cache adds its own bookkeeping).
  int64_t size() const;
  // Checks `data` against the stored checksum record.
  Status verifyCheckSum() const;
};

// Parses the trailer of a plain (decompressed, decrypted) block held in
// `b->storage` or aliased by `buf`, and fills `b`'s views. A trailer or an
// offset array that points outside the block is an error.
Status ParseBlock(std::string_view buf, Block* b);

}  // namespace vallow::table

#endif  // VALLOW_TABLE_BLOCK_H_
