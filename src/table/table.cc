#include "table/table.h"

#include <fcntl.h>
#include <flatbuffers/flatbuffers.h>
#include <snappy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "fb/flatbuffer_generated.h"
#include "pb/vallowpb4.pb.h"
#include "table/crypt.h"
#include "table/iterator.h"
#include "y/bloom.h"
#include "y/checksum_verify.h"
#include "y/coding.h"
#include "y/error.h"
#include "y/file.h"
#include "y/key.h"
#include "y/metrics.h"
#include "y/zstd.h"
#include "z/engine_heap.h"

namespace vallow::table {

namespace {

const Status kCorruptTail = Status::Corruption("table tail points outside the file");

// Upper bound of a Snappy block's expansion (a 3-byte copy emits at most 64
// bytes); a header that claims more is corrupt and is not allocated for.
constexpr uint64_t kSnappyMaxRatio = 32;
// A decoded block never exceeds this (a block holds at most one entry
// beyond the block size, and entries are bounded far below it).
constexpr uint64_t kMaxDecodedBlock = 1ull << 30;
// Stored blocks up to this size are read into a per-thread buffer.
constexpr uint32_t kScratchBlock = 64 << 10;

}  // namespace

std::string IDToFilename(uint64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%06llu.sst", static_cast<unsigned long long>(id));
  return buf;
}

std::string NewFilename(uint64_t id, const std::string& dir) {
  return dir + "/" + IDToFilename(id);
}

std::optional<uint64_t> ParseFileID(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  constexpr std::string_view kSuffix = ".sst";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  name.remove_suffix(kSuffix.size());
  uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || ptr != name.data() + name.size()) return std::nullopt;
  return id;
}

Table::Table(std::string fname, uint64_t id, const Options& opts)
    : fname_(std::move(fname)), id_(id), opt_(opts) {}

Table::~Table() = default;

Result<std::shared_ptr<Table>> Table::Open(const std::string& fname, const Options& opts) {
  // Read-write unless the database is read-only: the last reference
  // deletes the file, which truncates it first.
  VALLOW_ASSIGN_OR_RETURN(z::OpenedMmapFile mf,
                          z::OpenMmapFile(opts.FS, fname, opts.ReadOnly ? O_RDONLY : O_RDWR, 0));
  return Open(std::move(mf.file), opts);
}

namespace {

// Settings a table cannot be read with, refused before anything is mapped.
Status CheckTableOptions(const Options& opts) {
  // An encrypted table keeps no plain index of its own: without a cache,
  // every lookup would decipher the whole index again.
  if (opts.DataKey != nullptr && opts.IndexCache == nullptr) {
    return Status::InvalidArgument("Index Cache must be set for encrypted workloads");
  }
  return Status();
}

// Block cache keys hold the table id in 32 bits; a larger id (a file name
// such as "4294967295.sst") is refused instead of reaching that limit.
Status CheckTableID(uint64_t id, const Options& opts) {
  if (opts.BlockCache != nullptr && id >= UINT32_MAX) {
    return Status::InvalidArgument(
        fmt::format("table id {} does not fit the block cache's 32-bit keys", id));
  }
  return Status();
}

}  // namespace

