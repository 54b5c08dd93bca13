// Iterators over one table: the block iterator walks the entries of one
// decoded block, rebuilding each key from the block's base key; the table
// Iterator walks a table block by block, forwards or (IterOptions::reversed)
// backwards.
//
// Damaged blocks (entry headers pointing outside the block, keys shorter
// than a version suffix) make the iterator invalid with an error in
// status(), also returned by Close(); nothing is read outside a block.
//
// Ownership: a table Iterator holds one table reference from creation to
// Close() and the block it stands in. Key() is valid until the next move;
// Value() while the iterator stays in the same block.
// Thread safety: one thread per iterator; many iterators may share a table.
#ifndef VALLOW_TABLE_ITERATOR_H_
#define VALLOW_TABLE_ITERATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "table/block.h"
#include "table/table.h"
#include "y/iterator.h"

namespace vallow::table {

class BlockIterator {
 public:
  // Seek modes: search from the first entry, or from the current one on.
  static constexpr int kOrigin = 0;
  static constexpr int kCurrent = 1;

  void setBlock(std::shared_ptr<Block> b, uint64_t table_id, int block_id);
  // Forgets the block (data() becomes empty).
  void reset();
  bool loaded() const { return block_ != nullptr; }

  void setIdx(int i);
  void seekToFirst() { setIdx(0); }
  void seekToLast() { setIdx(static_cast<int>(num_) - 1); }
  void next() { setIdx(idx_ + 1); }
  void prev() { setIdx(idx_ - 1); }
  // Smallest index >= start (0 for kOrigin, the current for kCurrent) whose
  // key is at or after `key`; end-of-data when none.
  void seek(std::string_view key, int whence);

  bool valid() const { return block_ != nullptr && !eof_ && err_.ok(); }
  bool eof() const { return eof_; }
  const Status& err() const { return err_; }
  std::string_view key() const { return key_; }
  std::string_view val() const { return val_; }

 private:
  // Ends the iteration with a corruption error naming entry [start, end).
  void corrupt(uint32_t start, uint32_t end);

  std::shared_ptr<Block> block_;
  std::string_view data_;  // the entries region of the block
  uint32_t num_ = 0;
  int idx_ = 0;
  bool eof_ = false;
  Status err_;  // corruption only; end-of-data is eof_
  std::string_view base_key_;
  std::string key_;
  std::string_view val_;
  uint16_t prev_overlap_ = 0;
  uint64_t table_id_ = 0;
  int block_id_ = 0;
};

// The base key (first entry's key) of decoded block `b`, a view of its
// bytes; a corruption error naming the table and block when damaged.
Status BlockBaseKey(const Block& b, uint64_t table_id, int block_id, std::string_view* base);

// A point search in one block: the first entry whose key is at or after
// internal key `key`. *found is false when every entry is before `key`;
// otherwise *entry_key holds that entry's key (rebuilt in the caller's
// buffer, which is reused without reallocating once big enough) and *val
// views its value in the block. A damaged entry is a corruption error
// naming the table and block, as the block iterator reports it.
Status SeekBlockEntry(const Block& b, std::string_view key, uint64_t table_id, int block_id,
                      std::string* entry_key, std::string_view* val, bool* found);

class Iterator : public y::Iterator {
 public:
  // Takes over one reference of `t` that the caller added.
  Iterator(std::shared_ptr<Table> t, IterOptions opt);
  ~Iterator() override;

  void Rewind() override;
  void Seek(std::string_view key) override;
  void Next() override;
  bool Valid() const override { return err_.ok() && bi_.valid(); }
  std::string_view Key() const override { return bi_.key(); }
  y::ValueStruct Value() const override;
  // The value decoded from a copy of its bytes kept in `*buf`.
  y::ValueStruct ValueCopy(std::string* buf) const;
  // Releases the block and the table reference; returns the table's
  // DecrRef error, or the corruption that stopped the iteration.
  Status Close() override;

  // Ok, or the error (damaged block, failed read or checksum) that made it
  // invalid.
  Status status() const override { return err_; }

 private:
  void seekToFirst();
  void seekToLast();
  // Seeks `key` in block block_idx, taken from *held when it is that one.
  void seekHelper(int block_idx, std::string_view key, Table::HeldBlock* held);
  void seekFrom(std::string_view key);
  void seekForPrev(std::string_view key);
  void next();
  void prev();
  bool loadBlock(int idx);
  void takeBlockError();

  std::shared_ptr<Table> t_;
  IndexRef index_;  // encrypted tables only
  int bpos_ = 0;
  BlockIterator bi_;
  Status err_;
  IterOptions opt_;
  bool closed_ = false;
};

}  // namespace vallow::table

#endif  // VALLOW_TABLE_ITERATOR_H_
