// Builder: writes one sorted table image from entries given in ascending
// internal-key order.
//
// Entries are packed into blocks with keys prefix-compressed against the
// block's first (base) key. A finished block gets its entry-offset array,
// entry count and a CRC-32C checksum trailer; when compression or
// encryption is on, worker threads compress and encrypt finished blocks
// while the caller keeps adding entries (or, with Options::BlockWorkers 0,
// the caller does as it finishes each block). The workers are those of
// Options::Pool, shared with the database's other builds, or else a pool
// the builder owns; when the pool's queue is full the adding thread
// processes the batch itself. Done() waits for the blocks handed out and
// builds the index; Finish() returns the file image as bytes and
// CreateTable() writes it into a new file.
//
// A builder given a file name instead writes the table as it goes: finished
// blocks leave memory in file order as soon as they are in their stored
// form, so a build holds a few blocks (and the blocks queued for the
// workers) rather than the whole table. The file is created (exclusively)
// when the first bytes go out, and Done() appends the index and tail and
// syncs it; the bytes are those CreateTable() writes for an in-memory build.
// Until Done() succeeds the file is a partial table that nothing names: a
// failed or abandoned build removes it, and after a crash the database's
// open removes it as a table its manifest does not name.
//
// Block layout (before compression and encryption):
//   entries | entry offsets (4*E, little-endian) | E (4, big-endian) |
//   Checksum record (K) | K (4, big-endian)
// Entry: overlap (2, LE) | diff (2, LE) | diff key bytes | encoded value.
// File: blocks | index (I) | I (4, BE) | index Checksum (C) | C (4, BE).
//
// Thread safety: one thread drives a builder. The worker threads touch only
// the blocks handed to them, the atomic size counters, the first error
// (under err_mu_) and the count of batches out (under batches_mu_). Not
// copyable.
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "table/block_pool.h"
#include "table/options.h"
#include "y/value.h"
#include "z/closer.h"
#include "z/file_system.h"

namespace vallow::table {

class Table;

// A block under construction. After it is finished its `data` holds the
// stored form (compressed and encrypted when those are on).
struct BBlock {
  std::string data;
  std::string baseKey;
  std::vector<uint32_t> entryOffsets;
  // Set (release) once `data` is in its stored form; read (acquire) by the
  // adding thread before it writes the block out.
  std::atomic<bool> ready{false};
  // The stored length, kept when `data` has gone to the file.
  uint32_t storedLen = 0;
  // Laid out in the file's write buffer from the caller's value when it
  // was added (a writing build without transforms, one entry of at least a
  // block): `data` stays empty and `storedLen` is the block's length.
  bool direct = false;
};

// The result of Done(): everything needed to lay out the file.
struct BuildData {
  // Empty for a build that wrote its file (the bytes are on disk).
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
  // Writes the table into the new file `fname` (which must not exist) as it
  // goes, through opts.FS.
  Builder(const Options& opts, std::string fname);
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  // Waits for the batches still with the workers if Done() was not called;
  // removes the partial file of a writing build that did not succeed.
  ~Builder();

  // Adds one entry. `key` is an internal key; `value_len` is the length of
  // the value in the value log when `value` is a value pointer, else 0.
  // The key and value bytes are borrowed for the call only. A writing build
  // without compression or encryption lays a value of a block or more,
  // which fills a block of its own, out in its write buffer at once (with
  // the block's small head and trailer around it) instead of copying it
  // into a block buffer first; the file's bytes are the same either way.
  // REQUIRES: keys arrive in ascending CompareKeys order; Done() not called.
  void Add(std::string_view key, const y::ValueStruct& value, uint32_t value_len);
  // The same for an entry that a later compaction will drop; counted in
  // the table's stale data size.
  void AddStaleKey(std::string_view key, const y::ValueStruct& value, uint32_t value_len);

  // Whether the table has reached its target size and should be closed.
  bool ReachedCapacity() const;
  // Whether the table holds at least `fraction` of its target size.
  bool ReachedFraction(double fraction) const;
  // No entry was added.
  bool Empty() const { return key_hashes_.empty(); }

