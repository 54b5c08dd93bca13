#include "table/builder.h"

#include <fcntl.h>
#include <flatbuffers/flatbuffers.h>
#include <snappy.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fb/flatbuffer_generated.h"
#include "table/crypt.h"
#include "table/table.h"
#include "y/bloom.h"
#include "y/checksum_verify.h"
#include "y/coding.h"
#include "y/encrypt.h"
#include "y/error.h"
#include "y/file.h"
#include "y/key.h"
#include "y/zstd.h"
#include "z/closer.h"

namespace vallow::table {

namespace {

constexpr size_t kPadding = 256;              // spare room in every block buffer
constexpr size_t kIndexInitialCap = 3 << 20;  // 3 MiB

// Serialized CRC-32C Checksum record of `data`.
std::string ChecksumRecord(std::string_view data) {
  vallowpb4::Checksum c;
  c.set_algo(vallowpb4::Checksum::CRC32C);
  c.set_sum(y::CalculateChecksum(data, y::kChecksumCrc32c));
  return c.SerializeAsString();
}

void AppendBigEndian32(std::string* out, uint32_t v) {
  char b[4];
  y::PutBigEndian32(b, v);
  out->append(b, 4);
}

// Compressing a 4 KiB block takes about as long as waking a thread, so
// finished blocks go to the workers in batches of this many plain bytes.
constexpr size_t kBatchBytes = 256 << 10;

// A writing build writes its stored blocks in pieces of a 16th of the
// table, at least a block and at most this size: few system calls, little
// memory, and a small table still goes out in several writes.
constexpr size_t kMaxWriteBytes = 256 << 10;
// ... and asks the kernel to start writing back every this many bytes, so
// that the disk works while the table is built and the final sync is short.
constexpr uint64_t kWritebackBytes = 4 << 20;

}  // namespace

size_t BuildData::Copy(char* dst) const {
  size_t written = 0;
  for (const auto& b : blockList) {
    std::memcpy(dst + written, b->data.data(), b->data.size());
    written += b->data.size();
  }
  std::memcpy(dst + written, index.data(), index.size());
  written += index.size();
  y::PutBigEndian32(dst + written, static_cast<uint32_t>(index.size()));
  written += 4;
  std::memcpy(dst + written, checksum.data(), checksum.size());
  written += checksum.size();
  y::PutBigEndian32(dst + written, static_cast<uint32_t>(checksum.size()));
  written += 4;
  return written;
}

Builder::Builder(const Options& opts, std::string fname) : Builder(opts) {
  fname_ = std::move(fname);
  // Misuse: a writing build needs the name of its file.
  y::AssertTrue(!fname_.empty());
}

Builder::Builder(const Options& opts) : opts_(opts) {
  // Misuse: a builder needs a block size (the engine derives it from checked options).
  y::AssertTrue(opts_.BlockSize > 0);
  opts_.tableCapacity = static_cast<uint64_t>(static_cast<double>(opts_.TableSize) * 0.95);
  const uint64_t piece = std::max<uint64_t>(opts_.TableSize / 16, opts_.BlockSize);
  write_bytes_ = static_cast<size_t>(std::min<uint64_t>(piece, kMaxWriteBytes));
  StartBlock();
  transforms_ = opts_.Compression != options::CompressionNone || opts_.DataKey != nullptr;
  if (transforms_ && opts_.BlockWorkers != 0) {
    pool_ = opts_.Pool;
    if (pool_ == nullptr) {
      int n = opts_.BlockWorkers > 0 ? opts_.BlockWorkers : BlockPool::DefaultWorkers();
      own_pool_ = std::make_unique<BlockPool>(n, static_cast<size_t>(2 * n));
      pool_ = own_pool_.get();
    }
  }
}

Builder::~Builder() {
  // Without Done(): no worker may still be working on a block of
  // block_list_ when it goes.
  WaitForBatches();
  RemovePartialFile();
}

void Builder::RemovePartialFile() {
  if (file_ != nullptr) {
    (void)file_->Close();
    file_.reset();
  }
  if (!file_created_) return;
  file_created_ = false;
  // Best effort: a partial table that stays behind is one the manifest does
  // not name, which the next open removes.
  (void)z::FileSystem::Or(opts_.FS)->Remove(fname_);
}

void Builder::WriteOut(std::span<const std::string_view> pieces) {
  if (!write_err_.ok()) return;
  if (file_ == nullptr) {
    z::FileSystem* fs = z::FileSystem::Or(opts_.FS);
    Result<z::FileSystem::Opened> opened = fs->OpenFile(fname_, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (!opened.ok()) {
      write_err_ = y::Wrapf(opened.status(), "while creating table: {}", fname_);
      return;
    }
    file_ = std::move(opened->file);
    file_created_ = true;
  }
  size_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  if (Status s = file_->Append(pieces); !s.ok()) {
    write_err_ = y::Wrapf(s, "while creating table: {}", fname_);
    return;
  }
  written_ += n;
  if (written_ - writeback_from_ >= kWritebackBytes) {
    // Only a hint: the sync at the end is what makes the table durable.
    (void)file_->StartWriteback(writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
  }
}

void Builder::WriteReady(size_t flush_at) {
  while (next_write_ < block_list_.size()) {
    BBlock* b = block_list_[next_write_].get();
    // Blocks go out in file order: a later block that is ready waits for
    // the one before it.
    if (!b->ready.load(std::memory_order_acquire)) break;
    out_buf_.append(b->data);
    b->storedLen = static_cast<uint32_t>(b->data.size());
    // The plain buffer of an untransformed block serves the next block;
    // a worker's output is freed.
    if (!transforms_) {
      spare_data_ = std::move(b->data);
    } else {
      std::string().swap(b->data);
    }
    ++next_write_;
  }
  if (out_buf_.size() >= flush_at && !out_buf_.empty()) {
    std::string_view piece(out_buf_);
    WriteOut(std::span<const std::string_view>(&piece, 1));
    out_buf_.clear();
  }
}

void Builder::StartBlock() {
  cur_block_ = std::make_unique<BBlock>();
  // The buffers of the last finished block, when it gave them back: no
  // allocation (and no page faults on fresh memory) per block.
  cur_block_->data = std::move(spare_data_);
  cur_block_->data.clear();
  cur_block_->data.reserve(static_cast<size_t>(opts_.BlockSize) + kPadding);
  cur_block_->entryOffsets = std::move(spare_offsets_);
  cur_block_->entryOffsets.clear();
}

void Builder::Add(std::string_view key, const y::ValueStruct& value, uint32_t value_len) {
  AddInternal(key, value, value_len, false);
}

void Builder::AddStaleKey(std::string_view key, const y::ValueStruct& value, uint32_t value_len) {
  stale_data_size_ += static_cast<int64_t>(key.size() + value.Value.size() + 8);
  AddInternal(key, value, value_len, true);
}

bool Builder::ShouldFinishBlock(std::string_view key, const y::ValueStruct& value) const {
  const BBlock& b = *cur_block_;
  if (b.entryOffsets.empty()) return false;
  // A direct block's entry alone is a block or more: nothing joins it.
  if (b.direct) return true;
  uint64_t entries_offsets_size = (b.entryOffsets.size() + 1) * 4 + 4 + 8 + 4;
  uint64_t estimate = b.data.size() + 6 + key.size() + value.EncodedSize() + entries_offsets_size;
  if (opts_.DataKey != nullptr) estimate += kIVSize;
  // Invariant: keys and values are bounded far below 4 GiB by the write path.
  y::AssertTrue(b.data.size() + estimate < UINT32_MAX);
  return static_cast<uint32_t>(estimate) > static_cast<uint32_t>(opts_.BlockSize);
}

void Builder::AddInternal(std::string_view key, const y::ValueStruct& value, uint32_t value_len,
                          bool is_stale) {
  // Misuse: entries after Done() would be lost.
  y::AssertTrue(!done_);
  if (ShouldFinishBlock(key, value)) {
    // The key heads a new block and so lands in the index too.
    if (is_stale) stale_data_size_ += static_cast<int64_t>(key.size() + 8);
    FinishBlock();
    StartBlock();
  }
  key_hashes_.push_back(y::Hash(y::ParseKey(key)));
  max_version_ = std::max(max_version_, y::ParseTs(key));

  BBlock& b = *cur_block_;
  // Any entry after one this big finishes the block (ShouldFinishBlock):
  // it is complete now and can go out before the caller's bytes do.
  if (b.entryOffsets.empty() && !fname_.empty() && !transforms_ &&
      value.Value.size() >= static_cast<size_t>(opts_.BlockSize)) {
    AddDirect(key, value);
    on_disk_size_ += value_len;
    return;
  }
  std::string_view diff = key;
  size_t overlap = 0;
  if (b.entryOffsets.empty()) {
    b.baseKey.assign(key);
  } else {
    size_t n = std::min(key.size(), b.baseKey.size());
    while (overlap < n && key[overlap] == b.baseKey[overlap]) ++overlap;
    diff = key.substr(overlap);
  }
  // Invariant: keys are at most 65535 bytes (the write path refuses longer ones).
  y::AssertTrue(overlap <= UINT16_MAX);
  y::AssertTrue(diff.size() <= UINT16_MAX);

  b.entryOffsets.push_back(static_cast<uint32_t>(b.data.size()));
  char Header[4];
  uint16_t o16 = static_cast<uint16_t>(overlap), d16 = static_cast<uint16_t>(diff.size());
  std::memcpy(Header, &o16, 2);  // little-endian on every supported platform
  std::memcpy(Header + 2, &d16, 2);
  b.data.append(Header, 4);
  b.data.append(diff);
  // Meta, user meta and expiry, then the value bytes as they are.
  char vhead[2 + y::kMaxVarintLen64];
  vhead[0] = static_cast<char>(value.Meta);
  vhead[1] = static_cast<char>(value.UserMeta);
  b.data.append(vhead, 2 + y::PutUvarint(vhead + 2, value.ExpiresAt));
  b.data.append(value.Value);
  on_disk_size_ += value_len;
}

void Builder::AddDirect(std::string_view key, const y::ValueStruct& value) {
  BBlock& b = *cur_block_;
  // Invariant: without transforms every finished block went into out_buf_
  // at once (FinishBlock), so this block is next in file order.
  y::AssertTrue(next_write_ == block_list_.size());
  // Invariant: keys are at most 65535 bytes (the write path refuses longer ones).
  y::AssertTrue(key.size() <= UINT16_MAX);
  b.baseKey.assign(key);
  b.entryOffsets.push_back(0);
  b.direct = true;
  // The bytes FinishBlock would lay out for this block, straight into
  // out_buf_: entry (overlap 0, the whole key, value head, value), one
  // offset, the count, then the checksum of all that.
  const size_t at = out_buf_.size();
  const uint16_t o16 = 0, d16 = static_cast<uint16_t>(key.size());
  char head[4];
  std::memcpy(head, &o16, 2);  // little-endian on every supported platform
  std::memcpy(head + 2, &d16, 2);
  out_buf_.append(head, 4);
  out_buf_.append(key);
  char vhead[2 + y::kMaxVarintLen64];
  vhead[0] = static_cast<char>(value.Meta);
  vhead[1] = static_cast<char>(value.UserMeta);
  out_buf_.append(vhead, 2 + y::PutUvarint(vhead + 2, value.ExpiresAt));
  out_buf_.append(value.Value);
  out_buf_.append(4, '\0');  // the only entry's offset: 0
  AppendBigEndian32(&out_buf_, 1);
  const std::string chk = ChecksumRecord(std::string_view(out_buf_).substr(at));
  out_buf_.append(chk);
  AppendBigEndian32(&out_buf_, static_cast<uint32_t>(chk.size()));
  const size_t len = out_buf_.size() - at;
  // Invariant: values are bounded far below 4 GiB by the write path.
  y::AssertTrue(len < UINT32_MAX);
  b.storedLen = static_cast<uint32_t>(len);
  if (out_buf_.size() >= write_bytes_) {
    std::string_view piece(out_buf_);
    WriteOut(std::span<const std::string_view>(&piece, 1));
    out_buf_.clear();
  }
}

void Builder::FinishBlock() {
  BBlock* b = cur_block_.get();
  if (b->entryOffsets.empty()) return;
  if (b->direct) {
    // Written by AddDirect; only its accounting is left, done here as for
    // any block so that table sizes and boundaries do not change.
    uncompressed_size_.fetch_add(b->storedLen, std::memory_order_relaxed);
    len_offsets_ += static_cast<uint32_t>((b->baseKey.size() + 3) / 4 * 4 + 40);
    spare_offsets_ = std::move(b->entryOffsets);
    spare_data_ = std::move(b->data);                 // unused: kept for the next block
    b->ready.store(true, std::memory_order_relaxed);  // read on this thread only
    block_list_.push_back(std::move(cur_block_));
    ++next_write_;  // AddDirect put it into out_buf_ already
    return;
  }
  size_t n = b->entryOffsets.size();
  size_t start = b->data.size();
  b->data.resize(start + 4 * n);
  for (size_t i = 0; i < n; ++i)
    y::PutLittleEndian32(b->data.data() + start + 4 * i, b->entryOffsets[i]);
  AppendBigEndian32(&b->data, static_cast<uint32_t>(n));
  std::string chk = ChecksumRecord(b->data);
  b->data.append(chk);
  AppendBigEndian32(&b->data, static_cast<uint32_t>(chk.size()));
  // The offsets are in the data now; the next block reuses the vector.
  spare_offsets_ = std::move(b->entryOffsets);

  uncompressed_size_.fetch_add(static_cast<uint32_t>(b->data.size()), std::memory_order_relaxed);
  len_offsets_ += static_cast<uint32_t>((b->baseKey.size() + 3) / 4 * 4 + 40);
  block_list_.push_back(std::move(cur_block_));
  if (pool_ != nullptr) {
    pending_.push_back(b);
    pending_bytes_ += b->data.size();
    if (pending_bytes_ >= kBatchBytes) SendPending();
  } else if (transforms_) {
    // No workers: on the adding thread, which then reuses the plain buffer.
    HandleBlock(b, &scratch_, &spare_data_);
  } else {
    b->ready.store(true, std::memory_order_release);
  }
  if (!fname_.empty()) WriteReady(write_bytes_);
}

void Builder::SendPending() {
  if (pending_.empty()) return;
  {
    MutexLock l(&batches_mu_);
    ++batches_out_;
  }
  BlockPool::Task task = [this, batch = std::move(pending_)](std::string* scratch) {
    // After a failure the build is lost: no more work is done on it.
    for (BBlock* b : batch) {
      if (FirstError().ok()) HandleBlock(b, scratch, nullptr);
    }
    MutexLock l(&batches_mu_);
    // Signalled under the lock: the builder may go as soon as it sees 0.
    if (--batches_out_ == 0) batches_cv_.SignalAll();
  };
  pending_.clear();
  pending_bytes_ = 0;
  if (pool_->TrySubmit(task)) return;
  // The pool is busy (or stopped): this thread does the batch, with its own
  // scratch buffer, rather than wait.
  task(&scratch_);
}

void Builder::WaitForBatches() {
  MutexLock l(&batches_mu_);
  while (batches_out_ > 0) batches_cv_.Wait(&batches_mu_);
}

Result<std::string_view> Builder::Compress(std::string_view data, std::string* scratch) const {
  // Compressed into the reused scratch buffer: it grows (and is zeroed) only
  // the first time, where a fresh buffer per block costs an allocation and
  // the zeroing of its bound.
  switch (opts_.Compression) {
    case options::CompressionNone:
      return data;
    case options::CompressionSnappy: {
      const size_t bound = snappy::MaxCompressedLength(data.size());
      if (scratch->size() < bound) scratch->resize(bound);
      size_t n = 0;
      snappy::RawCompress(data.data(), data.size(), scratch->data(), &n);
      return std::string_view(scratch->data(), n);
    }
    case options::CompressionZstd: {
      const size_t bound = y::ZSTDCompressBound(data.size());
      if (scratch->size() < bound) scratch->resize(bound);
      VALLOW_ASSIGN_OR_RETURN(
          size_t n, y::ZSTDCompress(scratch->data(), bound, data, opts_.ZSTDCompressionLevel));
      return std::string_view(scratch->data(), n);
    }
    default:
      return Status::InvalidArgument("Unsupported compression type");
  }
}

Result<std::string> Builder::Encrypt(std::string_view data) const {
  char iv[kIVSize];
  VALLOW_RETURN_IF_ERROR(
      y::Wrap(y::RandomBytes(iv, kIVSize), "Error while generating IV in Builder.encrypt"));
  std::string out(data.size() + kIVSize, '\0');
  VALLOW_RETURN_IF_ERROR(y::Wrap(
      XorWithDataKey(out.data(), data, opts_.DataKey->data(), std::string_view(iv, kIVSize)),
      "Error while encrypting in Builder.encrypt"));
  std::memcpy(out.data() + data.size(), iv, kIVSize);
  return out;
}

void Builder::SetError(const Status& err) {
  MutexLock l(&err_mu_);
  if (err_.ok()) err_ = err;
}

Status Builder::FirstError() const {
  MutexLock l(&err_mu_);
  return err_;
}

void Builder::HandleBlock(BBlock* b, std::string* scratch, std::string* recycle) {
  size_t plain = b->data.size();
  Result<std::string_view> compressed = Compress(b->data, scratch);
  if (!compressed.ok()) {
    SetError(compressed.status());
    return;
  }
  std::string out;
  if (opts_.DataKey != nullptr) {
    Result<std::string> encrypted = Encrypt(*compressed);
    if (!encrypted.ok()) {
      SetError(encrypted.status());
      return;
    }
    out = std::move(encrypted).value();
  } else {
    out.assign(*compressed);
  }
  // Snappy's and zstd's bounds for one block, plus the IV.
  y::AssertTrue(out.size() <= snappy::MaxCompressedLength(plain + kPadding + 1) + kIVSize);
  if (recycle != nullptr) *recycle = std::move(b->data);
  b->data = std::move(out);
  compressed_size_.fetch_add(static_cast<uint32_t>(b->data.size()), std::memory_order_relaxed);
  processed_plain_size_.fetch_add(static_cast<uint32_t>(plain), std::memory_order_relaxed);
  // Publishes `data` to the adding thread, which writes it out.
  b->ready.store(true, std::memory_order_release);
}

bool Builder::ReachedCapacity() const { return estimatedSize() > opts_.tableCapacity; }

bool Builder::ReachedFraction(double fraction) const {
  return static_cast<double>(estimatedSize()) >=
         fraction * static_cast<double>(opts_.tableCapacity);
}

uint64_t Builder::estimatedSize() const {
  // Blocks still queued for the workers count at their plain size, so a
  // table does not overshoot its capacity while compression lags behind.
  uint64_t plain = uncompressed_size_.load(std::memory_order_relaxed);
  uint64_t sum = plain;
  if (transforms_) {
    uint64_t processed = processed_plain_size_.load(std::memory_order_relaxed);
    sum = compressed_size_.load(std::memory_order_relaxed) + (plain - std::min(plain, processed));
  }
  uint64_t block_size = sum + 4 * cur_block_->entryOffsets.size() + 4 + 8 + 4;
  return block_size + 4 + len_offsets_;
}

std::string Builder::BuildIndex(const std::string& bloom, uint32_t* data_size) {
  flatbuffers::FlatBufferBuilder fbb(kIndexInitialCap);
  std::vector<flatbuffers::Offset<fb::BlockOffset>> offsets;
  offsets.reserve(block_list_.size());
  uint32_t offset = 0;
  for (const auto& b : block_list_) {
    auto key =
        fbb.CreateVector(reinterpret_cast<const uint8_t*>(b->baseKey.data()), b->baseKey.size());
    fb::BlockOffsetBuilder bo(fbb);
    bo.add_key(key);
    bo.add_offset(offset);
    bo.add_len(b->storedLen);
    offsets.push_back(bo.Finish());
    offset += b->storedLen;
  }
  *data_size = offset;
  on_disk_size_ += offset;
  auto offsets_vec = fbb.CreateVector(offsets);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> bloom_vec;
  if (!bloom.empty()) {
    bloom_vec = fbb.CreateVector(reinterpret_cast<const uint8_t*>(bloom.data()), bloom.size());
  }
  fb::TableIndexBuilder ti(fbb);
  ti.add_offsets(offsets_vec);
  if (!bloom.empty()) ti.add_bloom_filter(bloom_vec);
  ti.add_max_version(max_version_);
  ti.add_uncompressed_size(uncompressed_size_.load(std::memory_order_relaxed));
  ti.add_key_count(static_cast<uint32_t>(key_hashes_.size()));
  ti.add_on_disk_size(on_disk_size_);
  ti.add_stale_data_size(static_cast<uint32_t>(stale_data_size_));
  fbb.Finish(ti.Finish());

  std::string index(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  // The stored on-disk size counts the index buffer itself, whose length is
  // known only now; the field is written (non-zero), so it is patched in
  // place without changing the buffer's size.
  auto* root = flatbuffers::GetMutableRoot<flatbuffers::Table>(index.data());
  // Invariant: the field was written non-zero above, so it exists to be patched.
  y::AssertTrue(root->SetField<uint32_t>(fb::TableIndex::VT_ON_DISK_SIZE,
                                         on_disk_size_ + static_cast<uint32_t>(index.size()), 0));
  return index;
}

Result<BuildData> Builder::Done() {
  // Done() twice is the caller's misuse: the blocks went to the first result.
  y::AssertTrue(!done_);
  done_ = true;
  FinishBlock();
  if (pool_ != nullptr) {
    SendPending();
    WaitForBatches();
  }
  Status first = FirstError();
  if (!first.ok()) {
    RemovePartialFile();
    return first;
  }
  BuildData bd;
  if (block_list_.empty()) return bd;
  if (!fname_.empty()) {
    // Every block is ready now: all of them into out_buf_, none written yet.
    WriteReady(SIZE_MAX);
    // Invariant: the workers have ended, having made every block ready.
    y::AssertTrue(next_write_ == block_list_.size());
  } else {
    for (auto& b : block_list_) b->storedLen = static_cast<uint32_t>(b->data.size());
  }

  std::string bloom;
  if (opts_.BloomFalsePositive > 0) {
    int bits = y::BloomBitsPerKey(static_cast<int>(key_hashes_.size()), opts_.BloomFalsePositive);
    bloom = y::NewFilter(key_hashes_, bits);
  }
  uint32_t data_size = 0;
  bd.index = BuildIndex(bloom, &data_size);
  if (opts_.DataKey != nullptr) {
    VALLOW_ASSIGN_OR_RETURN(bd.index, Encrypt(bd.index));
  }
  bd.checksum = ChecksumRecord(bd.index);
  bd.Size = static_cast<int64_t>(data_size) + bd.index.size() + bd.checksum.size() + 8;
  if (!fname_.empty()) {
    VALLOW_RETURN_IF_ERROR(FinishFile(bd));
    block_list_.clear();
    return bd;
  }
  bd.blockList = std::move(block_list_);
  return bd;
}

Status Builder::FinishFile(const BuildData& bd) {
  char index_len[4], chk_len[4];
  y::PutBigEndian32(index_len, static_cast<uint32_t>(bd.index.size()));
  y::PutBigEndian32(chk_len, static_cast<uint32_t>(bd.checksum.size()));
  const std::string_view pieces[] = {out_buf_, bd.index, std::string_view(index_len, 4),
                                     bd.checksum, std::string_view(chk_len, 4)};
  WriteOut(pieces);
  out_buf_.clear();
  out_buf_.shrink_to_fit();
  Status s = write_err_;
  // Invariant: every byte of the image went out exactly once.
  if (s.ok()) y::AssertTrue(written_ == static_cast<uint64_t>(bd.Size));
  if (s.ok()) {
    s = file_->Sync();
    if (!s.ok()) s = y::Wrapf(s, "while calling msync on {}", fname_);
  }
  if (s.ok()) {
    s = file_->Close();
    file_.reset();
  }
  if (!s.ok()) {
    RemovePartialFile();
    return s;
  }
  file_created_ = false;  // a finished table: the caller owns the file now
  return Status();
}

Result<std::string> Builder::Finish() {
  if (!fname_.empty()) {
    return Status::FailedPrecondition(
        fmt::format("table builder writes its file {}; no image to return", fname_));
  }
  VALLOW_ASSIGN_OR_RETURN(BuildData bd, Done());
  std::string out(static_cast<size_t>(bd.Size), '\0');
  if (bd.Size == 0) return out;
  size_t n = bd.Copy(out.data());
  // Invariant: Copy() writes exactly the Size that Done() computed.
  y::AssertTrue(n == out.size());
  return out;
}

}  // namespace vallow::table

namespace vallow::table {

Result<std::shared_ptr<Table>> CreateTable(const std::string& fname, Builder* builder) {
  if (!builder->FileName().empty()) {
    if (builder->FileName() != fname) {
      return Status::InvalidArgument(
          fmt::format("table builder writes {}, not {}", builder->FileName(), fname));
    }
    VALLOW_ASSIGN_OR_RETURN(BuildData bd, builder->Done());
    if (bd.Size == 0)
      return Status::FailedPrecondition(fmt::format("file already exists: {}", fname));
    auto t = Table::Open(fname, builder->Opts());
    if (!t.ok()) {
      return y::CombineErrors(t.status(), z::FileSystem::Or(builder->Opts().FS)->Remove(fname));
    }
    return t;
  }
  VALLOW_ASSIGN_OR_RETURN(BuildData bd, builder->Done());
  if (bd.Size == 0)
    return Status::FailedPrecondition(fmt::format("file already exists: {}", fname));
  z::FileSystem* fs = z::FileSystem::Or(builder->Opts().FS);
  Result<z::FileSystem::Opened> opened = fs->OpenFile(fname, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!opened.ok()) return y::Wrapf(opened.status(), "while creating table: {}", fname);
  z::File& file = *opened->file;
  // A build that fails from here on leaves no partial table behind: a later
  // open of the directory would take it for a table.
  auto fail = [&](Status err) {
    (void)file.Close();
    return y::CombineErrors(err, fs->Remove(fname));
  };
  // The image goes out piece by piece (blocks, index, tail), without a
  // second copy of the whole table in memory.
  char index_len[4], chk_len[4];
  y::PutBigEndian32(index_len, static_cast<uint32_t>(bd.index.size()));
  y::PutBigEndian32(chk_len, static_cast<uint32_t>(bd.checksum.size()));
  std::vector<std::string_view> pieces;
  pieces.reserve(bd.blockList.size() + 4);
  for (const auto& b : bd.blockList) pieces.emplace_back(b->data);
  pieces.emplace_back(bd.index);
  pieces.emplace_back(index_len, 4);
  pieces.emplace_back(bd.checksum);
  pieces.emplace_back(chk_len, 4);
  Status s = file.Append(pieces);
  if (!s.ok()) return fail(y::Wrapf(s, "while creating table: {}", fname));
  s = file.Sync();
  if (!s.ok()) return fail(y::Wrapf(s, "while calling msync on {}", fname));
  if (s = file.Close(); !s.ok()) return fail(s);
  auto t = Table::Open(fname, builder->Opts());
  if (!t.ok()) return y::CombineErrors(t.status(), fs->Remove(fname));
  return t;
}

}  // namespace vallow::table
