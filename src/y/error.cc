#include "y/error.h"

#include "base/fatal.h"

namespace vallow::y {

const Status ErrEOF = Status::Sentinel("ErrEOF: End of file");
const Status ErrChecksumMismatch = Status::Sentinel("checksum mismatch");
const Status ErrCommitAfterFinish = Status::Sentinel("Batch commit not permitted after finish");

Status Wrap(const Status& err, std::string_view msg) {
  if (err.ok()) return err;
  std::string text;
  text.reserve(msg.size() + 5 + err.message().size());
  text.append(msg).append(" err: ").append(err.message());
  return Status::WithMessage(err, text);
}

Status CombineErrors(const Status& one, const Status& other) {
  if (!one.ok() && !other.ok()) return Status::Error(one.message() + "; " + other.message());
  return one.ok() ? other : one;
}

void Fatal(std::string_view msg) { ::vallow::Fatal(msg); }

void Check(const Status& err) {
  if (!err.ok()) Fatal(Wrap(err, "").message());
}

void AssertTrue(bool b) {
  if (!b) Fatal("Assert failed");
}

}  // namespace vallow::y
