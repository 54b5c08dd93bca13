// Status: the one error type of the engine.
//
// A Status is either ok (no error) or an error with a message text. Messages
// are the system's own texts, byte for byte: callers and tests compare them.
// An error may also carry an identity: the sentinel error it was made from
// (for example ErrKeyNotFound) or wrapped around. `Is(sentinel)` answers
// "is this, or does this wrap, that sentinel", the way callers test for a
// fixed error without parsing text.
//
// Thread safety: a Status is an immutable value; copies share the message.
// Any number of threads may read one Status concurrently.
#ifndef VALLOW_BASE_STATUS_H_
#define VALLOW_BASE_STATUS_H_

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace vallow {

class Status {
 public:
  // An ok status. Cheap: holds no allocation.
  Status() = default;

  // An error with message `msg`. An empty message is still an error.
  static Status Error(std::string_view msg);

  // A sentinel: an error with an identity of its own. Define sentinels once,
  // as namespace-scope constants, and compare with Is().
  static Status Sentinel(std::string_view msg);

  // A new error with message `msg` that keeps the identity of `cause` (so
  // Is() still finds the sentinel under a wrapped message).
  // REQUIRES: !cause.ok().
  static Status WithMessage(const Status& cause, std::string_view msg);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return !ok(); }  // true when there is an error

  // The message; empty for ok.
  const std::string& message() const;
  std::string ToString() const { return ok() ? "nil" : message(); }

  // True when this error is `sentinel` or was made from it by WithMessage.
  // An ok status Is() only an ok status.
  bool Is(const Status& sentinel) const;

  // Same identity (for sentinels) or, for plain errors, same message.
  friend bool operator==(const Status& a, const Status& b);

 private:
  struct Rep {
    std::string msg;
    const void* id;  // identity shared along a wrap chain; nullptr for plain errors
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

inline std::ostream& operator<<(std::ostream& os, const Status& s) { return os << s.ToString(); }

}  // namespace vallow

#endif  // VALLOW_BASE_STATUS_H_
