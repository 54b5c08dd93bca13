#include "z/closer.h"

#include "base/fatal.h"

namespace vallow::z {

namespace {

// The parent of every Closer's context. Never handed out, so nobody can
// cancel all closers at once through it.
const std::shared_ptr<Context>& ProcessContext() {
  static const std::shared_ptr<Context> ctx = Context::Background();
  return ctx;
}

// The context of a missing Closer: never cancelled.
const std::shared_ptr<Context>& BackgroundContext() {
  static const std::shared_ptr<Context> ctx = Context::Background();
  return ctx;
}

// The stop signal of a missing Closer (dummyCloserChan): never ready.
const std::shared_ptr<Context>& DummyCloserChan() {
  static const std::shared_ptr<Context> ctx = Context::Background();
  return ctx;
}

}  // namespace

Closer::Closer(int initial) : ctx_(Context::WithCancel(ProcessContext())), running_(initial) {
  if (initial < 0) Fatal("Closer: negative running count");
}

Closer::~Closer() {
  Signal();
  JoinTasks();
}

void Closer::AddRunning(int delta) {
  std::lock_guard<std::mutex> l(mu_);
  running_ += delta;
  if (running_ < 0) Fatal("Closer: negative running count");
  if (running_ == 0) zero_.notify_all();
}

void Closer::Spawn(std::function<void()> task) {
  std::lock_guard<std::mutex> l(mu_);
  tasks_.emplace_back(std::move(task));
}

const std::shared_ptr<Context>& Closer::Ctx(const Closer* c) {
  return c != nullptr ? c->Ctx() : BackgroundContext();
}

void Closer::Signal() { ctx_->Cancel(); }

const std::shared_ptr<Context>& Closer::HasBeenClosed(const Closer* c) {
  return c != nullptr ? c->HasBeenClosed() : DummyCloserChan();
}

void Closer::Done() { AddRunning(-1); }

void Closer::Done(Closer* c) {
  if (c != nullptr) c->Done();
}

void Closer::Wait() {
  {
    std::unique_lock<std::mutex> l(mu_);
    zero_.wait(l, [&] { return running_ == 0; });
  }
  JoinTasks();
}

void Closer::SignalAndWait() {
  Signal();
  Wait();
}

void Closer::JoinTasks() {
  std::lock_guard<std::mutex> join(join_mu_);
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    tasks.swap(tasks_);
  }
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::thread> keep;
  for (auto& t : tasks) {
    if (t.get_id() == self) {
      // A task waiting on its own Closer: it cannot join itself; the
      // destructor or a later Wait from another thread will.
      keep.push_back(std::move(t));
      continue;
    }
    t.join();
  }
  if (!keep.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& t : keep) tasks_.push_back(std::move(t));
  }
}

std::unique_ptr<Closer> NewCloser(int initial) { return std::make_unique<Closer>(initial); }

}  // namespace vallow::z
