// request: the unit the write pipeline hands around, the entries of one
// transaction or batch with one value pointer per entry once the value log
// has written them, the outcome, and a reference count.
//
// Requests are recycled through a process-wide pool: Get() takes a fresh
// one (ref 1, Wg 1); the last DecrRef() empties it and returns it to the
// pool. Holders (the caller waiting in Wait(), the publisher while it
// forwards the request) each own one reference.
//
// Thread safety: IncrRef/DecrRef, Finish and Wait are safe from any thread.
// Entries, Ptrs and Err are written by the pipeline before Finish() and read
// by others only after (Wait, or a reference taken after the request was
// applied); the wait group's lock carries those writes to the waiter.
#ifndef VALLOW_REQUEST_H_
#define VALLOW_REQUEST_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/wait_group.h"
#include "entry.h"
#include "value_pointer.h"

namespace vallow {

class Request {
 public:
  // A request from the pool with no entries, no pointers, no error, one
  // reference and Wg at 1.
  static Request* Get();

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  void IncrRef() { ref_.fetch_add(1, std::memory_order_relaxed); }
  // The last release drops the entries and returns the request to the pool.
  // acq_rel: the releasing thread's writes must be visible to whoever reuses
  // the record.
  void DecrRef();
  // Waits for the pipeline, reads Err, releases the caller's reference and
  // returns the error.
  Status Wait();

  // The pipeline's side: records the outcome and releases Wait(). Entries,
  // Ptrs and Err must not change after this; the request may be reused as
  // soon as the waiter has released its reference.
  void Finish(Status err) {
    err_ = std::move(err);
    wg_.Done();
  }

  // The entries of the request, filled by the sender before it is queued.
  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // One value pointer per entry (zero for inline values), filled by the
  // value log's write.
  std::vector<ValuePointer>& ptrs() { return ptrs_; }
  const std::vector<ValuePointer>& ptrs() const { return ptrs_; }
  // The outcome; meaningful once Finish() ran.
  const Status& err() const { return err_; }

 private:
  Request() = default;
  friend class RequestPool;

  std::vector<Entry> entries_;
  std::vector<ValuePointer> ptrs_;  // one per entry; zero for inline values
  WaitGroup wg_;
  Status err_;
  std::atomic<int32_t> ref_{0};
};

// IncrRef/DecrRef of every request of a list.
void IncrRefAll(const std::vector<Request*>& reqs);
void DecrRefAll(const std::vector<Request*>& reqs);

}  // namespace vallow

#endif  // VALLOW_REQUEST_H_
