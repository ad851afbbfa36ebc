// Internal: taking a lock that its owner holds for a few instructions only.
// A thread that finds it taken and sleeps costs two system calls (its sleep
// and the owner's wake-up) and a switch, while the owner is about to let go:
// on a machine of several cores it tries again for a short while first.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class Mutex>
void LockSpinning(Mutex& m, unsigned spins) {
  static const bool several = std::thread::hardware_concurrency() > 1;
  if (several) {
    for (unsigned i = 0; i < spins; ++i) {
      if (m.try_lock()) return;
      SpinPause();
    }
  }
  m.lock();
}

// What the layer's own short locks try before they sleep.
constexpr unsigned kShortLockSpins = 256;

// lock_guard that spins first.
class SpinGuard {
 public:
  explicit SpinGuard(std::mutex& m) : m_(m) { LockSpinning(m_, kShortLockSpins); }
  ~SpinGuard() { m_.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  std::mutex& m_;
};

// A unique_lock (for a condition variable) taken spinning first.
inline std::unique_lock<std::mutex> SpinUniqueLock(std::mutex& m) {
  LockSpinning(m, kShortLockSpins);
  return std::unique_lock<std::mutex>(m, std::adopt_lock);
}

// Takes an unlocked unique_lock's mutex again, spinning first.
inline void RelockSpinning(std::unique_lock<std::mutex>& lock) {
  std::mutex* m = lock.release();
  LockSpinning(*m, kShortLockSpins);
  lock = std::unique_lock<std::mutex>(*m, std::adopt_lock);
}

// A condition variable on a futex word. A thread woken from
// std::condition_variable takes its mutex back marked as contended, so its
// next unlock is one more system call whether anyone waits or not; here the
// woken thread takes the mutex back like any other locker, and a notify
// with no sleeper makes no call at all.
class WakeWord {
 public:
  // Called with lock held, returns with it held; false once the deadline
  // (steady clock; nullptr for none) has passed. May return early, as a
  // condition variable may: callers test their condition again.
  bool Wait(std::unique_lock<std::mutex>& lock, const std::chrono::steady_clock::time_point* deadline);
  void NotifyOne() { Notify(1); }
  void NotifyAll() { Notify(0x7fffffff); }

 private:
  void Notify(int count);
  std::atomic<unsigned> sequence_{0};
  std::atomic<int> sleepers_{0};
};
