#include "table/concat_iterator.h"

#include "y/error.h"
#include "y/key.h"

namespace vallow::table {

ConcatIterator::ConcatIterator(std::vector<std::shared_ptr<Table>> tables, IterOptions opt)
    : iters_(tables.size()), tables_(std::move(tables)), options_(opt) {
  for (auto& t : tables_) t->IncrRef();
}

// A destructor has no caller to report to: owners that care call Close()
// first and check its status.
ConcatIterator::~ConcatIterator() { (void)Close(); }

void ConcatIterator::setIdx(int idx) {
  idx_ = idx;
  if (idx < 0 || idx >= static_cast<int>(tables_.size())) {
    cur_ = nullptr;
    return;
  }
  if (iters_[idx] == nullptr) iters_[idx] = tables_[idx]->NewIterator(options_);
  cur_ = iters_[idx].get();
}

void ConcatIterator::Rewind() {
  if (tables_.empty()) return;
  setIdx(options_.reversed ? static_cast<int>(tables_.size()) - 1 : 0);
  cur_->Rewind();
}

void ConcatIterator::Seek(std::string_view key) {
  const int n = static_cast<int>(tables_.size());
  int idx;
  if (!options_.reversed) {
    // First table whose biggest key is at or after `key`.
    int lo = 0, hi = n;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      if (y::CompareKeys(tables_[mid]->Biggest(), key) >= 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    idx = lo;
  } else {
    // Last table whose smallest key is at or before `key`.
    int lo = 0, hi = n;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      if (y::CompareKeys(tables_[mid]->Smallest(), key) > 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    idx = lo - 1;
  }
  if (idx < 0 || idx >= n) {
    setIdx(-1);
    return;
  }
  setIdx(idx);
  cur_->Seek(key);
}

void ConcatIterator::Next() {
  cur_->Next();
  while (!cur_->Valid()) {
    // A table that failed to read stops the walk here, reporting through
    // status(); moving on would skip its remaining keys unnoticed.
    if (!cur_->status().ok()) return;
    setIdx(options_.reversed ? idx_ - 1 : idx_ + 1);
    if (cur_ == nullptr) return;
    cur_->Rewind();
  }
}

Status ConcatIterator::Close() {
  if (closed_) return Status();
  closed_ = true;
  cur_ = nullptr;
  Status first;
  for (auto& t : tables_) {
    Status s = t->DecrRef();
    if (!s.ok() && first.ok()) first = s;
  }
  for (auto& it : iters_) {
    if (it == nullptr) continue;
    Status s = it->Close();
    if (!s.ok() && first.ok()) first = y::Wrap(s, "ConcatIterator");
  }
  return first;
}

}  // namespace vallow::table