Result<std::shared_ptr<Table>> Table::Open(z::MmapFile mf, const Options& opts) {
  if (opts.BlockSize == 0 && opts.Compression != options::CompressionNone) {
    return Status::InvalidArgument("Block size cannot be zero");
  }
  VALLOW_RETURN_IF_ERROR(CheckTableOptions(opts));
  std::string fname = mf.name();
  Result<std::chrono::system_clock::time_point> mtime = mf.file()->ModTime();
  if (!mtime.ok()) {
    // A table is never written through its read mapping: closing loses
    // nothing, and the open failure is what the caller needs (also below).
    (void)mf.Close(-1);
    return mtime.status();
  }
  auto id = ParseFileID(fname);
  if (!id) {
    (void)mf.Close(-1);
    return Status::InvalidArgument(fmt::format("Invalid filename: {}", fname));
  }
  if (Status s = CheckTableID(*id, opts); !s.ok()) {
    (void)mf.Close(-1);  // as above: nothing was written
    return s;
  }
  std::shared_ptr<Table> t(new Table(fname, *id, opts));
  t->created_at_ = *mtime;
  t->mf_ = std::move(mf);
  t->data_ = std::string_view(t->mf_.data(), t->mf_.size());
  // On any error below, destroying `t` unmaps and closes the file; what
  // the open put into the caches goes first, since cached blocks alias the
  // mapping.
  Status s = y::Wrapf(t->initBiggestAndSmallest(), "failed to initialize table");
  if (s.ok() &&
      (opts.ChkMode == options::VerifyTable || opts.ChkMode == options::VerifyTableAndBlock)) {
    s = y::Wrapf(t->VerifyChecksum(), "failed to verify checksum");
  }
  if (!s.ok()) {
    t->dropCacheEntries();
    return s;
  }
  return t;
}

Result<std::shared_ptr<Table>> Table::OpenInMemory(std::string data, uint64_t id,
                                                   const Options& opts) {
  VALLOW_RETURN_IF_ERROR(CheckTableOptions(opts));
  VALLOW_RETURN_IF_ERROR(CheckTableID(id, opts));
  std::shared_ptr<Table> t(new Table("", id, opts));
  t->mem_ = std::move(data);
  t->data_ = t->mem_;
  t->created_at_ = std::chrono::system_clock::now();
  VALLOW_RETURN_IF_ERROR(y::Wrapf(t->initBiggestAndSmallest(), "failed to initialize table"));
  return t;
}

Status Table::DecrRef() {
  // acq_rel: the last holder must see every other holder's reads finished
  // before it unmaps and deletes.
  int32_t left = ref_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Misuse: more DecrRef() than references taken.
  y::AssertTrue(left >= 0);
  if (left > 0) return Status();
  dropCacheEntries();
  if (fname_.empty()) return Status();
  // Nothing may read the table any more: unmap, then remove the file
  // (or only close it when the database is closing).
  data_ = {};
  if (keep_file_.load(std::memory_order_relaxed)) return mf_.Close(-1);
  return mf_.Delete();
}

Status Table::Close() {
  keep_file_.store(true, std::memory_order_relaxed);
  return DecrRef();
}

void Table::dropCacheEntries() {
  if (opt_.BlockCache != nullptr) {
    for (int i = 0; i < cheap_.OffsetsLength; ++i) opt_.BlockCache->Del(blockCacheKey(i));
  }
  if (opt_.IndexCache != nullptr && opt_.DataKey != nullptr) opt_.IndexCache->Del(id_);
}

std::unique_ptr<Iterator> Table::NewIterator(IterOptions opt) {
  IncrRef();
  return std::make_unique<Iterator>(shared_from_this(), opt);
}

Status Table::initBiggestAndSmallest() {
  VALLOW_RETURN_IF_ERROR(y::Wrap(initIndex(), "failed to read index."));
  Iterator it(shared_from_this(), {.reversed = true, .no_cache = true});
  IncrRef();  // the iterator's reference, released by Close
  it.Rewind();
  if (!it.Valid()) {
    Status err = it.status();
    if (err.ok()) err = Status::Corruption("table has no entry");
    (void)it.Close();  // the iterator's own error is `err` already
    return y::Wrapf(err, "failed to initialize biggest for table {}", fname_);
  }
  biggest_ = std::string(it.Key());
  return y::Wrapf(it.Close(), "failed to initialize biggest for table {}", fname_);
}

Result<std::string> Table::readBytes(int64_t offset, int64_t n) const {
  if (!mf_.is_open()) return std::string(data_.substr(offset, n));
  std::string buf(static_cast<size_t>(n), '\0');
  Result<size_t> got = mf_.file()->ReadAt(static_cast<uint64_t>(offset), buf.data(), buf.size());
  if (!got.ok() || *got != buf.size()) {
    return y::Wrapf(got.ok() ? y::ErrEOF : got.status(),
                    "failed to read from file: {} at offset: {}, len: {}", fname_, offset, n);
  }
  return buf;
}

