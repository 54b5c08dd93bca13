/*
 * Formats error texts and attaches them to the causing error through Status::WithMessage, or to a
 * new Status where there is no single cause to keep.
 */
#include "base/error.h"

#include <string.h>

namespace vallow {

const Status ErrEOF = Status::Sentinel(Code::kNotFound, "ErrEOF: End of file");

Status Wrap(const Status& err, std::string_view msg) {
  if (err.ok()) return err;
  std::string text;
  text.reserve(msg.size() + 5 + err.message().size());
  text.append(msg).append(" err: ").append(err.message());
  return Status::WithMessage(err, text);
}

Status WrapPath(const Status& err, std::string_view msg, std::string_view path, Code code_if_ok) {
  std::string text = fmt::format("{}. Path={}. Error={}", msg, path,
                                 err.ok() ? std::string_view("<nil>") : err.message());
  return err.ok() ? Status::Error(code_if_ok, text) : Status::WithMessage(err, text);
}

Status CombineErrors(const Status& one, const Status& other) {
  if (!one.ok() && !other.ok()) {
    // A new Status takes just the code of `one`, so Is() cannot be relied on to find either
    // sentinel afterwards.
    return Status::Error(one.code(), one.message() + "; " + other.message());
  }
  // At most one is an error here; it comes back unchanged, identity included.
  return one.ok() ? other : one;
}

Status ErrnoError(std::string_view op, std::string_view name, int err) {
  std::string text(op);
  // With ENOENT, "open" and "f" give "open f: No such file or directory".
  text.append(" ").append(name).append(": ").append(::strerror(err));
  return Status::IOError(text);
}

}  // namespace vallow
