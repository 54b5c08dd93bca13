#include "publisher.h"

#include <unordered_map>

#include "y/error.h"
#include "y/key.h"

namespace vallow {

namespace {

// Appends every list still queued in `ch` to `out`, without waiting.
void GatherWaiting(Chan<vallowpb4::KVList>* ch, vallowpb4::KVList* out) {
  while (std::optional<vallowpb4::KVList> more = ch->TryRecv()) {
    for (auto& kv : *more->mutable_kv()) *out->add_kv() = std::move(kv);
  }
}

}  // namespace

Publisher::Publisher() {
  // The stop signal closes the queue: the task publishes what is left and
  // then sees the end.
  stop_hook_ = closer_.HasBeenClosed()->OnDone([this] { pubCh_.Close(); });
  closer_.Spawn([this] { listenForUpdates(); });
}

Publisher::~Publisher() {
  Stop();
  closer_.HasBeenClosed()->RemoveOnDone(stop_hook_);
}

void Publisher::Stop() { closer_.SignalAndWait(); }

void Publisher::sendUpdates(const std::vector<Request*>& reqs) {
  if (noOfSubscribers() == 0) return;
  IncrRefAll(reqs);
  if (!pubCh_.Send(reqs)) DecrRefAll(reqs);  // stopped
}

void Publisher::listenForUpdates() {
  while (std::optional<std::vector<Request*>> group = pubCh_.Recv()) {
    // Publish every group already waiting together with this one.
    std::vector<Request*> reqs = std::move(*group);
    while (std::optional<std::vector<Request*>> more = pubCh_.TryRecv()) {
      reqs.insert(reqs.end(), more->begin(), more->end());
    }
    publishUpdates(reqs);
  }
  cleanSubscribers();
  closer_.Done();
}

void Publisher::publishUpdates(const std::vector<Request*>& reqs) {
  {
    MutexLock l(&mu_);
    std::unordered_map<uint64_t, vallowpb4::KVList> pending;
    for (const Request* r : reqs) {
      for (const Entry& e : r->entries()) {
        // Patterns match the user key: matching the internal key would let an
        // ignored position past the user key match a version byte.
        const std::string_view user_key = y::ParseKey(e.Key);
        std::set<uint64_t> ids = indexer_.Get(user_key);
        if (ids.empty()) continue;
        vallowpb4::KV kv;
        kv.set_key(std::string(user_key));
        kv.set_value(e.Value);
        kv.set_meta(std::string(1, static_cast<char>(e.UserMeta)));
        kv.set_expires_at(e.ExpiresAt);
        kv.set_version(y::ParseTs(e.Key));
        for (uint64_t id : ids) *pending[id].add_kv() = kv;
      }
    }
    for (auto& [id, list] : pending) {
      auto it = subscribers_.find(id);
      if (it == subscribers_.end()) continue;
      Subscriber* s = it->second.get();
      // A closed queue (subscription ending) refuses the list at once.
      if (s->active.load(std::memory_order_relaxed) == 1) s->sendCh.Send(std::move(list));
    }
  }
  DecrRefAll(reqs);
}

Result<std::shared_ptr<Publisher::Subscriber>> Publisher::newSubscriber(
    const std::vector<vallowpb4::Match>& matches) {
  // Check every pattern before registering anything: a subscription that
  // fails must leave no patterns (nor a subscriber nobody drains) behind.
  for (const vallowpb4::Match& m : matches) {
    Result<std::vector<bool>> flags = trie::ParseIgnoreBytes(m.ignore_bytes(), m.prefix().size());
    if (!flags.ok()) {
      return y::Wrapf(flags.status(), "while parsing ignore bytes: {}", m.ignore_bytes());
    }
  }
  MutexLock l(&mu_);
  auto s = std::make_shared<Subscriber>();
  s->id = nextID_++;
  s->matches = matches;
  if (stopped_) {
    // Nothing will ever be published: the loop ends at once.
    s->subCloser.Signal();
    s->sendCh.Close();
    return s;
  }
  subscribers_[s->id] = s;
  // Invariant: every match was parsed above; AddMatch fails only on a bad one.
  for (const vallowpb4::Match& m : matches) y::Check(indexer_.AddMatch(m, s->id));
  return s;
}

void Publisher::deleteSubscriber(uint64_t id) {
  MutexLock l(&mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  // Every match was added when the subscriber was made, so DeleteMatch only
  // fails on malformed ignore bytes, which newSubscriber already refused.
  for (const vallowpb4::Match& m : it->second->matches) (void)indexer_.DeleteMatch(m, id);
  subscribers_.erase(it);
}

void Publisher::cleanSubscribers() {
  MutexLock l(&mu_);
  stopped_ = true;
  for (auto& [id, s] : subscribers_) {
    // As in deleteSubscriber: these matches were accepted by newSubscriber.
    for (const vallowpb4::Match& m : s->matches) (void)indexer_.DeleteMatch(m, id);
    s->subCloser.Signal();
    s->sendCh.Close();  // wakes the loop; it delivers what is queued
    // The loop marks itself done before it could need this lock.
    s->subCloser.Wait();
  }
  subscribers_.clear();
}

void Publisher::endSubscription(Subscriber* s) {
  s->subCloser.Done();
  s->active.store(0, std::memory_order_relaxed);
  s->sendCh.Close();
  vallowpb4::KVList discard;
  GatherWaiting(&s->sendCh, &discard);
}

size_t Publisher::noOfSubscribers() {
  MutexLock l(&mu_);
  return subscribers_.size();
}

Status Publisher::Subscribe(const std::shared_ptr<Context>& ctx, Callback cb,
                            const std::vector<vallowpb4::Match>& matches) {
  if (!cb) return Status::InvalidArgument("Callback cannot be nil");
  Result<std::shared_ptr<Subscriber>> made = newSubscriber(matches);
  if (!made.ok()) return y::Wrap(made.status(), "while creating a new subscriber");
  std::shared_ptr<Subscriber> s = std::move(made).value();

  // The context's end closes the queue, which wakes the loop below.
  const uint64_t hook = ctx->OnDone([s] { s->sendCh.Close(); });
  auto finish = [&](Status st) {
    ctx->RemoveOnDone(hook);
    return st;
  };
  while (true) {
    std::optional<vallowpb4::KVList> first = s->sendCh.Recv();
    if (ctx->Done()) {
      endSubscription(s.get());
      deleteSubscriber(s->id);
      return finish(ctx->Err());
    }
    if (!first || s->subCloser.HasBeenClosed()->Done()) {
      // The publisher is stopping: deliver what is queued, then end.
      vallowpb4::KVList batch;
      if (first) batch = std::move(*first);
      GatherWaiting(&s->sendCh, &batch);
      Status st;
      if (batch.kv_size() > 0) st = cb(batch);
      s->subCloser.Done();
      return finish(st);
    }
    vallowpb4::KVList batch = std::move(*first);
    GatherWaiting(&s->sendCh, &batch);
    if (batch.kv_size() == 0) continue;
    Status st = cb(batch);
    if (!st.ok()) {
      endSubscription(s.get());
      deleteSubscriber(s->id);
      return finish(st);
    }
  }
}

}  // namespace vallow
