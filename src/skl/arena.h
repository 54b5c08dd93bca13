// Arena: the single fixed-size block of memory that holds every node, key
// and value of one skiplist.
//
// The arena is allocated once, at the size its skiplist is made with, and is
// never grown; everything in it is freed at once when the arena is dropped.
// Records refer to each other by 32-bit offsets into the arena, never by
// pointers. Offset 0 is never handed out, so that 0 can mean "no node".
//
// Layout of a node (at an offset that is a multiple of 8; only the first
// `height` tower links are allocated, so a node takes 16 + 4 * height bytes):
//
//   offset  width       field
//   0       8           value       atomic; low 32 bits: offset of the encoded
//                                   value, high 32 bits: its length
//   8       4           key_offset  offset of the key bytes
//   12      2           key_size    key length in bytes
//   14      2           height      number of tower links, 1..kMaxHeight
//   16      4 * height  tower       atomic offsets of the next node on each
//                                   level, 0 for none
//
// Keys (raw bytes) and values (the encoded ValueStruct form) live apart from
// their node, unaligned, at the offset where they were allocated.
//
// Thread safety: allocation (PutNode, PutKey, PutVal) is one atomic add on
// the used-bytes counter, so any number of threads may allocate at once; each
// gets a region no one else is given. The bytes of a region are written only
// by the thread that allocated it, before it publishes the region's offset
// (the skiplist publishes through a release store of a tower link or value
// word). Readers (GetNode, GetKey, GetVal) take offsets obtained through an
// acquire load and need no lock.
//
// Running out of space is a broken invariant, not an error: the owner sizes
// the arena and checks Size() before writing (see Skiplist::MaxArenaUse), so
// an allocation past the end ends the process.
#ifndef VALLOW_SKL_ARENA_H_
#define VALLOW_SKL_ARENA_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "y/value.h"

namespace vallow::skl {

// Most levels of a node's tower and of the list.
inline constexpr int kMaxHeight = 20;
// Bytes of one tower link.
inline constexpr uint32_t kOffsetSize = 4;
// Nodes start at offsets that are multiples of kNodeAlign + 1.
inline constexpr uint32_t kNodeAlign = 7;
// Size of a node with a full tower: 16 + kMaxHeight * kOffsetSize.
inline constexpr uint32_t kMaxNodeSize = 96;

// The fixed 16-byte part of a node; its tower follows it in the arena. A Node
// is only ever reached through Arena::GetNode and never copied or built on
// the stack, since most nodes own fewer than kMaxHeight tower links.
struct Node {
  // Encoded value location; see EncodeValue. Replaced atomically on an
  // overwrite of the same internal key.
  std::atomic<uint64_t> value;
  // Immutable once the node is published.
  uint32_t key_offset;
  uint16_t key_size;
  uint16_t height;

  // Link to the next node on `level`. REQUIRES: 0 <= level < height.
  std::atomic<uint32_t>& Tower(int level) {
    return reinterpret_cast<std::atomic<uint32_t>*>(reinterpret_cast<char*>(this) +
                                                    sizeof(Node))[level];
  }

  // The value word: the high 32 bits hold the length, the low 32 the offset.
  static uint64_t EncodeValue(uint32_t offset, uint32_t size) {
    return static_cast<uint64_t>(size) << 32 | offset;
  }
  static void DecodeValue(uint64_t word, uint32_t* offset, uint32_t* size) {
    *offset = static_cast<uint32_t>(word);
    *size = static_cast<uint32_t>(word >> 32);
  }
};
static_assert(sizeof(Node) == 16, "node header layout");
static_assert(sizeof(std::atomic<uint32_t>) == kOffsetSize, "tower link layout");
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "nodes are shared lock-free between threads");
static_assert(sizeof(Node) + kMaxHeight * kOffsetSize == kMaxNodeSize, "node size");

class Arena {
 public:
  // Allocates `size` bytes (contents unspecified; nothing is read before it
  // is written; large arenas are mapped with huge pages where available)
  // and counts one byte as used so that offset 0 is never handed out.
  // REQUIRES: size <= UINT32_MAX (offsets are 32 bits).
  explicit Arena(uint64_t size);
  ~Arena();

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Bytes handed out so far, plus one. Only an estimate while other threads
  // allocate.
  uint64_t Size() const {
    // Relaxed: this only counts; no bytes are read on the strength of it.
    return n_.load(std::memory_order_relaxed);
  }
  // The fixed capacity given to the constructor.
  uint64_t Capacity() const { return cap_; }

  // Allocates a node with `height` tower links (16 + 4 * height bytes plus
  // alignment slack) and initialises it: height set, links, value word and
  // key location 0. Returns its offset, a multiple of 8.
  // REQUIRES: 1 <= height <= kMaxHeight.
  uint32_t PutNode(int height);
  // Copies `key` into the arena and returns its offset.
  uint32_t PutKey(std::string_view key);
  // Encodes `v` (without its Version) into the arena and returns its offset;
  // the size is v.EncodedSize().
  uint32_t PutVal(const y::ValueStruct& v);

  // The node at `offset`, or nullptr for 0.
  Node* GetNode(uint32_t offset) const {
    return offset == 0 ? nullptr : reinterpret_cast<Node*>(buf_ + offset);
  }
  // The offset of `node`, or 0 for nullptr.
  uint32_t GetNodeOffset(const Node* node) const {
    return node == nullptr ? 0 : static_cast<uint32_t>(reinterpret_cast<const char*>(node) - buf_);
  }
  // A view of the key bytes, valid as long as the arena.
  std::string_view GetKey(uint32_t offset, uint16_t size) const {
    return std::string_view(buf_ + offset, size);
  }
  // The decoded value; its Value aliases the arena. Version is 0.
  y::ValueStruct GetVal(uint32_t offset, uint32_t size) const;

 private:
  // Reserves `size` bytes and returns the new total (the end of the region).
  // Ends the process when the arena cannot hold them.
  uint64_t Allocate(uint32_t size);

  // Bytes handed out plus one. 64 bits wide although offsets are 32, so that
  // a burst of allocations past the end cannot wrap around and pass the
  // capacity check.
  std::atomic<uint64_t> n_;
  const uint64_t cap_;
  char* const buf_;
};

}  // namespace vallow::skl

#endif  // VALLOW_SKL_ARENA_H_
