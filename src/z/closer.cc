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

// The Closer whose Spawn started the calling thread, if any.
thread_local const Closer* spawned_by = nullptr;

}  // namespace

Closer::Closer(int initial) : ctx_(Context::WithCancel(ProcessContext())), running_(initial) {
  // Misuse by the program: a negative count of tasks.
  if (initial < 0) Fatal("Closer: negative running count");
}

Closer::~Closer() {
  Signal();
  JoinTasks();
}

void Closer::AddRunning(int delta) {
  MutexLock l(&mu_);
  running_ += delta;
  // Misuse by the program: more Done() than tasks.
  if (running_ < 0) Fatal("Closer: negative running count");
  if (running_ == 0) zero_.SignalAll();
}

void Closer::Spawn(std::function<void()> task) {
  MutexLock l(&mu_);
  tasks_.emplace_back([this, task = std::move(task)] {
    spawned_by = this;
    task();
  });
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
    MutexLock l(&mu_);
    while (running_ != 0) zero_.Wait(&mu_);
  }
  JoinTasks();
}

void Closer::SignalAndWait() {
  Signal();
  Wait();
}

void Closer::JoinTasks() {
  // A task waiting on its own Closer joins nothing: it cannot join itself,
  // and taking join_mu_ would deadlock with an owner's Wait that holds it
  // while joining this very task. The owner's Wait or the destructor joins.
  if (spawned_by == this) return;
  MutexLock join(&join_mu_);
  std::vector<std::thread> tasks;
  {
    MutexLock l(&mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

std::unique_ptr<Closer> NewCloser(int initial) { return std::make_unique<Closer>(initial); }

}  // namespace vallow::z
