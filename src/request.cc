#include "request.h"

#include <memory>

namespace vallow {

namespace {

// Free requests, kept for reuse. Bounded so that a burst does not pin its
// peak memory forever.
class RequestPool {
 public:
  Request* Take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        Request* r = free_.back().release();
        free_.pop_back();
        return r;
      }
    }
    return new Request();
  }
  void Put(Request* r) {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.size() < kMaxFree) {
      free_.emplace_back(r);
    } else {
      delete r;
    }
  }

 private:
  static constexpr size_t kMaxFree = 1024;
  std::mutex mu_;
  std::vector<std::unique_ptr<Request>> free_;
};

RequestPool& Pool() {
  static RequestPool* pool = new RequestPool();  // never destroyed: used at exit
  return *pool;
}

}  // namespace

Request* Request::Get() {
  Request* r = Pool().Take();
  r->Entries.clear();
  r->Ptrs.clear();
  r->Err = Status();
  r->ref.store(1, std::memory_order_relaxed);
  r->Wg.Reset(1);
  return r;
}

void Request::DecrRef() {
  if (ref.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
  Entries = std::vector<Entry>();
  Pool().Put(this);
}

Status Request::Wait() {
  Wg.Wait();
  Status err = Err;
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
