/*
 * Walks the sorted entries of a table by pairing a block number with an entry index inside that
 * block. A move picks its direction from the options, fetches the block it needs, lets the block
 * cursor rebuild one key from the block's base key and the entry's own suffix, then copies up any
 * corruption error. Running off one block leads into its neighbour, while an error stops the move
 * there. The point search reads the same entry layout but compares keys in place, rebuilding just
 * the key it returns.
 */
#include "table/iterator.h"

#include <cstring>

#include "y/error.h"
#include "y/key.h"

namespace vallow::table {

// ---- BlockIterator ----

void BlockIterator::setBlock(std::shared_ptr<Block> b, uint64_t table_id, int block_id) {
  // data_, base_key_ and val_ are views into bytes that block_ owns, so they are replaced together
  // with it. An empty base_key_ makes the next setIdx read the new block's base key, and
  // prev_overlap_ must be zero because the cleared key_ shares no bytes with it.
  block_ = std::move(b);
  data_ = block_->data.substr(0, block_->entriesIndexStart);
  num_ = block_->numEntries;
  table_id_ = table_id;
  block_id_ = block_id;
  idx_ = 0;
  eof_ = false;
  err_ = Status();
  base_key_ = {};
  key_.clear();
  val_ = {};
  prev_overlap_ = 0;
}

void BlockIterator::reset() {
  block_.reset();
  data_ = {};
  num_ = 0;
  idx_ = 0;
  eof_ = true;
  err_ = Status();
  base_key_ = {};
  key_.clear();
  val_ = {};
  prev_overlap_ = 0;
}

namespace {

Status corruptEntry(uint64_t table_id, int block_id, int idx, size_t data_len, uint32_t start,
                    uint32_t end, uint32_t num) {
  return Status::Corruption(fmt::format(
      "corrupt block entry: Table ID: {} Block ID: {} Entry Idx: {} Data len: {} StartOffset: {} "
      "EndOffset: {} EntryOffsets len: {}",
      table_id, block_id, idx, data_len, start, end, num));
}

}  // namespace

void BlockIterator::corrupt(uint32_t start, uint32_t end) {
  eof_ = true;
  err_ = corruptEntry(table_id_, block_id_, idx_, data_.size(), start, end, num_);
}

Status BlockBaseKey(const Block& b, uint64_t table_id, int block_id, std::string_view* base) {
  const std::string_view data = b.data.substr(0, b.entriesIndexStart);
  // ParseBlock guarantees numEntries > 0 and that the first header lies
  // inside the entries.
  uint16_t base_len;
  // The first entry holds the whole base key as its suffix: the length is in bytes 2 and 3, the
  // key starts at byte 4. A length of 20 therefore needs at least 24 bytes of entries.
  std::memcpy(&base_len, data.data() + 2, 2);
  if (4 + uint32_t{base_len} > data.size() || base_len < y::kTsSize) {
    return corruptEntry(table_id, block_id, 0, data.size(), 0, static_cast<uint32_t>(data.size()),
                        b.numEntries);
  }
  *base = data.substr(4, base_len);
  return Status();
}

Status SeekBlockEntry(const Block& b, std::string_view key, uint64_t table_id, int block_id,
                      std::string* entry_key, std::string_view* val, bool* found) {
  *found = false;
  // Without this check the unsigned subtraction for key_user below would wrap around to a huge
  // length.
  if (key.size() < y::kTsSize) return Status::InvalidArgument("lookup key has no version");
  const std::string_view data = b.data.substr(0, b.entriesIndexStart);
  const uint32_t num = b.numEntries;
  std::string_view base;
  VALLOW_RETURN_IF_ERROR(BlockBaseKey(b, table_id, block_id, &base));
  // Entry i's header, checked: its key is base[:overlap] + the `diff`
  // bytes at suffix, its value the rest up to `end`; false when damaged.
  uint32_t start = 0, end = 0;
  uint16_t overlap = 0, diff = 0;
  const char* suffix = nullptr;
  auto header = [&](uint32_t i) {
    start = b.EntryOffset(i);
    end = i + 1 < num ? b.EntryOffset(i + 1) : static_cast<uint32_t>(data.size());
    // ParseBlock guarantees start + 4 <= end <= data.size().
    std::memcpy(&overlap, data.data() + start, 2);
    std::memcpy(&diff, data.data() + start + 2, 2);
    suffix = data.data() + start + 4;
    return overlap <= base.size() && 4 + uint32_t{diff} <= end - start &&
           size_t{overlap} + diff >= y::kTsSize;
  };
  // Bytes [off, off + len) of the current entry's key against p[0, len),
  // read in place from the base key and the suffix.
  auto comparePart = [&](size_t off, const char* p, size_t len) {
    // The range may straddle the base key and the suffix. With overlap 6, off 4 and len 8, two
    // bytes come from base[4..6) and the other six from the start of suffix; with off 10, all come
    // from suffix + 4.
    const size_t from_base = off < overlap ? std::min(len, overlap - off) : 0;
    if (from_base > 0) {
      if (int c = std::memcmp(base.data() + off, p, from_base); c != 0) return c;
    }
    if (len == from_base) return 0;
    return std::memcmp(suffix + (off + from_base - overlap), p + from_base, len - from_base);
  };
  // y::CompareKeys(current entry's key, key) without rebuilding the key:
  // user keys first, then the version bytes.
  const size_t key_user = key.size() - y::kTsSize;
  auto compareEntry = [&] {
    // User keys and versions are compared apart, since in one bytewise pass the version bytes of
    // "ab" would be matched against the "c" of "abc". On an equal prefix the shorter user key
    // sorts first.
    const size_t user = size_t{overlap} + diff - y::kTsSize;
    if (int c = comparePart(0, key.data(), std::min(user, key_user)); c != 0) return c;
    if (user != key_user) return user < key_user ? -1 : 1;
    return comparePart(user, key.data() + key_user, y::kTsSize);
  };
  uint32_t lo = 0, hi = num;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (!header(mid)) {
      return corruptEntry(table_id, block_id, static_cast<int>(mid), data.size(), start, end, num);
    }
    if (compareEntry() >= 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo == num) return Status();
  // The last probe may have been another entry, so the header variables are loaded again for lo
  // before the key and value are taken from them.
  if (!header(lo)) {
    return corruptEntry(table_id, block_id, static_cast<int>(lo), data.size(), start, end, num);
  }
  entry_key->assign(base.data(), overlap);
  entry_key->append(suffix, diff);
  *val = data.substr(start + 4 + diff, end - start - 4 - diff);
  *found = true;
  return Status();
}

// Moves to entry i and rebuilds its key and value. An index outside the block sets eof_ but still
// stores idx_, so prev() from num_ lands on the last entry. A corruption error sticks across moves
// until seek, setBlock or reset clears it.
void BlockIterator::setIdx(int i) {
  idx_ = i;
  if (block_ == nullptr || i < 0 || static_cast<uint32_t>(i) >= num_) {
    eof_ = true;
    return;
  }
  eof_ = false;
  if (!err_.ok()) return;
  if (base_key_.empty()) {
    // ParseBlock guarantees the first header lies inside the entries.
    uint16_t diff;
    std::memcpy(&diff, data_.data() + 2, 2);
    if (4 + uint32_t{diff} > data_.size() || diff < y::kTsSize) {
      corrupt(0, static_cast<uint32_t>(data_.size()));
      return;
    }
    base_key_ = data_.substr(4, diff);
  }
  uint32_t start = block_->EntryOffset(static_cast<uint32_t>(i));
  uint32_t end = static_cast<uint32_t>(i) + 1 < num_
                     ? block_->EntryOffset(static_cast<uint32_t>(i) + 1)
                     : static_cast<uint32_t>(data_.size());
  // ParseBlock guarantees start + 4 <= end <= data_.size().
  uint16_t overlap, diff;
  std::memcpy(&overlap, data_.data() + start, 2);
  std::memcpy(&diff, data_.data() + start + 2, 2);
  if (overlap > base_key_.size() || 4 + uint32_t{diff} > end - start ||
      size_t{overlap} + diff < y::kTsSize) {
    corrupt(start, end);
    return;
  }
  // Invariant: the first prev_overlap_ bytes of key_ equal base_key_'s.
  if (overlap > prev_overlap_) {
    // Only base bytes not yet in key_ are copied: going from overlap 3 to 5 writes bytes 3 and 4,
    // replacing what was left of the old suffix. Going from 5 to 2 just truncates.
    key_.resize(overlap);
    std::memcpy(key_.data() + prev_overlap_, base_key_.data() + prev_overlap_,
                overlap - prev_overlap_);
  } else {
    key_.resize(overlap);
  }
  prev_overlap_ = overlap;
  key_.append(data_.data() + start + 4, diff);
  val_ = data_.substr(start + 4 + diff, end - start - 4 - diff);
}

void BlockIterator::seek(std::string_view key, int whence) {
  err_ = Status();
  int lo = whence == kCurrent ? std::max(idx_, 0) : 0;
  int hi = static_cast<int>(num_);
  // Binary search for the first key not before the target. With four entries and the answer at 2,
  // it probes 2, then 1, and ends with lo at 2; the final setIdx is needed because the last probe
  // was 1.
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    setIdx(mid);
    if (!err_.ok()) return;
    if (y::CompareKeys(key_, key) >= 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  setIdx(lo);
}

// ---- Iterator ----

Iterator::Iterator(std::shared_ptr<Table> t, IterOptions opt) : t_(std::move(t)), opt_(opt) {
  // Only an encrypted table's seeks search its index; an unencrypted one
  // keeps its routing keys. A failed fetch is retried, and reported, by
  // the first seek.
  if (t_->Opts().DataKey != nullptr) {
    if (auto ix = t_->fetchIndex(); ix.ok()) index_ = std::move(ix).value();
  }
}

// A destructor has no caller to report to: owners that care call Close()
// first and check its status.
Iterator::~Iterator() { (void)Close(); }

// Later calls do nothing and return Ok, so the destructor cannot drop the table reference twice. A
// DecrRef error takes precedence over an iteration error.
Status Iterator::Close() {
  if (closed_) return Status();
  closed_ = true;
  bi_.reset();
  index_ = IndexRef();
  Status s = t_->DecrRef();
  if (!s.ok()) return s;
  return err_;
}

void Iterator::takeBlockError() {
  if (!bi_.err().ok()) err_ = bi_.err();
}

bool Iterator::loadBlock(int idx) {
  auto b = t_->block(idx, !opt_.no_cache);
  if (!b.ok()) {
    err_ = b.status();
    bi_.reset();
    return false;
  }
  bi_.setBlock(std::move(b).value(), t_->ID(), idx);
  return true;
}

void Iterator::seekToFirst() {
  err_ = Status();
  bpos_ = 0;
  if (!loadBlock(0)) return;
  bi_.seekToFirst();
  takeBlockError();
}

void Iterator::seekToLast() {
  err_ = Status();
  bpos_ = t_->NumBlocks() - 1;
  if (!loadBlock(bpos_)) return;
  bi_.seekToLast();
  takeBlockError();
}

void Iterator::seekHelper(int block_idx, std::string_view key, Table::HeldBlock* held) {
  bpos_ = block_idx;
  if (held->idx == block_idx) {
    bi_.setBlock(std::move(held->block), t_->ID(), block_idx);
    // The block has been moved out, so the holder is marked empty to keep a later call from
    // installing the moved-from pointer.
    held->idx = -1;
  } else if (!loadBlock(block_idx)) {
    return;
  }
  bi_.seek(key, BlockIterator::kOrigin);
  takeBlockError();
}

void Iterator::seekFrom(std::string_view key) {
  err_ = Status();
  if (t_->Opts().DataKey != nullptr && index_.index == nullptr) {
    auto ix = t_->fetchIndex();
    if (!ix.ok()) {
      err_ = ix.status();
      bi_.reset();
      return;
    }
    index_ = std::move(ix).value();
  }
  const int n = t_->NumBlocks();
  Table::HeldBlock held;
  Result<int> after = t_->locate(key, &index_, !opt_.no_cache, &held);
  if (!after.ok()) {
    err_ = after.status();
    bi_.reset();
    return;
  }
  const int lo = *after;
  if (lo == 0) {
    seekHelper(0, key, &held);
    return;
  }
  // The match may lie in block lo - 1 or, if every entry there is before the key, at the start of
  // block lo. When lo equals n there is no further block, and the cursor stays just past the last
  // entry, from where prev() can step back.
  seekHelper(lo - 1, key, &held);
  // Corruption and failed loads also set eof, so err_ is tested first; otherwise the search would
  // skip over a bad block.
  if (err_.ok() && bi_.eof() && lo != n) seekHelper(lo, key, &held);
}

void Iterator::seekForPrev(std::string_view key) {
  seekFrom(key);
  // prev() clears err_ on entry, so a failed seek has to return before it. Otherwise, with keys
  // 10, 20 and 30, seeking 25 lands on 30 and prev() steps back to 20.
  if (!err_.ok()) return;
  if (bi_.valid() && bi_.key() == key) return;
  prev();
}

void Iterator::next() {
  err_ = Status();
  const int n = t_->NumBlocks();
  while (true) {
    if (bpos_ < 0 || bpos_ >= n) {
      bi_.reset();
      return;
    }
    if (!bi_.loaded()) {
      // A failed load leaves bpos_ as it is and no block loaded, so another call tries the same
      // block again.
      if (!loadBlock(bpos_)) return;
      bi_.seekToFirst();
      takeBlockError();
      return;
    }
    bi_.next();
    takeBlockError();
    if (!err_.ok() || !bi_.eof()) return;
    ++bpos_;
    bi_.reset();
  }
}

void Iterator::prev() {
  err_ = Status();
  const int n = t_->NumBlocks();
  while (true) {
    if (bpos_ < 0 || bpos_ >= n) {
      bi_.reset();
      return;
    }
    if (!bi_.loaded()) {
      if (!loadBlock(bpos_)) return;
      bi_.seekToLast();
      takeBlockError();
      return;
    }
    bi_.prev();
    takeBlockError();
    if (!err_.ok() || !bi_.eof()) return;
    --bpos_;
    bi_.reset();
  }
}

void Iterator::Rewind() {
  if (opt_.reversed) {
    seekToLast();
  } else {
    seekToFirst();
  }
}

void Iterator::Seek(std::string_view key) {
  if (opt_.reversed) {
    seekForPrev(key);
  } else {
    seekFrom(key);
  }
}

void Iterator::Next() {
  if (opt_.reversed) {
    prev();
  } else {
    next();
  }
}

y::ValueStruct Iterator::Value() const {
  y::ValueStruct v;
  v.Decode(bi_.val());
  v.Version = y::ParseTs(bi_.key());
  return v;
}

y::ValueStruct Iterator::ValueCopy(std::string* buf) const {
  // Decoding reads from buf, not from the block, so the caller must keep buf unchanged while using
  // the result.
  buf->assign(bi_.val());
  y::ValueStruct v;
  v.Decode(*buf);
  v.Version = y::ParseTs(bi_.key());
  return v;
}

}  // namespace vallow::table
