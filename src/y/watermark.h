// WaterMark: tracks 64-bit indices (timestamps) that are begun and done in
// any order, and publishes DoneUntil(), the highest index at and below which
// every begun index is done. Callers can wait until the mark reaches an
// index. The oracle keeps two: one for pending reads, one for commits.
//
// All requests (Begin, Done, waits) go through one queue of capacity 100 to
// one processing task, which handles them in queue order. Hence a Begin(i)
// queued before a Done(j) is always seen first, and DoneUntil() never passes
// an index that was begun before it. Queuing blocks while the task lags 100
// requests behind (back-pressure).
//
// Ownership and lifetime: Init starts the processing task on the Closer it
// is given (which owns the thread; the caller must already have counted the
// task on it) or, for a null Closer, on a thread the WaterMark owns. The
// task ends when that Closer signals, or when the WaterMark is destroyed,
// and calls Done() on the Closer either way. Requests queued before the stop
// are still processed; later Begin/Done calls are dropped without blocking,
// and waits that the stopped task can no longer satisfy return
// ErrWaterMarkStopped. The task shares the queue and the two atomics with
// the WaterMark through a reference count, so destroying the WaterMark
// before its Closer stops is safe.
//
// Thread safety: Begin, BeginMany, Done, DoneMany, WaitForMark and the reads
// may be called from any thread once Init has run. The task is the only
// writer of DoneUntil() apart from SetDoneUntil(), which owners use only
// while no marks are in flight.
#ifndef VALLOW_Y_WATERMARK_H_
#define VALLOW_Y_WATERMARK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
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
  // Stops the processing task if it still runs; joins it if this WaterMark
  // owns it (null Closer).
  ~WaterMark();

  // Starts the processing task; it runs until `closer` signals (for nullptr,
  // until this WaterMark is destroyed). Does not count the task on `closer`.
  // REQUIRES: called once, before any other call except the name and the
  // atomic reads; `closer`, when given, outlives the task.
  void Init(z::Closer* closer);

  // Records `index` as the last index, then queues its begin.
  void Begin(uint64_t index);
  // Records the last element of `indices` as the last index, then queues a
  // begin of every element. REQUIRES: !indices.empty().
  void BeginMany(std::vector<uint64_t> indices);
  // Queues the done of `index`.
  void Done(uint64_t index);
  // Queues the done of every element of `indices`.
  void DoneMany(std::vector<uint64_t> indices);

  // Every index at or below the result is done.
  uint64_t DoneUntil() const;
  // Overrides DoneUntil(). REQUIRES: no marks are in flight.
  void SetDoneUntil(uint64_t v);
  // The last index given to Begin (or last element given to BeginMany).
  uint64_t LastIndex() const;

  // Returns ok at once when DoneUntil() >= index. Otherwise queues a wait and
  // blocks until the mark reaches `index` (ok), `ctx` is done (its error),
  // or the task stops first (ErrWaterMarkStopped). A null `ctx` is never
  // done. A cancelled wait stays registered with the task until the mark
  // passes `index` or the task stops.
  Status WaitForMark(const std::shared_ptr<Context>& ctx, uint64_t index);

  const std::string& name() const;

  struct State;  // shared with the processing task; defined in the .cc

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Context> stop_ctx_;  // the Closer's signal, while hooked
  uint64_t stop_hook_ = 0;             // OnDone id on stop_ctx_
  std::thread own_task_;               // the task, when Init got no Closer
  bool started_ = false;
};

}  // namespace vallow::y

#endif  // VALLOW_Y_WATERMARK_H_
