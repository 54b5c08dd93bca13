#include "base/status.h"

namespace vallow {

namespace {
const std::string kEmpty;
}  // namespace

Status Status::Error(std::string_view msg) {
  return Status(std::make_shared<const Rep>(Rep{std::string(msg), nullptr}));
}

Status Status::Sentinel(std::string_view msg) {
  // The identity of a sentinel is its own representation's address; wrapped
  // errors copy the pointer, never dereference it.
  auto rep = std::make_shared<Rep>(Rep{std::string(msg), nullptr});
  rep->id = rep.get();
  return Status(std::move(rep));
}

Status Status::WithMessage(const Status& cause, std::string_view msg) {
  const void* id = cause.rep_ ? cause.rep_->id : nullptr;
  return Status(std::make_shared<const Rep>(Rep{std::string(msg), id}));
}

const std::string& Status::message() const { return rep_ ? rep_->msg : kEmpty; }

bool Status::Is(const Status& sentinel) const {
  if (ok() || sentinel.ok()) return ok() == sentinel.ok();
  if (rep_ == sentinel.rep_) return true;
  return rep_->id != nullptr && rep_->id == sentinel.rep_->id;
}

bool operator==(const Status& a, const Status& b) {
  if (a.ok() || b.ok()) return a.ok() == b.ok();
  if (a.rep_->id != nullptr || b.rep_->id != nullptr) return a.rep_->id == b.rep_->id;
  return a.rep_->msg == b.rep_->msg;
}

}  // namespace vallow
