// Error helpers shared by every package: wrapping an error with context on
// its way up, combining two errors, and the fatal checks that end the process
// when an internal invariant is broken (never for bad input).
//
// Message formats are fixed because callers and operators read them:
//   Wrap(err, msg)          -> "<msg> err: <err>"
//   Wrapf(err, fmt, args)   -> "<formatted> error: <err>"
//   CombineErrors(a, b)     -> "<a>; <b>"
// Wrapped errors keep the identity of the error they wrap (Status::Is).
#ifndef VALLOW_Y_ERROR_H_
#define VALLOW_Y_ERROR_H_

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace vallow::y {

extern const Status ErrEOF;                // "ErrEOF: End of file"
extern const Status ErrChecksumMismatch;   // "checksum mismatch"
extern const Status ErrCommitAfterFinish;  // "Batch commit not permitted after finish"

// Ok when `err` is ok; else "<msg> err: <err>".
Status Wrap(const Status& err, std::string_view msg);

// Ok when `err` is ok; else the formatted text followed by " error: <err>".
template <typename... Args>
Status Wrapf(const Status& err, fmt::format_string<Args...> format, Args&&... args) {
  if (err.ok()) return err;
  return Status::WithMessage(
      err, fmt::format(format, std::forward<Args>(args)...) + " error: " + err.message());
}

// Both errors: "<one>; <other>"; one error: that one; none: ok.
Status CombineErrors(const Status& one, const Status& other);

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

// Returns the value of `r`, or ends the process with its error.
template <typename T>
T Check2(Result<T> r) {
  if (!r.ok()) Check(r.status());
  return std::move(r).value();
}

}  // namespace vallow::y

#endif  // VALLOW_Y_ERROR_H_
