// Builder: writes one sorted table image from entries given in ascending
// internal-key order.
//
// Entries are packed into blocks with keys prefix-compressed against the
// block's first (base) key. A finished block gets its entry-offset array,
// entry count and a CRC-32C checksum trailer; when compression or
// encryption is on, worker threads compress and encrypt finished blocks
// while the caller keeps adding entries (or, with Options::BlockWorkers 0,
// the caller does as it finishes each block). Done() waits for the workers and
// builds the index; Finish() returns the file image as bytes and
// CreateTable() writes it into a new file.
//
// Block layout (before compression and encryption):
//   entries | entry offsets (4*E, little-endian) | E (4, big-endian) |
//   Checksum record (K) | K (4, big-endian)
// Entry: overlap (2, LE) | diff (2, LE) | diff key bytes | encoded value.
// File: blocks | index (I) | I (4, BE) | index Checksum (C) | C (4, BE).
//
// Thread safety: one thread drives a builder. The worker threads touch only
// the blocks handed to them, the atomic size counters and the first error
// (under err_mu_). Not copyable.
//
// Errors: a block that cannot be compressed or encrypted (a failing codec or
// cipher, no randomness for an IV) makes the build fail; the first such
// error is kept and returned by Done() / Finish(), and later blocks are not
// processed.
#ifndef VALLOW_TABLE_BUILDER_H_
#define VALLOW_TABLE_BUILDER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/result.h"
#include "table/options.h"
#include "y/value.h"
#include "z/closer.h"

namespace vallow::table {

class Table;

// A block under construction. After it is finished its `data` holds the
// stored form (compressed and encrypted when those are on).
struct BBlock {
  std::string data;
  std::string baseKey;
  std::vector<uint32_t> entryOffsets;
};

// The result of Done(): everything needed to lay out the file.
struct BuildData {
  std::vector<std::unique_ptr<BBlock>> blockList;
  std::string index;     // stored index bytes (encrypted when keyed)
  std::string checksum;  // serialized Checksum record of `index`
  int64_t Size = 0;      // total file size; 0 for a table with no entry

  // Writes the file image into dst (room for Size bytes); returns the bytes
  // written.
  size_t Copy(char* dst) const;
};

class Builder {
 public:
  // REQUIRES: opts.BlockSize > 0.
  explicit Builder(const Options& opts);
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  // Stops the workers if Done() was not called.
  ~Builder();

  // Adds one entry. `key` is an internal key; `value_len` is the length of
  // the value in the value log when `value` is a value pointer, else 0.
  // REQUIRES: keys arrive in ascending CompareKeys order; Done() not called.
  void Add(std::string_view key, const y::ValueStruct& value, uint32_t value_len);
  // The same for an entry that a later compaction will drop; counted in
  // the table's stale data size.
  void AddStaleKey(std::string_view key, const y::ValueStruct& value, uint32_t value_len);

  // Whether the table has reached its target size and should be closed.
  bool ReachedCapacity() const;
  // No entry was added.
  bool Empty() const { return key_hashes_.empty(); }

  // Finishes the build. With no entry, an empty BuildData (Size 0).
  // Errors: the first block or index that could not be compressed or
  // encrypted. REQUIRES: called once.
  Result<BuildData> Done();
  // Done(), then the whole file image as bytes (empty with no entry).
  Result<std::string> Finish();

  const Options& Opts() const { return opts_; }
  const std::shared_ptr<const vallowpb4::DataKey>& DataKey() const { return opts_.DataKey; }

 private:
  void AddInternal(std::string_view key, const y::ValueStruct& value, uint32_t value_len,
                   bool is_stale);
  bool ShouldFinishBlock(std::string_view key, const y::ValueStruct& value) const;
  void FinishBlock();
  void StartBlock();
  void HandleBlocks();
  // Turns `b`'s plain data into its stored form. `scratch`: the calling
  // thread's compression buffer; `recycle`, when not null, receives the
  // plain buffer for reuse.
  void HandleBlock(BBlock* b, std::string* scratch, std::string* recycle);
  void SendPending();
  // The compressed form of `data`: `data` itself without compression, else
  // a view into `*scratch`, valid until its next use.
  Result<std::string_view> Compress(std::string_view data, std::string* scratch) const;
  Result<std::string> Encrypt(std::string_view data) const;
  // Keeps `err` when it is the first error of the build.
  void SetError(const Status& err) EXCLUDES(err_mu_);
  Status FirstError() const EXCLUDES(err_mu_);
  std::string BuildIndex(const std::string& bloom, uint32_t* data_size);

  Options opts_;
  std::unique_ptr<BBlock> cur_block_;
  std::atomic<uint32_t> compressed_size_{0};
  std::atomic<uint32_t> uncompressed_size_{0};
  // Plain bytes of the blocks the workers have processed.
  std::atomic<uint32_t> processed_plain_size_{0};
  uint32_t len_offsets_ = 0;
  std::vector<uint32_t> key_hashes_;
  uint64_t max_version_ = 0;
  uint32_t on_disk_size_ = 0;
  int64_t stale_data_size_ = 0;
  std::vector<std::unique_ptr<BBlock>> block_list_;
  // Present only when compression or encryption is on. Finished blocks
  // wait in pending_ until a batch is worth a worker's wake-up.
  std::unique_ptr<Chan<std::vector<BBlock*>>> block_chan_;
  std::vector<BBlock*> pending_;
  size_t pending_bytes_ = 0;
  std::unique_ptr<z::Closer> workers_;  // the block workers, when block_chan_ is
  // Blocks are compressed or encrypted (by the workers, or inline without).
  bool transforms_ = false;
  // Buffers reused from block to block on the adding thread.
  std::string spare_data_;
  std::vector<uint32_t> spare_offsets_;
  std::string scratch_;
  bool done_ = false;
  mutable Mutex err_mu_;
  Status err_ GUARDED_BY(err_mu_);  // the first failure of a worker
};

inline std::unique_ptr<Builder> NewTableBuilder(const Options& opts) {
  return std::make_unique<Builder>(opts);
}

// Builds the table image of `builder` into a new file `fname` (which must
// not exist), syncs it and opens it with the builder's options.
Result<std::shared_ptr<Table>> CreateTable(const std::string& fname, Builder* builder);

}  // namespace vallow::table

#endif  // VALLOW_TABLE_BUILDER_H_
