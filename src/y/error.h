// Error helpers shared by every package: the sentinels of y, the wrapping
// helpers (defined in base/error.h so that z can use them too, and named here
// as y::Wrap, y::Wrapf, y::CombineErrors, y::ErrEOF), and the fatal checks that
// end the process when an internal invariant is broken (never for bad input).
//
// Message formats are fixed because callers and operators read them:
//   Wrap(err, msg)          -> "<msg> err: <err>"
//   Wrapf(err, fmt, args)   -> "<formatted> error: <err>"
//   CombineErrors(a, b)     -> "<a>; <b>"
// Wrapped errors keep the code and identity of the error they wrap (Status::Is).
#ifndef VALLOW_Y_ERROR_H_
#define VALLOW_Y_ERROR_H_

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/status.h"

namespace vallow::y {

using ::vallow::CombineErrors;
using ::vallow::ErrEOF;  // "ErrEOF: End of file"
using ::vallow::Wrap;
using ::vallow::Wrapf;
using ::vallow::WrapPath;

extern const Status ErrChecksumMismatch;   // "checksum mismatch"
extern const Status ErrCommitAfterFinish;  // "Batch commit not permitted after finish"

// Logs a fatal line through the process logger and ends the process with
// status 1. Only for broken invariants.
[[noreturn]] void Fatal(std::string_view msg);

// Ends the process when `err` is an error.
void Check(const Status& err);
// Ends the process with "Assert failed" when `b` is false.
void AssertTrue(bool b);
template <typename... Args>
void AssertTruef(bool b, fmt::format_string<Args...> format, Args&&... args) {
  if (!b) Fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vallow::y

#endif  // VALLOW_Y_ERROR_H_
