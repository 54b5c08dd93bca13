// MergeIterator: merges any number of iterators (memtables, level-0 tables,
// level concatenations) as a balanced binary tree of two-way merges.
//
// List order is precedence: when two children hold the same internal key,
// the earlier child's entry is yielded and the other's skipped, so every
// internal key (user key and version) comes out once.
//
// A child that fails stops the merge: it is not Valid() and status()
// reports the child's error (the left child's first), until the next Rewind
// or Seek. Without that, a failed child would look exhausted and its keys
// would silently vanish from the merged order.
//
// Ownership: owns its children; closing the top of a tree closes every
// iterator below it. A new MergeIterator must be rewound or sought first.
// Thread safety: one thread per iterator.
#ifndef VALLOW_TABLE_MERGE_ITERATOR_H_
#define VALLOW_TABLE_MERGE_ITERATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "y/iterator.h"

namespace vallow::table {

class MergeIterator : public y::Iterator {
 public:
  // REQUIRES: all children iterate in direction `reverse`.
  MergeIterator(std::unique_ptr<y::Iterator> left, std::unique_ptr<y::Iterator> right,
                bool reverse);

  void Rewind() override;
  void Seek(std::string_view key) override;
  void Next() override;
  bool Valid() const override { return small_->valid && !left_.failed && !right_.failed; }
  std::string_view Key() const override { return small_->key; }
  y::ValueStruct Value() const override { return small_->iter->Value(); }
  Status status() const override;
  Status Close() override;

 private:
  struct Node {
    bool valid = false;
    // Not valid because the child stopped on an error (not exhausted).
    bool failed = false;
    std::string_view key;
    std::unique_ptr<y::Iterator> iter;

    void setKey() {
      valid = iter->Valid();
      if (valid) {
        key = iter->Key();
        failed = false;
      } else {
        // Asked only when the child stops, so the walk pays nothing per key.
        failed = !iter->status().ok();
      }
    }
    void next() {
      iter->Next();
      setKey();
    }
    void rewind() {
      iter->Rewind();
      setKey();
    }
    void seek(std::string_view k) {
      iter->Seek(k);
      setKey();
    }
  };

  Node* bigger() { return small_ == &left_ ? &right_ : &left_; }
  void swapSmall() { small_ = bigger(); }
  void fix();

  Node left_;
  Node right_;
  Node* small_;
  std::string cur_key_;
  bool reverse_;
};

// No iterators: null; one: that iterator; more: a balanced tree of
// MergeIterators, the list split at n / 2.
std::unique_ptr<y::Iterator> NewMergeIterator(std::vector<std::unique_ptr<y::Iterator>> iters,
                                              bool reverse);

}  // namespace vallow::table

#endif  // VALLOW_TABLE_MERGE_ITERATOR_H_