Status Table::initIndex() {
  // The tail and the index are read with pread, not through the mapping:
  // they are needed once (what reads need is copied out of the index), and
  // touched mapped pages would stay resident in this process for as long
  // as the table is open.
  const int64_t size = static_cast<int64_t>(data_.size());
  if (size < 8) return kCorruptTail;
  int64_t read_pos = size - 4;
  VALLOW_ASSIGN_OR_RETURN(std::string chk_len_bytes, readBytes(read_pos, 4));
  uint32_t chk_len = y::GetBigEndian32(chk_len_bytes.data());
  if (chk_len > read_pos - 4) return kCorruptTail;
  read_pos -= chk_len;
  // The index length, then the checksum record.
  VALLOW_ASSIGN_OR_RETURN(std::string tail, readBytes(read_pos - 4, int64_t{chk_len} + 4));
  vallowpb4::Checksum expected;
  if (!expected.ParseFromArray(tail.data() + 4, static_cast<int>(chk_len))) {
    return Status::Corruption("failed to parse the index checksum");
  }
  read_pos -= 4;
  uint32_t index_len = y::GetBigEndian32(tail.data());
  if (index_len > read_pos) return kCorruptTail;
  index_len_ = index_len;
  index_start_ = read_pos - index_len;
  VALLOW_ASSIGN_OR_RETURN(std::string stored, readBytes(index_start_, index_len_));
  VALLOW_RETURN_IF_ERROR(y::Wrapf(y::VerifyChecksum(stored, expected.algo(), expected.sum()),
                                  "failed to verify checksum for table: {}", fname_));

  VALLOW_ASSIGN_OR_RETURN(IndexRef ix, parseTableIndex(std::move(stored)));
  const fb::TableIndex* index = ix.index;
  smallest_ = std::string(offsets(ix, 0).key);
  if (opt_.DataKey == nullptr) {
    VALLOW_RETURN_IF_ERROR(initRouting(ix));
    stale_data_size_ = index->stale_data_size();
  } else if (opt_.IndexCache != nullptr) {
    opt_.IndexCache->Set(id_, ix.owner, index_len_);
  }
  cheap_.MaxVersion = index->max_version();
  cheap_.KeyCount = index->key_count();
  cheap_.UncompressedSize = index->uncompressed_size();
  cheap_.OnDiskSize = index->on_disk_size();
  cheap_.BloomFilterLength =
      index->bloom_filter() ? static_cast<int>(index->bloom_filter()->size()) : 0;
  cheap_.OffsetsLength = index->offsets() ? static_cast<int>(index->offsets()->size()) : 0;
  has_bloom_filter_ = cheap_.BloomFilterLength > 0;
  if (has_bloom_filter_ && opt_.DataKey == nullptr) {
    const auto* bf = index->bloom_filter();
    bloom_.assign(reinterpret_cast<const char*>(bf->data()), bf->size());
  }
  // `ix` goes here: an unencrypted table keeps none of its bytes.
  return Status();
}

