// Waiting helpers for the certificate manager: a condition variable that
// works with tarnwick::Mutex, and a Canceller, the one-way "stop now" signal
// that aborts HTTP transfers and cuts polling sleeps short.
//
// Thread safety: both types are meant to be shared between threads; every
// method may be called concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "util/thread_annotations.h"

namespace tarnwick::acme {

class CondVar {
 public:
  // Releases `mu` while waiting; returns with it held again. Spurious
  // wake-ups happen, so callers loop on their condition.
  void WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    Adapter lock{mu};
    cv_.wait_until(lock, deadline);
  }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // Gives tarnwick::Mutex the lock()/unlock() that condition_variable_any uses.
  struct Adapter {
    Mutex& mu;
    void lock() NO_THREAD_SAFETY_ANALYSIS { mu.Lock(); }
    void unlock() NO_THREAD_SAFETY_ANALYSIS { mu.Unlock(); }
  };
  std::condition_variable_any cv_;
};

class Canceller {
 public:
  void Cancel() {
    MutexLock lock(mu_);
    cancelled_.store(true);
    cv_.NotifyAll();
  }
  bool cancelled() const { return cancelled_.load(); }

  // Sleeps for `duration` unless cancelled first. Returns false when
  // cancelled (before or during the wait).
  bool SleepFor(std::chrono::steady_clock::duration duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    MutexLock lock(mu_);
    while (!cancelled_.load() && std::chrono::steady_clock::now() < deadline) {
      cv_.WaitUntil(mu_, deadline);
    }
    return !cancelled_.load();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  // Written under mu_ (so that sleepers cannot miss it), read without it.
  std::atomic<bool> cancelled_{false};
};

}  // namespace tarnwick::acme
