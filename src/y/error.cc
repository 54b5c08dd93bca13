/*
 * Defines the shared error sentinels and the checks that end the process, all of them through one
 * Fatal.
 */
#include "y/error.h"

#include "base/fatal.h"

namespace vallow::y {

const Status ErrChecksumMismatch = Status::Sentinel(Code::kCorruption, "checksum mismatch");
const Status ErrCommitAfterFinish =
    Status::Sentinel(Code::kFailedPrecondition, "Batch commit not permitted after finish");

// The leading :: matters: an unqualified call would recurse into this function.
void Fatal(std::string_view msg) { ::vallow::Fatal(msg); }

void Check(const Status& err) {
  if (!err.ok()) Fatal(Wrap(err, "").message());
}

void AssertTrue(bool b) {
  if (!b) Fatal("Assert failed");
}

}  // namespace vallow::y
