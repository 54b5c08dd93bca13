#include "base/context.h"

#include <thread>

namespace vallow {

const Status ErrContextCanceled = Status::Sentinel(Code::kCancelled, "context canceled");
const Status ErrContextDeadlineExceeded =
    Status::Sentinel(Code::kCancelled, "context deadline exceeded");

std::shared_ptr<Context> Context::Background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> c(new Context());
  if (parent) {
    c->parent_ = parent;
    c->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = c;
    c->parent_hook_ = parent->OnDone([weak, parent = parent.get()] {
      if (auto child = weak.lock()) child->Finish(parent->Err());
    });
  }
  return c;
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline) {
  auto c = WithCancel(parent);
  if (!c->deadline_ || deadline < *c->deadline_) c->deadline_ = deadline;
  return c;
}

Context::~Context() {
  if (parent_) parent_->RemoveOnDone(parent_hook_);
}

void Context::Finish(const Status& reason) {
  // A hook may drop the last outside reference to this context.
  const std::shared_ptr<Context> self = shared_from_this();
  MutexLock l(&mu_);
  if (!err_.ok()) return;
  err_ = reason.ok() ? ErrContextCanceled : reason;
  cv_.SignalAll();
  // Hooks are taken out one at a time, so that RemoveOnDone of a hook not yet
  // started still prevents it, and one that has started can be waited for.
  while (!hooks_.empty()) {
    auto [id, fn] = std::move(hooks_.front());
    hooks_.erase(hooks_.begin());
    running_hook_ = id;
    running_thread_ = std::this_thread::get_id();
    mu_.unlock();
    fn();
    fn = nullptr;  // what the hook captured goes before RemoveOnDone returns
    mu_.lock();
    running_hook_ = 0;
    cv_.SignalAll();
  }
}

bool Context::CheckDeadlineLocked() {
  if (!err_.ok()) return true;
  if (deadline_ && Clock::now() >= *deadline_) {
    mu_.unlock();
    Finish(ErrContextDeadlineExceeded);
    mu_.lock();
    return true;
  }
  return false;
}

bool Context::Done() {
  MutexLock l(&mu_);
  return CheckDeadlineLocked();
}

Status Context::Err() {
  MutexLock l(&mu_);
  CheckDeadlineLocked();
  return err_;
}

bool Context::WaitFor(Clock::duration timeout) {
  auto until = Clock::now() + timeout;
  MutexLock l(&mu_);
  while (!CheckDeadlineLocked()) {
    auto wake = until;
    if (deadline_ && *deadline_ < wake) wake = *deadline_;
    if (!cv_.WaitUntil(&mu_, wake) && Clock::now() >= until) {
      return CheckDeadlineLocked();
    }
  }
  return true;
}

void Context::Wait() {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    MutexLock l(&mu_);
    if (!CheckDeadlineLocked()) {
      uint64_t id = next_hook_++;
      hooks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) {
  if (id == 0) return;
  MutexLock l(&mu_);
  for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
    if (it->first == id) {
      hooks_.erase(it);
      return;
    }
  }
  // Not queued: either it has run, or Finish is running it. A hook that
  // removes itself (or destroys a child context from within) must not wait
  // for itself.
  while (running_hook_ == id && running_thread_ != std::this_thread::get_id()) cv_.Wait(&mu_);
}

}  // namespace vallow