  // Finishes the build. With no entry, an empty BuildData (Size 0) and no
  // file. A writing build appends the index and tail, syncs and closes its
  // file, and returns no blocks. Errors: the first block or index that could
  // not be compressed or encrypted, or (writing) a failed write or sync, in
  // which case the file is removed. REQUIRES: called once.
  Result<BuildData> Done();
  // Done(), then the whole file image as bytes (empty with no entry).
  // REQUIRES: not a writing build (FailedPrecondition otherwise).
  Result<std::string> Finish();

  // The file a writing build writes; empty for an in-memory build.
  const std::string& FileName() const { return fname_; }

  const Options& Opts() const { return opts_; }
  const std::shared_ptr<const vallowpb4::DataKey>& DataKey() const { return opts_.DataKey; }

 private:
  // Bytes the table would take if finished now (queued blocks at their
  // plain size).
  uint64_t estimatedSize() const;
  void AddInternal(std::string_view key, const y::ValueStruct& value, uint32_t value_len,
                   bool is_stale);
  bool ShouldFinishBlock(std::string_view key, const y::ValueStruct& value) const;
  void FinishBlock();
  void StartBlock();
  // Writing build: lays the current (empty) block out in out_buf_ holding
  // only this entry.
  void AddDirect(std::string_view key, const y::ValueStruct& value);
  // Waits until the workers have processed every batch handed to them.
  void WaitForBatches() EXCLUDES(batches_mu_);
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
  // Writing build: moves the stored blocks at the head of block_list_ that
  // are ready into out_buf_, and writes out_buf_ once it holds `flush_at`
  // bytes or more.
  void WriteReady(size_t flush_at);
  // Appends `pieces` to the file, creating it first. Keeps the first error.
  void WriteOut(std::span<const std::string_view> pieces);
  // Writing build: index, tail, sync and close; the file is removed on error.
  Status FinishFile(const BuildData& bd);
  void RemovePartialFile();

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
  // The workers, present only when compression or encryption is on and
  // BlockWorkers is not 0: opts_.Pool or own_pool_. Finished blocks wait in
  // pending_ until a batch is worth a worker's wake-up.
  BlockPool* pool_ = nullptr;
  std::unique_ptr<BlockPool> own_pool_;
  std::vector<BBlock*> pending_;
  size_t pending_bytes_ = 0;
  // Batches handed to the pool and not yet processed.
  Mutex batches_mu_;
  CondVar batches_cv_;  // signalled when batches_out_ drops to 0
  int batches_out_ GUARDED_BY(batches_mu_) = 0;
  // Blocks are compressed or encrypted (by the workers, or inline without).
  bool transforms_ = false;
  // Buffers reused from block to block on the adding thread.
  std::string spare_data_;
  std::vector<uint32_t> spare_offsets_;
  std::string scratch_;
  bool done_ = false;
  // Writing build. The adding thread alone touches these.
  std::string fname_;
  std::unique_ptr<z::File> file_;
  bool file_created_ = false;  // the file exists and is not yet a finished table
  std::string out_buf_;        // stored bytes not yet written, in file order
  size_t write_bytes_ = 0;     // out_buf_ is written once it holds this many
  size_t next_write_ = 0;      // first block of block_list_ not yet in out_buf_
  uint64_t written_ = 0;       // bytes appended to the file
  uint64_t writeback_from_ = 0;
  Status write_err_;  // the first failed write
  mutable Mutex err_mu_;
  Status err_ GUARDED_BY(err_mu_);  // the first failure of a worker
};

inline std::unique_ptr<Builder> NewTableBuilder(const Options& opts) {
  return std::make_unique<Builder>(opts);
}
// A builder that writes the table into the new file `fname` as it goes.
inline std::unique_ptr<Builder> NewTableBuilder(const Options& opts, std::string fname) {
  return std::make_unique<Builder>(opts, std::move(fname));
}

// Builds the table image of `builder` into a new file `fname` (which must
// not exist), syncs it and opens it with the builder's options. A writing
// builder must write `fname`; its build is finished and the file opened.
Result<std::shared_ptr<Table>> CreateTable(const std::string& fname, Builder* builder);

}  // namespace vallow::table

#endif  // VALLOW_TABLE_BUILDER_H_