namespace {

size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

Status Table::initRouting(const IndexRef& ix) {
  const int n = static_cast<int>(ix.index->offsets()->size());
  fence_.resize(static_cast<size_t>(n));
  spans_.resize(static_cast<size_t>(n));
  route_off_.resize(static_cast<size_t>(n) + 1);
  std::string arena;
  std::string_view prev_user;
  std::string_view user = y::ParseKey(offsets(ix, 0).key);
  for (int i = 0; i < n; ++i) {
    const BlockOffsetView ko = offsets(ix, i);
    const std::string_view next_user = i + 1 < n ? y::ParseKey(offsets(ix, i + 1).key) : "";
    // L[i] (see the header): the fence's 8 bytes, and one byte past what
    // the block shares with either neighbour.
    size_t keep = 8;
    if (i > 0) keep = std::max(keep, CommonPrefix(prev_user, user) + 1);
    if (i + 1 < n) keep = std::max(keep, CommonPrefix(user, next_user) + 1);
    fence_[static_cast<size_t>(i)] = KeyPrefix(ko.key);
    spans_[static_cast<size_t>(i)] = (uint64_t{ko.offset} << 32) | ko.len;
    uint32_t start = static_cast<uint32_t>(arena.size());
    if (keep >= user.size()) {
      arena.append(ko.key);
      start |= kWholeKey;
    } else {
      arena.append(user.substr(8, keep - 8));
    }
    route_off_[static_cast<size_t>(i)] = start;
    // The arena holds at most every base key once, all inside the index.
    if (arena.size() >= kWholeKey) return Status::Corruption("table index keys are too long");
    prev_user = user;
    user = next_user;
  }
  route_off_[static_cast<size_t>(n)] = static_cast<uint32_t>(arena.size());
  route_ = std::move(arena);
  route_.shrink_to_fit();
  return Status();
}

size_t Table::HeldIndexBytes() const {
  return fence_.capacity() * sizeof(uint64_t) + spans_.capacity() * sizeof(uint64_t) +
         route_off_.capacity() * sizeof(uint32_t) + route_.capacity() + bloom_.capacity();
}

Result<IndexRef> Table::readTableIndex() {
  VALLOW_ASSIGN_OR_RETURN(std::string stored, readBytes(index_start_, index_len_));
  return parseTableIndex(std::move(stored));
}

Result<IndexRef> Table::parseTableIndex(std::string stored) {
  IndexRef ix;
  if (opt_.DataKey != nullptr) {
    auto dec = DecryptStored(stored, opt_.DataKey->data());
    if (!dec.ok()) {
      return y::Wrapf(dec.status(),
                      "Error while decrypting table index for the table {} in readTableIndex", id_);
    }
    ix.owner = std::make_shared<const std::string>(std::move(dec).value());
  } else {
    // FlatBuffers reads its scalars in place and needs an aligned buffer:
    // the heap copy has one, the index's place in the file may not.
    ix.owner = std::make_shared<const std::string>(std::move(stored));
  }
  std::string_view plain = *ix.owner;
  // The checksum covers the stored bytes only: a wrong data key or a damaged
  // writer still yields bytes that must be checked before use.
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  if (!fb::VerifyTableIndexBuffer(verifier)) {
    return Status::Corruption("table index is malformed (wrong data key or corrupt table)");
  }
  ix.index = fb::GetTableIndex(plain.data());
  const auto* offs = ix.index->offsets();
  if (offs == nullptr || offs->size() == 0) return Status::Corruption("table index lists no block");
  for (flatbuffers::uoffset_t i = 0; i < offs->size(); ++i) {
    const fb::BlockOffset* bo = offs->Get(i);
    if (bo->key() == nullptr || bo->key()->size() < y::kTsSize ||
        static_cast<uint64_t>(bo->offset()) + bo->len() > static_cast<uint64_t>(index_start_)) {
      return Status::Corruption(fmt::format("table index entry {} points outside the data", i));
    }
  }
  return ix;
}

Result<IndexRef> Table::fetchIndex() {
  if (opt_.DataKey == nullptr) return readTableIndex();
  // Open refused an encrypted table without an index cache.
  y::AssertTruef(opt_.IndexCache != nullptr, "encrypted table {} has no index cache", id_);
  if (auto cached = opt_.IndexCache->Get(id_)) {
    return IndexRef{cached, fb::GetTableIndex(cached->data())};
  }
  VALLOW_ASSIGN_OR_RETURN(IndexRef ix, readTableIndex());
  opt_.IndexCache->Set(id_, ix.owner, index_len_);
  return ix;
}

Table::BlockOffsetView Table::offsets(const IndexRef& ix, int i) {
  const fb::BlockOffset* bo = ix.index->offsets()->Get(static_cast<flatbuffers::uoffset_t>(i));
  return BlockOffsetView{
      std::string_view(reinterpret_cast<const char*>(bo->key()->data()), bo->key()->size()),
      bo->offset(), bo->len()};
}

uint64_t Table::KeyPrefix(std::string_view key) {
  // Zero padding keeps the order: a user key that sorts before another
  // never gets a bigger prefix.
  std::string_view user = y::ParseKey(key);
  unsigned char b[8] = {};
  std::memcpy(b, user.data(), std::min<size_t>(user.size(), 8));
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

int Table::firstBlockAfter(const IndexRef& ix, std::string_view key) const {
  const int n = cheap_.OffsetsLength;
  // The fence decides every step where the 8-byte prefixes differ; only
  // equal prefixes need the base key from the index.
  const bool use_fence = fence_.size() == static_cast<size_t>(n) && key.size() >= y::kTsSize;
  const uint64_t q = use_fence ? KeyPrefix(key) : 0;
  int lo = 0, hi = n;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    bool after;
    if (use_fence && fence_[static_cast<size_t>(mid)] != q) {
      after = fence_[static_cast<size_t>(mid)] > q;
    } else {
      after = y::CompareKeys(offsets(ix, mid).key, key) > 0;
    }
    if (after) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

std::string_view Table::routeBytes(size_t at) const {
  const uint32_t start = route_off_[at] & ~kWholeKey;
  const uint32_t end = route_off_[at + 1] & ~kWholeKey;
  return std::string_view(route_.data() + start, end - start);
}

Table::Placement Table::place(int i, std::string_view key, std::string_view user,
                              uint64_t prefix) const {
  const size_t at = static_cast<size_t>(i);
  if (fence_[at] != prefix) return fence_[at] > prefix ? Placement::kAfter : Placement::kNotAfter;
  const std::string_view kept = routeBytes(at);
  if ((route_off_[at] & kWholeKey) != 0) {
    return y::CompareKeys(kept, key) > 0 ? Placement::kAfter : Placement::kNotAfter;
  }
  // The base user key is longer than the 8 + kept.size() bytes it is known
  // by, and its first 8 equal the lookup's zero-padded ones: a lookup user
  // key that ends within the known bytes and agrees with them is a proper
  // prefix of it, so smaller.
  if (user.size() <= 8) return Placement::kAfter;
  const std::string_view rest = user.substr(8);
  if (int c = std::memcmp(kept.data(), rest.data(), std::min(kept.size(), rest.size())); c != 0) {
    return c > 0 ? Placement::kAfter : Placement::kNotAfter;
  }
  return rest.size() <= kept.size() ? Placement::kAfter : Placement::kUndecided;
}

Table::Route Table::route(std::string_view key) const {
  // A key without a version has no place among internal keys (REQUIRES of
  // CompareKeys); block 0 is as good a start as any.
  if (key.size() < y::kTsSize) return Route{};
  const std::string_view user = y::ParseKey(key);
  const uint64_t prefix = KeyPrefix(key);
  int lo = 0, hi = cheap_.OffsetsLength;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    switch (place(mid, key, user, prefix)) {
      case Placement::kAfter:
        hi = mid;
        break;
      case Placement::kNotAfter:
        lo = mid + 1;
        break;
      case Placement::kUndecided:
        // The key lies between the base keys of mid-1 and mid+1 (see the
        // header): the answer is mid or mid+1, whatever lo and hi are.
        return Route{mid, true};
    }
  }
  return Route{lo, false};
}

Result<int> Table::locate(std::string_view key, const IndexRef* ix, bool use_cache,
                          HeldBlock* held) {
  if (opt_.DataKey != nullptr) return firstBlockAfter(*ix, key);
  const Route r = route(key);
  if (!r.undecided) return r.after;
  VALLOW_ASSIGN_OR_RETURN(std::shared_ptr<Block> b, block(r.after, use_cache));
  std::string_view base;
  VALLOW_RETURN_IF_ERROR(BlockBaseKey(*b, id_, r.after, &base));
  const int after = y::CompareKeys(base, key) > 0 ? r.after : r.after + 1;
  held->idx = r.after;
  held->block = std::move(b);
  return after;
}

bool Table::mayHaveUserKey(int i, std::string_view key) const {
  const size_t at = static_cast<size_t>(i);
  const std::string_view kept = routeBytes(at);
  if ((route_off_[at] & kWholeKey) != 0) return y::SameKey(kept, key);
  if (fence_[at] != KeyPrefix(key)) return false;
  // The base user key is longer than 8 + kept.size() bytes.
  const std::string_view user = y::ParseKey(key);
  if (user.size() <= 8 + kept.size()) return false;
  return user.substr(8, kept.size()) == kept;
}

Result<bool> Table::Get(std::string_view key, uint64_t* version, std::string* encoded) {
  IndexRef fetched;  // encrypted tables only: keeps the cached index alive
  if (opt_.DataKey != nullptr) {
    VALLOW_ASSIGN_OR_RETURN(fetched, fetchIndex());
  }
  const int n = cheap_.OffsetsLength;
  HeldBlock held;
  VALLOW_ASSIGN_OR_RETURN(const int after, locate(key, &fetched, true, &held));
  // The entry at or after `key` is in block after-1, or else it is the
  // first entry of block `after`, whose key is that block's base key: the
  // index tells whether it has key's user key before the block is read.
  int idx = after == 0 ? 0 : after - 1;
  // Rebuilt keys go to a per-thread buffer: no allocation once it has
  // grown to the longest key.
  thread_local std::string entry_key;
  std::string_view val;
  for (;;) {
    std::shared_ptr<Block> b;
    if (idx == held.idx) {
      b = std::move(held.block);
      held.idx = -1;
    } else {
      VALLOW_ASSIGN_OR_RETURN(b, block(idx, true));
    }
    bool found = false;
    VALLOW_RETURN_IF_ERROR(SeekBlockEntry(*b, key, id_, idx, &entry_key, &val, &found));
    if (found) {
      if (!y::SameKey(key, entry_key)) return false;
      *version = y::ParseTs(entry_key);
      encoded->assign(val.data(), val.size());
      return true;
    }
    if (idx != after - 1 || after == n) return false;
    // Block `after` starts with the entry after `key`; it is the one
    // wanted only when it has key's user key. A "may" from the routing
    // keys reads the block, whose first entry the check above settles.
    const bool may_have = opt_.DataKey != nullptr ? y::SameKey(key, offsets(fetched, after).key)
                                                  : mayHaveUserKey(after, key);
    if (!may_have) return false;
    idx = after;
  }
}

std::string Table::blockCacheKey(int idx) const {
  // Open refused larger ids for a table with a block cache.
  y::AssertTrue(id_ < UINT32_MAX);
  std::string key(8, '\0');
  y::PutBigEndian32(key.data(), static_cast<uint32_t>(id_));
  y::PutBigEndian32(key.data() + 4, static_cast<uint32_t>(idx));
  return key;
}

Result<uint32_t> Table::StaleDataSize() {
  if (opt_.DataKey == nullptr) return stale_data_size_;
  VALLOW_ASSIGN_OR_RETURN(IndexRef ix, fetchIndex());
  return ix.index->stale_data_size();
}

bool Table::DoesNotHave(uint32_t hash) {
  if (!has_bloom_filter_) return false;
  std::string_view filter = bloom_;
  IndexRef fetched;  // encrypted tables only: keeps the cached index alive
  if (opt_.DataKey != nullptr) {
    auto f = fetchIndex();
    // "May have it" is always a safe answer: the lookup goes on to the
    // blocks, which report the damage.
    if (!f.ok()) return false;
    fetched = std::move(f).value();
    const auto* bf = fetched.index->bloom_filter();
    filter = std::string_view(reinterpret_cast<const char*>(bf->data()), bf->size());
  }
  y::NumLSMBloomHitsAdd(opt_.MetricsEnabled, "DoesNotHave_ALL", 1);
  bool ruled_out = !y::MayContain(filter, hash);
  if (ruled_out) y::NumLSMBloomHitsAdd(opt_.MetricsEnabled, "DoesNotHave_HIT", 1);
  return ruled_out;
}

Result<std::vector<std::string>> Table::KeySplits(int n, std::string_view prefix) {
  std::vector<std::string> res;
  if (n <= 0) return res;
  int blocks = cheap_.OffsetsLength;
  int step = std::max(1, blocks / n);
  VALLOW_ASSIGN_OR_RETURN(IndexRef ix, fetchIndex());
  for (int i = 0; i < blocks; i += step) {
    std::string_view k = offsets(ix, i).key;
    if (k.substr(0, prefix.size()) == prefix) res.emplace_back(k);
  }
  return res;
}

Status Table::decompress(Block* b, std::string_view in, bool cached) const {
  switch (opt_.Compression) {
    case options::CompressionNone:
      if (b->storage.empty()) return ParseBlock(in, b);
      return ParseBlock(b->storage, b);
    case options::CompressionSnappy: {
      size_t n = 0;
      if (!snappy::GetUncompressedLength(in.data(), in.size(), &n) ||
          n > kSnappyMaxRatio * in.size() + 64) {
        return y::Wrap(Status::Corruption("corrupt snappy header"), "failed to decompress");
      }
      // Every byte is written by the decoder (RawUncompress fails
      // otherwise): no need to clear the buffer first.
      z::EngineHeapBuffer out = z::NewEngineHeapBuffer(std::max<size_t>(n, 1), cached);
      if (!snappy::RawUncompress(in.data(), in.size(), out.get())) {
        return y::Wrap(Status::Corruption("corrupt snappy data"), "failed to decompress");
      }
      b->decoded = std::move(out);
      return ParseBlock(std::string_view(b->decoded.get(), n), b);
    }
    case options::CompressionZstd: {
      // The frame's declared size, else the most its blocks can decode to.
      // A damaged header may claim any size: never allocate beyond that
      // bound.
      long long bound = y::ZSTDDecompressBound(in);
      long long declared = y::ZSTDContentSize(in);
      uint64_t cap = static_cast<uint64_t>(declared >= 0 ? declared : bound);
      if (bound < 0 || cap > static_cast<uint64_t>(bound) || cap > kMaxDecodedBlock) {
        return y::Wrap(Status::Corruption("corrupt zstd frame"), "failed to decompress");
      }
      // The decoder writes the first *n bytes, the only ones used.
      z::EngineHeapBuffer out = z::NewEngineHeapBuffer(std::max<uint64_t>(cap, 1), cached);
      auto n = y::ZSTDDecompress(out.get(), cap, in);
      if (!n.ok()) return y::Wrap(n.status(), "failed to decompress");
      b->decoded = std::move(out);
      return ParseBlock(std::string_view(b->decoded.get(), *n), b);
    }
    default:
      return Status::NotSupported("Unsupported compression type");
  }
}

Result<std::shared_ptr<Block>> Table::block(int idx, bool use_cache) {
  // Misuse: block indexes come from the table's own index, never negative.
  y::AssertTruef(idx >= 0, "idx={}", idx);
  if (idx >= cheap_.OffsetsLength) return Status::InvalidArgument("block out of index");
  std::string key;
  if (opt_.BlockCache != nullptr) {
    key = blockCacheKey(idx);
    if (auto b = opt_.BlockCache->Get(key)) return b;
  }
  // Unencrypted tables keep the block spans: no index to fetch or walk.
  BlockOffsetView ko;
  if (opt_.DataKey != nullptr) {
    VALLOW_ASSIGN_OR_RETURN(IndexRef fetched, fetchIndex());
    ko = offsets(fetched, idx);
  } else {
    const uint64_t span = spans_[static_cast<size_t>(idx)];
    ko.offset = static_cast<uint32_t>(span >> 32);
    ko.len = static_cast<uint32_t>(span);
  }
  auto blk = std::make_shared<Block>();
  blk->offset = ko.offset;
  // readTableIndex checked that every block lies before the index.
  std::string_view stored;
  std::string big;  // see below
  if (mf_.is_open() && (opt_.DataKey != nullptr || opt_.Compression != options::CompressionNone)) {
    // The stored bytes are only an input to the copy that decryption or
    // decompression makes: read them with pread instead of through the
    // mapping, whose touched pages would stay resident in this process as
    // a second copy of every block beside the block cache. Only plain
    // blocks are used in place in the mapping.
    // The bytes live until the decoding below has copied them out: a
    // per-thread buffer for blocks of ordinary size, a local one for the
    // rare big block (one large inline value), so that no thread keeps a
    // big buffer.
    thread_local std::string scratch;
    std::string& buf = ko.len <= kScratchBlock ? scratch : big;
    if (buf.size() < ko.len) buf.resize(ko.len);
    Result<size_t> got = mf_.file()->ReadAt(ko.offset, buf.data(), ko.len);
    if (!got.ok() || *got != ko.len) {
      return y::Wrapf(got.ok() ? y::ErrEOF : got.status(),
                      "failed to read from file: {} at offset: {}, len: {}", fname_, ko.offset,
                      ko.len);
    }
    stored = std::string_view(buf.data(), ko.len);
  } else {
    stored = data_.substr(ko.offset, ko.len);
  }
  if (stored.size() != ko.len) {
    return y::Wrapf(y::ErrEOF, "failed to read from file: {} at offset: {}, len: {}", fname_,
                    ko.offset, ko.len);
  }
  std::string_view in = stored;
  if (opt_.DataKey != nullptr) {
    auto dec = DecryptStored(stored, opt_.DataKey->data());
    if (!dec.ok()) return y::Wrap(dec.status(), "while decrypt");
    blk->storage = std::move(dec).value();
    in = blk->storage;
  }
  // Blocks the cache will hold come from the engine heap, whose pages do
  // not linger once evicted; a block read past the cache (a compaction's,
  // a scan's that fills no cache) is freed by the same task soon after, in
  // the thread's own arena, which reuses its pages at once.
  const bool cached = use_cache && opt_.BlockCache != nullptr;
  if (opt_.Compression != options::CompressionNone) {
    std::string enc = std::move(blk->storage);
    std::string_view src = enc.empty() ? in : std::string_view(enc);
    Status s = decompress(blk.get(), src, cached);
    if (!s.ok()) {
      return y::Wrapf(s, "failed to decode compressed data in file: {} at offset: {}, len: {}",
                      fname_, ko.offset, ko.len);
    }
  } else {
    VALLOW_RETURN_IF_ERROR(decompress(blk.get(), in, cached));
  }
  if (opt_.ChkMode == options::VerifyBlock || opt_.ChkMode == options::VerifyTableAndBlock) {
    VALLOW_RETURN_IF_ERROR(blk->verifyCheckSum());
  }
  if (cached) opt_.BlockCache->Set(key, blk, blk->size());
  return blk;
}

Status Table::VerifyChecksum() {
  IndexRef ix;  // encrypted tables only; the others keep the block spans
  if (opt_.DataKey != nullptr) {
    VALLOW_ASSIGN_OR_RETURN(ix, fetchIndex());
  }
  for (int i = 0; i < cheap_.OffsetsLength; ++i) {
    BlockOffsetView ko;
    if (opt_.DataKey != nullptr) {
      ko = offsets(ix, i);
    } else {
      ko.offset = static_cast<uint32_t>(spans_[static_cast<size_t>(i)] >> 32);
    }
    auto b = block(i, true);
    if (!b.ok()) {
      return y::Wrapf(b.status(), "checksum validation failed for table: {}, block: {}, offset:{}",
                      fname_, i, ko.offset);
    }
    if (opt_.ChkMode == options::VerifyNone || opt_.ChkMode == options::VerifyTable) {
      VALLOW_RETURN_IF_ERROR(y::Wrapf(
          (*b)->verifyCheckSum(), "checksum validation failed for table: {}, block: {}, offset:{}",
          fname_, i, ko.offset));
    }
  }
  return Status();
}

}  // namespace vallow::table
