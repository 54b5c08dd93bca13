#include "y/error.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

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

void Fatal(std::string_view msg) {
  // The process logger's format: date and time, then the text.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof(when), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", when, static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::exit(1);
}

void Check(const Status& err) {
  if (!err.ok()) Fatal(Wrap(err, "").message());
}

void AssertTrue(bool b) {
  if (!b) Fatal("Assert failed");
}

}  // namespace vallow::y
