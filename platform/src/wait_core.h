// Internal: the one lock under which every waitable object changes state,
// the wait blocks through which a signal wakes only the threads waiting on
// that object, and the per-thread queues of completion routines that
// alertable waits run.
//
// A thread that must sleep hangs a wait block on each object it waits for
// and sleeps on its own condition. Whoever makes an object signalled
// satisfies, in arrival order, the blocks the new state lets finish (taking
// the signal for them, as the system does), and wakes just those threads: an
// auto-reset event wakes one waiter, a semaphore as many as its count.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_object.h"

std::mutex& WaitLock();

// A synchronous transfer that waits until it is cancelled (a stall): the
// one thing a synchronous call can be stuck in. Guarded by WaitLock.
struct SyncTransfer {
  KernelObject* file = nullptr;
  bool cancelled = false;
};

struct ThreadContext {
  DWORD id = 0;
  std::condition_variable wake;            // its waits sleep on this, with WaitLock
  bool alertable = false;                  // sleeping in an alertable wait (WaitLock)
  std::deque<std::function<void()>> apcs;  // guarded by WaitLock
  std::wstring name;
  SyncTransfer* stuck = nullptr;           // guarded by WaitLock
  KernelObject* object = nullptr;          // its thread object while a CreateThread thread runs (WaitLock)
};

// The calling thread's context (made on first use for threads the layer did
// not create).
const std::shared_ptr<ThreadContext>& CurrentThreadContext();
// Makes a context for a thread about to start and installs it there.
std::shared_ptr<ThreadContext> NewThreadContext();
void AdoptThreadContext(std::shared_ptr<ThreadContext> context);
// A reference to the calling thread's object, for a real handle to it. A
// thread the layer did not create gets an object of its own that is never
// signalled but can be cancelled.
KernelObject* ReferenceCurrentThread();

// One sleeping wait: hung on each of its objects' waiter lists while the
// thread sleeps. A waker that satisfies it stores the result and takes it
// off every list.
struct WaitBlock {
  static constexpr DWORD kPending = ~0u;
  std::shared_ptr<ThreadContext> thread;
  KernelObject* const* objects = nullptr;
  DWORD count = 0;
  bool waitAll = false;
  DWORD result = kPending;
};

// The threads to wake once WaitLock is released: declare it before the
// lock's guard, so it notifies after the guard has unlocked.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();
  void Add(std::shared_ptr<ThreadContext> thread);

 private:
  std::array<std::shared_ptr<ThreadContext>, 4> few_;
  size_t count_ = 0;
  std::vector<std::shared_ptr<ThreadContext>> more_;
};

// Call with WaitLock held after the object became signalled: finishes the
// waits its state now satisfies, oldest first, and adds their threads.
void WakeObjectWaitersLocked(KernelObject* object, Wakeups& wakeups);

// Call with WaitLock held after changing a state that a WaitUntil condition
// reads (a record's status, a cancel flag, a thread's suspension): wakes the
// threads in WaitUntil, which are few and rare.
void NotifyConditionWaitersLocked();

// Queues a routine to run on that thread during its next alertable wait.
void QueueApc(const std::shared_ptr<ThreadContext>& thread, std::function<void()> routine);
void QueueApcLocked(const std::shared_ptr<ThreadContext>& thread, std::function<void()> routine, Wakeups& wakeups);

// Waits for one (or all) of the objects, or for a queued routine when
// alertable; returns WAIT_OBJECT_0 + i, WAIT_TIMEOUT or WAIT_IO_COMPLETION.
DWORD WaitCore(KernelObject* const* objects, DWORD count, bool waitAll, DWORD milliseconds, bool alertable);

// Waits under the wait lock until done() holds (checked with the lock held)
// or the time runs out; returns whether done() held.
bool WaitUntil(const std::function<bool()>& done, DWORD milliseconds);
