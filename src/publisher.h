// publisher: delivers written entries to subscribers whose key patterns
// match them.
//
// The write pipeline hands every group of applied requests to sendUpdates.
// One task takes the groups from a queue (capacity 1000), matches each
// entry's key against a trie of all patterns, and queues per-subscriber
// lists of KV records (capacity 1000 lists each). Each Subscribe call runs
// its subscription's loop on the caller's own thread: callbacks never run on
// the publisher task, and see lists in publication order.
//
// Backpressure: a slow subscriber stalls publishing once its queue is full,
// and with it, once 1000 groups wait, the write pipeline.
//
// Ownership: requests stay alive while queued through the extra reference
// sendUpdates takes; the task releases it after publishing. Subscribers are
// shared between the map and their loop.
//
// Thread safety: every public method may be called from any thread. The
// publisher lock guards the subscriber map, nextID and the trie, and is
// held while the task fills the subscribers' queues; no callback runs under
// it.
#ifndef VALLOW_PUBLISHER_H_
#define VALLOW_PUBLISHER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "pb/vallowpb4.pb.h"
#include "request.h"
#include "trie/trie.h"
#include "z/closer.h"

namespace vallow {

class Publisher {
 public:
  using Callback = std::function<Status(const vallowpb4::KVList&)>;

  // Starts the publishing task.
  Publisher();
  // Stop(), if not done yet.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Queues a group of applied requests for publishing, taking one reference
  // on each (released after publishing). Nothing with no subscribers; waits
  // while 1000 groups are queued. After Stop(), nothing.
  void sendUpdates(const std::vector<Request*>& reqs) EXCLUDES(mu_);

  // Registers `matches` and delivers every matching written entry to `cb`,
  // batch by batch, on the calling thread, until `ctx` is done (returns its
  // error), `cb` fails (returns that error) or the publisher stops (delivers
  // what was queued and returns the last callback's result).
  // Errors at once: "Callback cannot be nil"; a bad pattern wrapped as
  // "while creating a new subscriber" (nothing is registered then).
  // REQUIRES: ctx != nullptr.
  Status Subscribe(const std::shared_ptr<Context>& ctx, Callback cb,
                   const std::vector<vallowpb4::Match>& matches) EXCLUDES(mu_);

  // Number of registered subscribers.
  size_t noOfSubscribers() EXCLUDES(mu_);

  // Stops the task: queued groups are published, then every subscriber is
  // disconnected (its Subscribe returns). Idempotent.
  void Stop();

 private:
  struct Subscriber {
    uint64_t id = 0;
    std::vector<vallowpb4::Match> matches;
    Chan<vallowpb4::KVList> sendCh{1000};
    z::Closer subCloser{1};  // one running task: the subscription's loop
    // 1 while the subscription accepts lists. Relaxed: it is only a hint
    // that saves queuing; sendCh's own lock orders the lists themselves.
    std::atomic<uint64_t> active{1};
  };

  Result<std::shared_ptr<Subscriber>> newSubscriber(const std::vector<vallowpb4::Match>& matches)
      EXCLUDES(mu_);
  void deleteSubscriber(uint64_t id) EXCLUDES(mu_);
  void cleanSubscribers() EXCLUDES(mu_);
  // Marks the loop done, stops accepting lists and discards queued ones.
  static void endSubscription(Subscriber* s);

  void listenForUpdates() EXCLUDES(mu_);
  void publishUpdates(const std::vector<Request*>& reqs) EXCLUDES(mu_);

  Mutex mu_;  // the publisher lock
  Chan<std::vector<Request*>> pubCh_{1000};
  std::map<uint64_t, std::shared_ptr<Subscriber>> subscribers_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 0;
  trie::Trie indexer_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;  // set when subscribers were cleaned
  z::Closer closer_{1};
  uint64_t stop_hook_ = 0;
};

}  // namespace vallow

#endif  // VALLOW_PUBLISHER_H_
