#include "skl/iterator.h"

#include "y/error.h"

namespace vallow::skl {

Iterator::Iterator(Skiplist* list) : list_(list) { list_->IncrRef(); }

// Close() of a skiplist iterator only drops its reference and cannot fail.
Iterator::~Iterator() { (void)Close(); }

Status Iterator::Close() {
  if (list_ != nullptr) {
    node_ = nullptr;
    Skiplist* list = list_;
    list_ = nullptr;
    list->DecrRef();  // may free the list
  }
  return Status();
}

std::string_view Iterator::Key() const { return list_->KeyOf(node_); }

y::ValueStruct Iterator::Value() const { return list_->ValueOf(node_); }

uint64_t Iterator::ValueUint64() const { return list_->ValueWordOf(node_); }

void Iterator::Next() {
  // Misuse: Next() needs a valid iterator.
  y::AssertTrue(Valid());
  node_ = list_->NextOf(node_, 0);
}

void Iterator::Prev() {
  // Misuse: Prev() needs a valid iterator.
  y::AssertTrue(Valid());
  bool exact;
  node_ = list_->FindNear(Key(), /*less=*/true, /*allow_equal=*/false, &exact);
}

void Iterator::Seek(std::string_view target) {
  bool exact;
  node_ = list_->FindNear(target, /*less=*/false, /*allow_equal=*/true, &exact);
}

void Iterator::SeekForPrev(std::string_view target) {
  bool exact;
  node_ = list_->FindNear(target, /*less=*/true, /*allow_equal=*/true, &exact);
}

void Iterator::SeekToFirst() { node_ = list_->NextOf(list_->head_, 0); }

void Iterator::SeekToLast() { node_ = list_->FindLast(); }

void UniIterator::Rewind() {
  if (reversed_) {
    iter_.SeekToLast();
  } else {
    iter_.SeekToFirst();
  }
}

void UniIterator::Seek(std::string_view key) {
  if (reversed_) {
    iter_.SeekForPrev(key);
  } else {
    iter_.Seek(key);
  }
}

void UniIterator::Next() {
  if (reversed_) {
    iter_.Prev();
  } else {
    iter_.Next();
  }
}

}  // namespace vallow::skl
