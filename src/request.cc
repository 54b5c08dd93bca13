/*
 * Recycles Request objects through a mutex-guarded free list. Get takes one and resets it, and the
 * DecrRef that drops the last reference puts it back, often by way of Wait.
 */
#include "request.h"

#include <memory>

namespace vallow {

// Free requests, kept for reuse. Bounded so that a burst does not pin its
// peak memory forever.
class RequestPool {
 public:
  Request* Take() EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      if (!free_.empty()) {
        // release() gives up ownership before pop_back, which would otherwise delete the request.
        Request* r = free_.back().release();
        free_.pop_back();
        return r;
      }
    }
    return new Request();
  }
  void Put(Request* r) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (free_.size() < kMaxFree) {
      free_.emplace_back(r);
    } else {
      delete r;
    }
  }

 private:
  static constexpr size_t kMaxFree = 1024;
  Mutex mu_;
  std::vector<std::unique_ptr<Request>> free_ GUARDED_BY(mu_);
};

namespace {

RequestPool& Pool() {
  static RequestPool* pool = new RequestPool();  // never destroyed: used at exit
  return *pool;
}

}  // namespace

Request* Request::Get() {
  Request* r = Pool().Take();
  r->entries_.clear();
  r->ptrs_.clear();
  r->err_ = Status();
  r->ref_.store(1, std::memory_order_relaxed);
  r->wg_.Reset(1);
  return r;
}

void Request::DecrRef() {
  // fetch_sub returns the old count: from 2 the result is 1 and the request stays alive, from 1 it
  // is 0.
  if (ref_.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
  // Assigning a new vector, unlike clear(), also lets go of the capacity.
  entries_ = std::vector<Entry>();
  Pool().Put(this);
}

Status Request::Wait() {
  wg_.Wait();
  // Copied first: after DecrRef another caller may already be resetting the request.
  Status err = err_;
  DecrRef();
  return err;
}

void IncrRefAll(const std::vector<Request*>& reqs) {
  for (Request* r : reqs) r->IncrRef();
}

void DecrRefAll(const std::vector<Request*>& reqs) {
  for (Request* r : reqs) r->DecrRef();
}

}  // namespace vallow
