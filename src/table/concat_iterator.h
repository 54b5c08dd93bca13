// ConcatIterator: walks a list of tables whose key ranges are sorted and do
// not overlap (one level above level 0), opening table iterators lazily.
//
// Ownership: holds one reference on every table from creation to Close(),
// and the table iterators it created.
// Thread safety: one thread per iterator.
#ifndef VALLOW_TABLE_CONCAT_ITERATOR_H_
#define VALLOW_TABLE_CONCAT_ITERATOR_H_

#include <memory>
#include <vector>

#include "table/iterator.h"
#include "table/table.h"
#include "y/iterator.h"

namespace vallow::table {

class ConcatIterator : public y::Iterator {
 public:
  // REQUIRES: `tables` sorted by key range, ranges disjoint.
  ConcatIterator(std::vector<std::shared_ptr<Table>> tables, IterOptions opt);
  ~ConcatIterator() override;

  void Rewind() override;
  void Seek(std::string_view key) override;
  void Next() override;
  bool Valid() const override { return cur_ != nullptr && cur_->Valid(); }
  std::string_view Key() const override { return cur_->Key(); }
  y::ValueStruct Value() const override { return cur_->Value(); }
  // The error of the table iterator that stopped the walk: the walk does
  // not step over a table that failed, it stays on it.
  Status status() const override { return cur_ != nullptr ? cur_->status() : Status(); }
  Status Close() override;

 private:
  void setIdx(int idx);

  int idx_ = -1;
  table::Iterator* cur_ = nullptr;
  std::vector<std::unique_ptr<table::Iterator>> iters_;
  std::vector<std::shared_ptr<Table>> tables_;
  IterOptions options_;
  bool closed_ = false;
};

inline std::unique_ptr<ConcatIterator> NewConcatIterator(std::vector<std::shared_ptr<Table>> tables,
                                                         IterOptions opt) {
  return std::make_unique<ConcatIterator>(std::move(tables), opt);
}

}  // namespace vallow::table

#endif  // VALLOW_TABLE_CONCAT_ITERATOR_H_
