#include "table/block.h"

#include <bit>

#include "pb/vallowpb4.pb.h"
#include "y/checksum_verify.h"
#include "y/error.h"

namespace vallow::table {

std::atomic<int64_t> NumBlocks{0};

Block::Block() { NumBlocks.fetch_add(1, std::memory_order_relaxed); }
Block::~Block() { NumBlocks.fetch_sub(1, std::memory_order_relaxed); }

namespace {

// Bytes the allocator hands out for a request of n: its size classes are
// four per doubling above 64 bytes (jemalloc's; glibc's malloc adds about
// as much in chunk headers and rounding), so a decoded block of a little
// over 4 KiB takes 5 KiB.
uint64_t AllocatedSize(uint64_t n) {
  if (n <= 64) return (n + 15) / 16 * 16;
  const uint64_t step = uint64_t{1} << (std::bit_width(n - 1) - 3);
  return (n + step - 1) / step * step;
}

// Memory of a cached block beside its bytes: the Block with its shared_ptr
// control block, and the cache's entry for it (key, map node, policy and
// store bookkeeping).
constexpr uint64_t kBlockOverhead = sizeof(Block) + 16 + 160;

}  // namespace

int64_t Block::size() const {
  // The cost is what the block keeps in memory, so that the block cache's
  // limit bounds the memory it holds: the buffer it owns as allocated, or
  // the bytes of the mapping it uses in place.
  const uint64_t bytes = storage.empty() ? data.size() : AllocatedSize(storage.capacity() + 1);
  return static_cast<int64_t>(bytes + kBlockOverhead);
}

Status Block::verifyCheckSum() const {
  vallowpb4::Checksum c;
  if (!c.ParseFromArray(checksum.data(), static_cast<int>(checksum.size()))) {
    return y::Wrap(Status::Corruption("cannot parse Checksum record"),
                   "unable to unmarshal checksum for block");
  }
  return y::VerifyChecksum(data, c.algo(), c.sum());
}

Status ParseBlock(std::string_view buf, Block* b) {
  static const Status kCorrupt =
      Status::Corruption("corrupt block: trailer points outside the block");
  if (buf.size() < 4) return kCorrupt;
  uint64_t read_pos = buf.size() - 4;
  uint32_t chk_len = y::GetBigEndian32(buf.data() + read_pos);
  if (chk_len > read_pos) {
    return Status::Corruption(
        "invalid checksum length. Either the data is corrupted or the table options are "
        "incorrectly set");
  }
  read_pos -= chk_len;
  b->checksum = buf.substr(read_pos, chk_len);
  if (read_pos < 4) return kCorrupt;
  read_pos -= 4;
  uint32_t num = y::GetBigEndian32(buf.data() + read_pos);
  if (num == 0 || 4 * static_cast<uint64_t>(num) > read_pos) return kCorrupt;
  uint64_t entries_end = read_pos - 4 * static_cast<uint64_t>(num);
  b->data = buf.substr(0, read_pos + 4);
  b->entriesIndexStart = static_cast<uint32_t>(entries_end);
  b->numEntries = num;
  // Every entry needs its 4-byte header inside the entries region, and
  // entries follow each other in order starting at 0.
  uint64_t prev = 0;
  for (uint32_t i = 0; i < num; ++i) {
    uint64_t off = b->EntryOffset(i);
    if ((i == 0 && off != 0) || (i > 0 && off < prev + 4) || off + 4 > entries_end) {
      return kCorrupt;
    }
    prev = off;
  }
  return Status();
}

}  // namespace vallow::table
