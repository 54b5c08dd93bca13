#include "y/throttle.h"

#include <random>

#include "y/error.h"

namespace vallow::y {

Throttle::Throttle(int max) : max_(max < 1 ? 1 : static_cast<size_t>(max)) {
  std::random_device rd;
  rng_ = (static_cast<uint64_t>(rd()) << 32) | rd() | 1;  // xorshift needs a non-zero state
}

bool Throttle::CoinFlipLocked() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  return (rng_ >> 32) & 1;
}

Status Throttle::Do() {
  MutexLock l(&mu_);
  // Misuse by the program: work started after Finish() would never be waited for.
  if (state_ != State::kOpen) Fatal("Throttle Do after Finish");
  for (;;) {
    while (in_flight_ >= max_ && errors_.empty()) cv_.Wait(&mu_);
    const bool slot = in_flight_ < max_;
    const bool error = !errors_.empty();
    if (slot && (!error || CoinFlipLocked())) {
      ++in_flight_;
      return Status();
    }
    Status err = std::move(errors_.front());
    errors_.pop_front();
    cv_.SignalAll();  // room for a Done() waiting to queue its error
    if (!err.ok()) return err;
  }
}

void Throttle::Done(const Status& err) {
  MutexLock l(&mu_);
  if (!err.ok()) {
    // While Finish() waits, nobody collects errors any more; it needs only
    // the first one, which is already queued when the queue is full. Waiting
    // for room then would never end.
    while (errors_.size() >= max_ && state_ == State::kOpen) cv_.Wait(&mu_);
    errors_.push_back(err);
  }
  // Misuse by the program: a Done() without its Do().
  if (in_flight_ == 0) Fatal("Throttle Do Done mismatch");
  --in_flight_;
  cv_.SignalAll();
}

Status Throttle::Finish() {
  MutexLock l(&mu_);
  if (state_ == State::kOpen) {
    state_ = State::kFinishing;
    cv_.SignalAll();  // release Done() calls waiting for room in the error queue
    while (in_flight_ != 0) cv_.Wait(&mu_);
    for (const Status& e : errors_) {
      if (!e.ok()) {
        finish_err_ = e;
        break;
      }
    }
    errors_.clear();
    state_ = State::kFinished;
    cv_.SignalAll();
  } else {
    while (state_ != State::kFinished) cv_.Wait(&mu_);
  }
  return finish_err_;
}

std::unique_ptr<Throttle> NewThrottle(int max) { return std::make_unique<Throttle>(max); }

}  // namespace vallow::y
