// Throttle: bounds how many units of work run at once and gathers the errors
// that the units report.
//
// The task that hands out work calls Do() before starting each unit; every
// admitted unit calls Done(err) exactly once when it ends; the owner calls
// Finish() once all work is handed out, to wait for the units still running
// and to learn the first error that nobody has collected yet. Do() itself
// may hand back an error of an earlier unit instead of a slot: the owner then
// stops handing out work. One Throttle serves one batch of work; no Do()
// may follow Finish().
//
// Ownership: the owner keeps the Throttle alive until Finish() has returned;
// units reach it by pointer.
//
// Thread safety: Do() is called by the one task that hands out work, Done()
// from any task, Finish() by the owner (further Finish() calls from any task
// return the same result). One mutex and one condition variable guard the
// slots, the in-flight count and the error queue, so a waiter sees a freed
// slot and a queued error through the same wake-up.
#ifndef VALLOW_Y_THROTTLE_H_
#define VALLOW_Y_THROTTLE_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "base/mutex.h"
#include "base/status.h"

namespace vallow::y {

class Throttle {
 public:
  // A throttle admitting at most `max` units at once and queueing at most
  // `max` uncollected errors. A `max` below 1 is treated as 1.
  explicit Throttle(int max);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Waits until a unit may start (returns ok; the caller must start it and
  // have it call Done) or until an error of a finished unit can be taken
  // (returns that error, which is thereby collected). When both are possible
  // at once, either may happen (a fair random choice).
  // REQUIRES: Finish() has not been called.
  Status Do() EXCLUDES(mu_);

  // Reports the end of one unit that Do() admitted. A non-ok `err` is queued
  // for Do() or Finish(), waiting while `max` errors already wait (unless
  // Finish() is waiting, which needs only the first). Ends the process with
  // "Throttle Do Done mismatch" when no unit is in flight.
  void Done(const Status& err) EXCLUDES(mu_);

  // Waits until every admitted unit has called Done, then returns the first
  // error still queued (ok when none). Only the first call waits; every call
  // returns the same result.
  Status Finish() EXCLUDES(mu_);

 private:
  enum class State { kOpen, kFinishing, kFinished };

  // One random bit, for the choice between a slot and an error.
  bool CoinFlipLocked() REQUIRES(mu_);

  const size_t max_;

  Mutex mu_;
  CondVar cv_;  // signalled on every change below
  // Units admitted and not yet done (holding a slot).
  size_t in_flight_ GUARDED_BY(mu_) = 0;
  // Reported and uncollected; all non-ok.
  std::deque<Status> errors_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_) = State::kOpen;
  Status finish_err_ GUARDED_BY(mu_);  // settled when state_ becomes kFinished
  uint64_t rng_ GUARDED_BY(mu_);       // xorshift state for CoinFlipLocked
};

// A new Throttle with limit `max`.
std::unique_ptr<Throttle> NewThrottle(int max);

}  // namespace vallow::y

#endif  // VALLOW_Y_THROTTLE_H_
