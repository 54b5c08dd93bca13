// Result<T>: a value of type T, or the Status that explains why there is none.
//
// Thread safety: like T; a const Result may be read from many threads.
#ifndef VALLOW_RESULT_H_
#define VALLOW_RESULT_H_

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "vallow/status.h"

namespace vallow {

template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit from a value and from an error so that `return value;` and
  // `return status;` both read naturally.
  Result(T value) : value_(std::move(value)) {}         // NOLINT
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    // Misuse by the program: a Result is a value or an error, never an ok error.
    if (status_.ok()) Die("Result built from an ok Status");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }

  // REQUIRES: ok().
  T& value() & {
    Require();
    return *value_;
  }
  const T& value() const& {
    Require();
    return *value_;
  }
  T&& value() && {
    Require();
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void Require() const {
    // Misuse by the program: the caller must check ok() before taking the value.
    if (!value_) Die(status_.message().c_str());
  }
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "vallow: value of a failed Result taken: %s\n", what);
    // Both callers are misuse of this type; abort keeps the stack for a debugger.
    std::abort();
  }

  Status status_;
  std::optional<T> value_;
};

}  // namespace vallow

// Returns the Status of `expr` from the enclosing function when it is an error.
#define VALLOW_RETURN_IF_ERROR(expr)                 \
  do {                                               \
    ::vallow::Status vallow_status_ = (expr);        \
    if (!vallow_status_.ok()) return vallow_status_; \
  } while (0)

#define VALLOW_CONCAT_INNER_(a, b) a##b
#define VALLOW_CONCAT_(a, b) VALLOW_CONCAT_INNER_(a, b)

// `VALLOW_ASSIGN_OR_RETURN(auto x, F());` declares x from F()'s value, or
// returns F()'s Status from the enclosing function.
#define VALLOW_ASSIGN_OR_RETURN(lhs, expr) \
  VALLOW_ASSIGN_OR_RETURN_IMPL_(VALLOW_CONCAT_(vallow_result_, __LINE__), lhs, expr)
#define VALLOW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return tmp.status();                 \
  lhs = std::move(tmp).value()

#endif  // VALLOW_RESULT_H_
