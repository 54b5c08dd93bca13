// Status: the one error type of the engine.
//
// A Status is either ok (no error) or an error with a message text. Messages
// are the system's own texts, byte for byte: callers and tests compare them.
// Every error has a code, the kind of failure a caller can act on (retry a
// conflict, report corruption, fix an argument). An error may also carry an identity: the sentinel
// error it was made from (for example ErrKeyNotFound) or wrapped around. `Is(sentinel)` answers "is
// this, or does this wrap, that sentinel", the way callers test for a fixed error without parsing
// text.
//
// Thread safety: a Status is an immutable value; copies share the message.
// Any number of threads may read one Status concurrently.
#ifndef VALLOW_STATUS_H_
#define VALLOW_STATUS_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace vallow {

// The kind of an error. Codes say what a caller may do about it; messages
// say what happened. kOk only for ok statuses.
enum class Code : uint8_t {
  kOk = 0,
  kNotFound,            // the key, file or record asked for does not exist
  kCorruption,          // stored bytes fail a check: checksum, length, format
  kIOError,             // the operating system refused a call
  kInvalidArgument,     // the caller's input (a key, an option, a flag) is wrong
  kAborted,             // a conflict: the operation may succeed if retried
  kNotSupported,        // a request this build or configuration cannot serve
  kFailedPrecondition,  // the object is in the wrong state (closed, read-only, blocked)
  kCancelled,           // a context ended the operation
  kInternal,            // anything else
};

// "NotFound", "Corruption", ...: for logs and test failures, never in messages.
const char* CodeName(Code c);

class [[nodiscard]] Status {
 public:
  // An ok status. Cheap: holds no allocation.
  Status() = default;

  // An error of kind `code` with message `msg`. An empty message is still an
  // error. REQUIRES: code != Code::kOk.
  static Status Error(Code code, std::string_view msg);
  static Status NotFound(std::string_view msg) { return Error(Code::kNotFound, msg); }
  static Status Corruption(std::string_view msg) { return Error(Code::kCorruption, msg); }
  static Status IOError(std::string_view msg) { return Error(Code::kIOError, msg); }
  static Status InvalidArgument(std::string_view msg) { return Error(Code::kInvalidArgument, msg); }
  static Status Aborted(std::string_view msg) { return Error(Code::kAborted, msg); }
  static Status NotSupported(std::string_view msg) { return Error(Code::kNotSupported, msg); }
  static Status FailedPrecondition(std::string_view msg) {
    return Error(Code::kFailedPrecondition, msg);
  }
  static Status Cancelled(std::string_view msg) { return Error(Code::kCancelled, msg); }
  static Status Internal(std::string_view msg) { return Error(Code::kInternal, msg); }

  // A sentinel: an error with an identity of its own. Define sentinels once,
  // as namespace-scope constants, and compare with Is().
  static Status Sentinel(Code code, std::string_view msg);

  // A new error with message `msg` that keeps the code and identity of
  // `cause` (so Is() still finds the sentinel under a wrapped message).
  // REQUIRES: !cause.ok().
  static Status WithMessage(const Status& cause, std::string_view msg);

  bool ok() const { return rep_ == nullptr; }
  Code code() const { return rep_ ? rep_->code : Code::kOk; }
  bool IsNotFound() const { return code() == Code::kNotFound; }
  bool IsCorruption() const { return code() == Code::kCorruption; }
  bool IsIOError() const { return code() == Code::kIOError; }
  bool IsInvalidArgument() const { return code() == Code::kInvalidArgument; }
  bool IsAborted() const { return code() == Code::kAborted; }
  bool IsNotSupported() const { return code() == Code::kNotSupported; }
  bool IsFailedPrecondition() const { return code() == Code::kFailedPrecondition; }
  bool IsCancelled() const { return code() == Code::kCancelled; }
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
    Code code;
    const void* id;  // identity shared along a wrap chain; nullptr for plain errors
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

inline std::ostream& operator<<(std::ostream& os, const Status& s) { return os << s.ToString(); }

}  // namespace vallow

#endif  // VALLOW_STATUS_H_
