#include "y/watermark.h"

#include <functional>
#include <map>
#include <queue>
#include <unordered_map>

#include "base/mutex.h"
#include "y/error.h"

namespace vallow::y {

const Status ErrWaterMarkStopped = Status::Sentinel(Code::kCancelled, "watermark stopped");

namespace {

// A one-shot wake-up signal for one WaitForMark. Processing fires it when
// the mark passes (or when processing stops); the waiter's context
// fires it through an OnDone hook. The waiter sleeps on the one condition
// variable that both sources notify.
class Waiter {
 public:
  // Called under the WaterMark's lock. `reached` is false when processing
  // stops before the mark passes.
  void Wake(bool reached) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (woken_) return;
    woken_ = true;
    reached_ = reached;
    cv_.SignalAll();
  }

  void Cancel() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    cancelled_ = true;
    cv_.SignalAll();
  }

  // Blocks until Wake or the end of `ctx`. A wake-up wins over a
  // cancellation that came at the same time. `self` is this waiter.
  Status Wait(const std::shared_ptr<Context>& ctx, const std::shared_ptr<Waiter>& self)
      EXCLUDES(mu_) {
    // The hook holds a reference: it may fire after this wait has given up.
    const uint64_t hook = ctx ? ctx->OnDone([self] { self->Cancel(); }) : 0;
    bool woken, reached;
    {
      MutexLock l(&mu_);
      while (!woken_ && !cancelled_) {
        if (ctx && ctx->deadline()) {
          // A deadline fires no hook by itself: look at the context when it
          // passes (Done() then runs the hook, which sets cancelled_).
          if (!cv_.WaitUntil(&mu_, *ctx->deadline()) && !woken_ && !cancelled_) {
            mu_.unlock();
            ctx->Done();
            mu_.lock();
          }
        } else {
          cv_.Wait(&mu_);
        }
      }
      woken = woken_;
      reached = reached_;
    }
    if (ctx) ctx->RemoveOnDone(hook);
    if (woken) return reached ? Status() : ErrWaterMarkStopped;
    return ctx->Err();  // only a context cancels
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool woken_ GUARDED_BY(mu_) = false;
  bool reached_ GUARDED_BY(mu_) = false;  // meaningful once woken_
  bool cancelled_ GUARDED_BY(mu_) = false;
};

// One begin or done request.
struct Mark {
  uint64_t index = 0;
  std::vector<uint64_t> indices;  // BeginMany / DoneMany
  bool done = false;              // false: begin; true: done
};

// Min-heap of pending indices: the smallest at the top.
using Uint64Heap = std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>>;

// The bookkeeping of pending indices and waits. Not thread-safe: the owner
// (WaterMark::State) calls it under its one lock, in arrival order.
class Processor {
 public:
  explicit Processor(std::atomic<uint64_t>* done_until, const std::string* name)
      : done_until_(done_until), name_(name) {}

  void Handle(const Mark& mark) {
    // Index 0 is a real index only when given alone.
    if (mark.index > 0 || mark.indices.empty()) ProcessOne(mark.index, mark.done);
    for (uint64_t i : mark.indices) ProcessOne(i, mark.done);
  }

  // Registers a wait for `index`, or wakes it at once when already reached.
  void AddWaiter(uint64_t index, std::shared_ptr<Waiter> waiter) {
    if (done_until_->load(std::memory_order_acquire) >= index) {
      waiter->Wake(true);
    } else {
      waiters_[index].push_back(std::move(waiter));
    }
  }

  // Wakes every registered wait as unsatisfiable.
  void WakeAllUnreached() {
    for (auto& [index, ws] : waiters_) {
      for (auto& w : ws) w->Wake(false);
    }
    waiters_.clear();
  }

 private:
  void ProcessOne(uint64_t index, bool done) {
    auto [it, inserted] = pending_.try_emplace(index, 0);
    if (inserted) indices_.push(index);
    it->second += done ? -1 : 1;

    // Only the lock holder writes done_until (SetDoneUntil aside), so relaxed
    // would do for reading our own store; acquire keeps SetDoneUntil's value
    // ordered too.
    const uint64_t done_until = done_until_->load(std::memory_order_acquire);
    // Invariant: doneUntil only passes indexes that were begun and are done.
    AssertTruef(done_until <= index, "Name: {} doneUntil: {}. Index: {}", *name_, done_until,
                index);

    uint64_t until = done_until;
    while (!indices_.empty()) {
      const uint64_t min = indices_.top();
      auto p = pending_.find(min);
      if (p->second > 0) break;  // still begun; a negative count is popped all the same
      indices_.pop();
      pending_.erase(p);
      until = min;
    }

    if (until != done_until) {
      uint64_t expected = done_until;
      // Invariant: only the processing thread stores doneUntil.
      AssertTrue(done_until_->compare_exchange_strong(expected, until, std::memory_order_release,
                                                      std::memory_order_relaxed));
    }
    WakeWaitersUpTo(until);
  }

