/*
 * Merges two ordered children by keeping small_ on the one whose entry comes next in the walk
 * direction. Each positioning or step moves a child, then reorders the pair and saves the yielded
 * key. Longer lists become nested pairs, so a merge can itself be a child.
 */
#include "table/merge_iterator.h"

#include "y/error.h"
#include "y/key.h"

namespace vallow::table {

MergeIterator::MergeIterator(std::unique_ptr<y::Iterator> left, std::unique_ptr<y::Iterator> right,
                             bool reverse)
    : small_(&left_), reverse_(reverse) {
  left_.iter = std::move(left);
  right_.iter = std::move(right);
}

// Restores small_ after a child moved. Going forward, keys 5 in small_ and 3 in the other cause a
// swap; in reverse they do not.
void MergeIterator::fix() {
  Node* big = bigger();
  if (!big->valid) return;
  if (!small_->valid) {
    swapSmall();
    return;
  }
  int cmp = y::CompareKeys(small_->key, big->key);
  if (cmp == 0) {
    // The left child wins ties: skip the right child's duplicate.
    right_.next();
    if (small_ == &right_) swapSmall();
    return;
  }
  if (cmp < 0) {
    if (reverse_) swapSmall();
  } else {
    if (!reverse_) swapSmall();
  }
}

void MergeIterator::Rewind() {
  left_.rewind();
  right_.rewind();
  fix();
  if (small_->valid) cur_key_.assign(small_->key);
}

void MergeIterator::Seek(std::string_view key) {
  left_.seek(key);
  right_.seek(key);
  fix();
  if (small_->valid) cur_key_.assign(small_->key);
}

// Steps until the key differs from cur_key_, which is an owned copy because a child's key view may
// not survive its own move.
void MergeIterator::Next() {
  // A failed child ends the walk: Valid() is false from here on.
  while (small_->valid && small_->key == cur_key_ && !left_.failed && !right_.failed) {
    small_->next();
    fix();
  }
  if (small_->valid) cur_key_.assign(small_->key);
}

Status MergeIterator::status() const {
  if (left_.failed) return left_.iter->status();
  if (right_.failed) return right_.iter->status();
  return Status();
}

Status MergeIterator::Close() {
  // Both children are closed before either status is checked, so an error on the left cannot leave
  // the right open.
  Status l = left_.iter->Close();
  Status r = right_.iter->Close();
  left_.valid = right_.valid = false;
  if (!l.ok()) return y::Wrap(l, "MergeIterator");
  if (!r.ok()) return y::Wrap(r, "MergeIterator");
  return Status();
}

std::unique_ptr<y::Iterator> NewMergeIterator(std::vector<std::unique_ptr<y::Iterator>> iters,
                                              bool reverse) {
  switch (iters.size()) {
    case 0:
      return nullptr;
    case 1:
      return std::move(iters[0]);
    case 2:
      return std::make_unique<MergeIterator>(std::move(iters[0]), std::move(iters[1]), reverse);
  }
  // The halves stay contiguous and in order, so earlier iterators end up on the left, where ties
  // are won.
  size_t mid = iters.size() / 2;
  std::vector<std::unique_ptr<y::Iterator>> lo, hi;
  for (size_t i = 0; i < iters.size(); ++i) {
    (i < mid ? lo : hi).push_back(std::move(iters[i]));
  }
  return std::make_unique<MergeIterator>(NewMergeIterator(std::move(lo), reverse),
                                         NewMergeIterator(std::move(hi), reverse), reverse);
}

}  // namespace vallow::table
