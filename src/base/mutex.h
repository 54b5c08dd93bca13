// Mutex, SharedMutex and their scoped holders, annotated for Clang's
// thread-safety analysis (-Wthread-safety). Under other compilers the
// annotations expand to nothing and these are thin wrappers over the
// standard types.
//
// Write a lock and what it guards as:
//   mutable Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void BumpLocked() REQUIRES(mu_);
//   void Bump() EXCLUDES(mu_) { MutexLock l(&mu_); BumpLocked(); }
//
// Thread safety: as the standard types they wrap.
#ifndef VALLOW_BASE_MUTEX_H_
#define VALLOW_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VALLOW_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define VALLOW_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) VALLOW_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY VALLOW_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) VALLOW_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) VALLOW_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VALLOW_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VALLOW_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VALLOW_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VALLOW_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VALLOW_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VALLOW_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VALLOW_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VALLOW_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VALLOW_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VALLOW_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VALLOW_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VALLOW_THREAD_ANNOTATION_(assert_capability(x))
#define RETURN_CAPABILITY(x) VALLOW_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VALLOW_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace vallow {

class CondVar;

// A plain exclusive lock. Satisfies BasicLockable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds this lock (no runtime check).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A read-write lock.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds `mu` exclusively for its scope, or until Release().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Unlocks before the end of the scope. REQUIRES: not released yet.
  void Release() RELEASE() {
    held_ = false;
    mu_->unlock();
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// Holds `mu` exclusively for its scope, or until Release().
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_->unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // Unlocks before the end of the scope. REQUIRES: not released yet.
  void Release() RELEASE() {
    held_ = false;
    mu_->unlock();
  }

 private:
  SharedMutex* const mu_;
  bool held_ = true;
};

// Holds `mu` shared for its scope, or until Release() (which lets a reader
// go hand over hand: take the next lock, then release this one).
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->lock_shared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_->unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  // Unlocks before the end of the scope. REQUIRES: not released yet.
  void Release() RELEASE() {
    held_ = false;
    mu_->unlock_shared();
  }

 private:
  SharedMutex* const mu_;
  bool held_ = true;
};

// A condition variable that waits on a Mutex the caller holds.
//   MutexLock l(&mu_);
//   while (!ready_) cv_.Wait(&mu_);
// It waits on the Mutex's own std::mutex, so it costs what a
// std::condition_variable costs.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // REQUIRES: mu is held; it is held again when Wait returns.
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();  // still held; the caller's holder unlocks it
  }
  // Returns false when `timeout` passed without a notification.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> timeout) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    bool notified = cv_.wait_for(l, timeout) == std::cv_status::no_timeout;
    l.release();
    return notified;
  }
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> t) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    bool notified = cv_.wait_until(l, t) == std::cv_status::no_timeout;
    l.release();
    return notified;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vallow

#endif  // VALLOW_BASE_MUTEX_H_
