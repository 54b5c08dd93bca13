// The table layer's own record of settings: how tables are built (block
// size, compression, bloom filter, encryption) and how they are read
// (checksum verification, caches). The database fills one per table from
// its options; compaction overrides TableSize per level.
//
// Thread safety: a plain value; copied into every builder and table.
#ifndef VALLOW_TABLE_OPTIONS_H_
#define VALLOW_TABLE_OPTIONS_H_

#include <cstdint>
#include <memory>

#include "options/options.h"
#include "pb/vallowpb4.pb.h"
#include "z/file_system.h"

namespace vallow::table {

class BlockCacheInterface;
class BlockPool;
class IndexCacheInterface;

struct Options {
  bool ReadOnly = false;
  bool MetricsEnabled = false;
  // Target table size in bytes.
  uint64_t TableSize = 0;
  // Set by the builder to floor(0.95 * TableSize).
  uint64_t tableCapacity = 0;
  options::ChecksumVerificationMode ChkMode = options::VerifyNone;
  // Target false-positive rate of the bloom filter; <= 0: no filter.
  double BloomFalsePositive = 0;
  // Target size of a block in bytes.
  int BlockSize = 0;
  // When set, blocks and index are encrypted with this key (16, 24 or 32
  // bytes of data for AES-128/192/256).
  std::shared_ptr<const vallowpb4::DataKey> DataKey;
  // Not recorded in the file: reader and writer must be given the same one.
  options::CompressionType Compression = options::CompressionNone;
  // Both caches may be absent. Not owned: they must outlive every table
  // opened with these options.
  BlockCacheInterface* BlockCache = nullptr;
  IndexCacheInterface* IndexCache = nullptr;
  int ZSTDCompressionLevel = 1;
  // Table files are created, mapped and synced through it; null is the
  // process's POSIX file system. Not owned.
  z::FileSystem* FS = nullptr;
  // Threads that compress and encrypt finished blocks while the caller adds
  // entries: below 0, one per core (2 to 8); 0, none: the adding thread
  // does it as each block is finished. Not recorded in the file. Without a
  // Pool each builder starts this many threads of its own.
  int BlockWorkers = -1;
  // The workers shared by every builder of a database; when set (and
  // BlockWorkers is not 0) builders hand their blocks to it instead of
  // starting threads. Not owned: it must outlive every builder given it.
  BlockPool* Pool = nullptr;
};

}  // namespace vallow::table

#endif  // VALLOW_TABLE_OPTIONS_H_