  // Wakes every wait for an index at or below `until`. The map is ordered,
  // so this costs the number of waits woken, however far the mark jumped.
  void WakeWaitersUpTo(uint64_t until) {
    auto end = waiters_.upper_bound(until);
    for (auto it = waiters_.begin(); it != end; ++it) {
      for (auto& w : it->second) w->Wake(true);
    }
    waiters_.erase(waiters_.begin(), end);
  }

  std::atomic<uint64_t>* const done_until_;
  const std::string* const name_;
  Uint64Heap indices_;                                                // pending indices
  std::unordered_map<uint64_t, int64_t> pending_;                     // begins minus dones
  std::map<uint64_t, std::vector<std::shared_ptr<Waiter>>> waiters_;  // by index
};

}  // namespace

struct WaterMark::State {
  explicit State(std::string n) : name(std::move(n)) {}

  // doneUntil is stored with release and loaded with acquire: whoever sees
  // the mark at or above i also sees everything the caller of Done(i) wrote
  // before it (the lock carries that from the caller to the processing).
  std::atomic<uint64_t> done_until{0};
  // lastIndex only reports a number and publishes nothing: relaxed.
  std::atomic<uint64_t> last_index{0};
  const std::string name;

  Mutex mu;  // orders every request
  Processor proc GUARDED_BY(mu){&done_until, &name};
  bool stopped GUARDED_BY(mu) = false;
  z::Closer* closer GUARDED_BY(mu) = nullptr;  // told Done() once, at stop

  void Submit(const Mark& m) EXCLUDES(mu) {
    MutexLock l(&mu);
    if (!stopped) proc.Handle(m);
  }

  // Ends processing for good: later begins and dones are dropped, waits not
  // yet reached are released with ErrWaterMarkStopped, and the Closer that
  // counted this mark hears Done() exactly once.
  void Stop() EXCLUDES(mu) {
    z::Closer* c;
    {
      MutexLock l(&mu);
      if (stopped) return;
      stopped = true;
      proc.WakeAllUnreached();
      c = closer;
      closer = nullptr;
    }
    if (c != nullptr) c->Done();
  }
};

WaterMark::WaterMark(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

WaterMark::~WaterMark() {
  // RemoveOnDone returns only once a running hook has finished, so after it
  // Stop() runs here or has run there, exactly once.
  if (stop_ctx_) stop_ctx_->RemoveOnDone(stop_hook_);
  state_->Stop();
}

void WaterMark::Init(z::Closer* closer) {
  // Misuse by the program: one watermark, one processing task.
  AssertTruef(!started_, "WaterMark {} initialised twice", state_->name);
  started_ = true;
  if (closer == nullptr) return;
  {
    MutexLock l(&state_->mu);
    state_->closer = closer;
  }
  // The Closer's stop signal ends processing. The hook must not keep the
  // state alive.
  stop_ctx_ = closer->HasBeenClosed();
  std::weak_ptr<State> weak = state_;
  stop_hook_ = stop_ctx_->OnDone([weak] {
    if (auto s = weak.lock()) s->Stop();
  });
}

void WaterMark::Begin(uint64_t index) {
  state_->last_index.store(index, std::memory_order_relaxed);
  state_->Submit(Mark{.index = index, .indices = {}, .done = false});
}

void WaterMark::BeginMany(std::vector<uint64_t> indices) {
  // Misuse by the program: see REQUIRES in the header.
  AssertTrue(!indices.empty());
  state_->last_index.store(indices.back(), std::memory_order_relaxed);
  state_->Submit(Mark{.index = 0, .indices = std::move(indices), .done = false});
}

void WaterMark::Done(uint64_t index) {
  state_->Submit(Mark{.index = index, .indices = {}, .done = true});
}

void WaterMark::DoneMany(std::vector<uint64_t> indices) {
  state_->Submit(Mark{.index = 0, .indices = std::move(indices), .done = true});
}

uint64_t WaterMark::DoneUntil() const { return state_->done_until.load(std::memory_order_acquire); }

void WaterMark::SetDoneUntil(uint64_t v) { state_->done_until.store(v, std::memory_order_release); }

uint64_t WaterMark::LastIndex() const { return state_->last_index.load(std::memory_order_relaxed); }

Status WaterMark::WaitForMark(const std::shared_ptr<Context>& ctx, uint64_t index) {
  if (DoneUntil() >= index) return Status();
  auto waiter = std::make_shared<Waiter>();
  {
    MutexLock l(&state_->mu);
    if (state_->stopped) return DoneUntil() >= index ? Status() : ErrWaterMarkStopped;
    state_->proc.AddWaiter(index, waiter);
  }
  return waiter->Wait(ctx, waiter);
}

const std::string& WaterMark::name() const { return state_->name; }

}  // namespace vallow::y
