// Clang thread-safety analysis annotations; no-ops for other compilers.
#pragma once

#if defined(__clang__)
// Under Clang each macro below expands to the named attribute, which Clang's thread-safety
// analysis checks.
#define TARNWICK_TSA(x) __attribute__((x))
#else
// Empty, so every annotation compiles away.
#define TARNWICK_TSA(x)
#endif

#define CAPABILITY(x) TARNWICK_TSA(capability(x))
#define SCOPED_CAPABILITY TARNWICK_TSA(scoped_lockable)
#define GUARDED_BY(x) TARNWICK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TARNWICK_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TARNWICK_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARNWICK_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TARNWICK_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARNWICK_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TARNWICK_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARNWICK_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARNWICK_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARNWICK_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARNWICK_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TARNWICK_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TARNWICK_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TARNWICK_TSA(no_thread_safety_analysis)

#include <mutex>

namespace tarnwick {

// std::mutex with capability annotations, so that GUARDED_BY works.
class CAPABILITY("mutex") Mutex {
 public:
  // Plain lock and unlock of the wrapped std::mutex, annotated so the analysis tracks the
  // capability.
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // The analysis treats the mutex as held only on the branch where TryLock returned true.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Locking through the returned std::mutex is not seen by the analysis.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  // Locks in the constructor and unlocks in the destructor, so the mutex is held for exactly the
  // enclosing scope.
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  // A reference, so the Mutex must outlive the lock.
  Mutex& mu_;
};

}  // namespace tarnwick
