// The one set of helpers that build errors from other errors, shared by every
// package (z returns errors without knowing y, so they live at the bottom; y
// re-exports them as y::Wrap, y::Wrapf, ...).
//
// Message formats are fixed because callers and operators read them:
//   Wrap(err, msg)                 -> "<msg> err: <err>"
//   Wrapf(err, fmt, args)          -> "<formatted> error: <err>"
//   WrapPath(err, msg, path)       -> "<msg>. Path=<path>. Error=<err>"
//   CombineErrors(a, b)            -> "<a>; <b>"
//   ErrnoError(op, name, errno)    -> "<op> <name>: <strerror(errno)>"
// A wrapped error keeps the code and identity of the error it wraps, so
// Status::Is() still finds a sentinel under any number of wraps.
//
// Thread safety: plain functions of values; safe from any thread.
#ifndef VALLOW_BASE_ERROR_H_
#define VALLOW_BASE_ERROR_H_

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace vallow {

// The one end-of-file error: a read that found fewer bytes than it needs at
// the end of a file or a buffer. "ErrEOF: End of file", code kNotFound.
extern const Status ErrEOF;

// Ok when `err` is ok; else "<msg> err: <err>".
Status Wrap(const Status& err, std::string_view msg);

// Ok when `err` is ok; else the formatted text followed by " error: <err>".
template <typename... Args>
Status Wrapf(const Status& err, fmt::format_string<Args...> format, Args&&... args) {
  if (err.ok()) return err;
  return Status::WithMessage(
      err, fmt::format(format, std::forward<Args>(args)...) + " error: " + err.message());
}

// "<msg>. Path=<path>. Error=<err>", the form of errors about one file or
// directory. An ok `err` prints as "<nil>" and makes an error of code
// `code_if_ok` (a problem found by the caller, with no cause below it).
Status WrapPath(const Status& err, std::string_view msg, std::string_view path,
                Code code_if_ok = Code::kInternal);

// Both errors: "<one>; <other>" with the code of `one`; one error: that one;
// none: ok.
Status CombineErrors(const Status& one, const Status& other);

// An I/O error "<op> <name>: <strerror(err)>" for a failed system call.
Status ErrnoError(std::string_view op, std::string_view name, int err);

}  // namespace vallow

#endif  // VALLOW_BASE_ERROR_H_
