// WaterMark: tracks 64-bit indices (timestamps) that are begun and done in
// any order, and publishes DoneUntil(), the highest index at and below which
// every begun index is done. Callers can wait until the mark reaches an
// index. The oracle keeps two: one for pending reads, one for commits.
//
// Every request (Begin, Done, a wait) is processed in arrival order under
// the WaterMark's one lock, on the caller's thread: a Begin(i) that returned
// before a Done(j) was called is always seen first, so DoneUntil() never
// passes an index that was begun before it. Processing on the caller's
// thread rather than on a task of its own keeps a commit from paying two
// thread hand-offs before the next reader may start.
//
// Ownership and lifetime: Init ties the WaterMark to a Closer that has
// counted it (the oracle counts one per mark). When that Closer signals, or
// when the WaterMark is destroyed, processing stops for good and the Closer
// hears Done() once. After the stop, Begin/Done calls are dropped and waits
// that are not yet reached return ErrWaterMarkStopped.
//
// Thread safety: Begin, BeginMany, Done, DoneMany, WaitForMark and the reads
// may be called from any thread once Init has run. Only the lock holder
// writes DoneUntil(), apart from SetDoneUntil(), which owners use only while
// no marks are in flight. The lock is never held while calling out, except
// to wake a waiter, so callers may hold their own locks (the oracle's).
#ifndef VALLOW_Y_WATERMARK_H_
#define VALLOW_Y_WATERMARK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "z/closer.h"

namespace vallow::y {

// "watermark stopped": a wait that the stopped processing task cannot
// satisfy any more.
extern const Status ErrWaterMarkStopped;

class WaterMark {
 public:
  // `name` appears in the assertion message of misuse.
  explicit WaterMark(std::string name);
  WaterMark(const WaterMark&) = delete;
  WaterMark& operator=(const WaterMark&) = delete;
  // Stops processing if it has not stopped (telling the Closer Done()).
  ~WaterMark();

  // Ties processing to `closer`: it stops when `closer` signals (for
  // nullptr, when this WaterMark is destroyed). Does not count on `closer`:
  // the owner has. REQUIRES: called once, before any other call except the
  // name and the atomic reads; `closer`, when given, outlives this object
  // or its signal.
  void Init(z::Closer* closer);

  // Records `index` as the last index, then processes its begin.
  void Begin(uint64_t index);
  // Records the last element of `indices` as the last index, then processes
  // a begin of every element. REQUIRES: !indices.empty().
  void BeginMany(std::vector<uint64_t> indices);
  // Processes the done of `index`.
  void Done(uint64_t index);
  // Processes the done of every element of `indices`.
  void DoneMany(std::vector<uint64_t> indices);

  // Every index at or below the result is done.
  uint64_t DoneUntil() const;
  // Overrides DoneUntil(). REQUIRES: no marks are in flight.
  void SetDoneUntil(uint64_t v);
  // The last index given to Begin (or last element given to BeginMany).
  uint64_t LastIndex() const;

  // Returns ok at once when DoneUntil() >= index. Otherwise registers a wait
  // and blocks until the mark reaches `index` (ok), `ctx` is done (its
  // error), or processing stops first (ErrWaterMarkStopped). A null `ctx` is
  // never done. A cancelled wait stays registered until the mark passes
  // `index` or processing stops.
  Status WaitForMark(const std::shared_ptr<Context>& ctx, uint64_t index);

  const std::string& name() const;

  struct State;  // shared with the Closer's stop hook; defined in the .cc

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Context> stop_ctx_;  // the Closer's signal, while hooked
  uint64_t stop_hook_ = 0;             // OnDone id on stop_ctx_
  bool started_ = false;
};

}  // namespace vallow::y

#endif  // VALLOW_Y_WATERMARK_H_
