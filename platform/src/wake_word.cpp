// The futex behind WakeWord (spin_lock.h).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "spin_lock.h"

namespace {
// Lets a thread give up its mutex and sleep until notified, as a condition variable does: Wait
// notes a counter under the lock and sleeps only while it is unchanged, and Notify bumps it before
// waking sleepers.
long Futex(std::atomic<unsigned>* word, int op, unsigned value, const timespec* timeout, unsigned mask) {
  return syscall(SYS_futex, reinterpret_cast<unsigned*>(word), op, value, timeout, nullptr, mask);
}
}  // namespace

bool WakeWord::Wait(std::unique_lock<std::mutex>& lock, const std::chrono::steady_clock::time_point* deadline) {
  // Read before the unlock, so a Notify in between makes the futex call return at once; that
  // counts as a wake, and callers must recheck their condition.
  const unsigned seen = sequence_.load();
  timespec at{};
  if (deadline != nullptr) {
    const auto since = deadline->time_since_epoch();
    if (*deadline <= std::chrono::steady_clock::now()) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  }
  sleepers_.fetch_add(1);
  lock.unlock();
  // The steady clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET takes as an absolute time.
  long rc = Futex(&sequence_, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, deadline != nullptr ? &at : nullptr,
                  FUTEX_BITSET_MATCH_ANY);
  // Read errno before relocking, which may overwrite it.
  const bool timedOut = rc != 0 && errno == ETIMEDOUT;
  sleepers_.fetch_sub(1);
  RelockSpinning(lock);
  return !timedOut;
}

void WakeWord::Notify(int count) {
  sequence_.fetch_add(1);
  // A waiter not yet counted here finds the counter already changed.
  if (sleepers_.load() > 0) Futex(&sequence_, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, static_cast<unsigned>(count), nullptr, 0);
}
