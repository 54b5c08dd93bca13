#include "table/block.h"

#include "pb/vallowpb4.pb.h"
#include "y/checksum_verify.h"
#include "y/error.h"
#include "z/calloc.h"

namespace vallow::table {

std::atomic<int64_t> NumBlocks{0};

Block::Block() { NumBlocks.fetch_add(1, std::memory_order_relaxed); }
Block::~Block() { NumBlocks.fetch_sub(1, std::memory_order_relaxed); }

namespace {

// The control block that std::make_shared puts before the Block.
constexpr size_t kSharedControl = 16;

}  // namespace

int64_t Block::size() const {
  // What the block keeps allocated while cached, as the allocator rounds
  // it: decompressed bytes in `decoded` (the engine heap's size class),
  // decrypted ones in `storage` (with the string's terminator) and the
  // object itself; the cache charges its own tables itself. A block that
  // aliases the mapping keeps its stored bytes resident instead.
  size_t bytes;
  if (decoded != nullptr) {
    const size_t n = decoded.get_deleter().size();
    bytes = decoded.get_deleter().engine() ? z::EngineHeapAllocationSize(n) : z::AllocationSize(n);
  } else if (!storage.empty()) {
    bytes = z::AllocationSize(storage.capacity() + 1);
  } else {
    bytes = data.size() + checksum.size();
  }
  bytes += z::AllocationSize(sizeof(Block) + kSharedControl);
  return static_cast<int64_t>(bytes);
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
