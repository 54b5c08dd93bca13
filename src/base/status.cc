/*
 * Builds and compares errors held as shared records of message, code and identity pointer. Error
 * leaves the identity null, Sentinel points it at its own record, and WithMessage copies it from
 * the cause, so a reworded error still matches its sentinel. Is and operator== match on that
 * pointer; only operator== falls back to comparing text.
 */
#include "base/status.h"

namespace vallow {

namespace {
// message() returns a reference, so a status without a record needs a string that outlives the
// call.
const std::string kEmpty;
}  // namespace

const char* CodeName(Code c) {
  switch (c) {
    case Code::kOk:
      return "OK";
    case Code::kNotFound:
      return "NotFound";
    case Code::kCorruption:
      return "Corruption";
    case Code::kIOError:
      return "IOError";
    case Code::kInvalidArgument:
      return "InvalidArgument";
    case Code::kAborted:
      return "Aborted";
    case Code::kNotSupported:
      return "NotSupported";
    case Code::kFailedPrecondition:
      return "FailedPrecondition";
    case Code::kCancelled:
      return "Cancelled";
    case Code::kInternal:
      return "Internal";
  }
  return "Unknown";
}

Status Status::Error(Code code, std::string_view msg) {
  // An ok code would make an error that claims success; treat it as internal.
  if (code == Code::kOk) code = Code::kInternal;
  return Status(std::make_shared<const Rep>(Rep{std::string(msg), code, nullptr}));
}

Status Status::Sentinel(Code code, std::string_view msg) {
  // The identity of a sentinel is its own representation's address; wrapped
  // errors copy the pointer, never dereference it.
  if (code == Code::kOk) code = Code::kInternal;
  auto rep = std::make_shared<Rep>(Rep{std::string(msg), code, nullptr});
  rep->id = rep.get();
  return Status(std::move(rep));
}

Status Status::WithMessage(const Status& cause, std::string_view msg) {
  const void* id = cause.rep_ ? cause.rep_->id : nullptr;
  const Code code = cause.rep_ ? cause.rep_->code : Code::kInternal;
  return Status(std::make_shared<const Rep>(Rep{std::string(msg), code, id}));
}

const std::string& Status::message() const { return rep_ ? rep_->msg : kEmpty; }

bool Status::Is(const Status& sentinel) const {
  // Settles success first, because the lines below dereference both rep_ pointers unchecked.
  if (ok() || sentinel.ok()) return ok() == sentinel.ok();
  if (rep_ == sentinel.rep_) return true;
  return rep_->id != nullptr && rep_->id == sentinel.rep_->id;
}

bool operator==(const Status& a, const Status& b) {
  if (a.ok() || b.ok()) return a.ok() == b.ok();
  // One non-null identity is enough to rule out text: a sentinel and a plain Error with the same
  // message are unequal.
  if (a.rep_->id != nullptr || b.rep_->id != nullptr) return a.rep_->id == b.rep_->id;
  return a.rep_->msg == b.rep_->msg;
}

}  // namespace vallow
