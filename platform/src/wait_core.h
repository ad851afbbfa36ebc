// Internal: the lock under which the layer's transfer records change
// state, the wait blocks through which a signal wakes only the threads
// waiting on that object, and the per-thread queues of completion routines
// that alertable waits run.
//
// Each waitable object guards its own state and waiter list with its own
// lock, so waits on different objects never meet on one lock. A thread that
// must sleep hangs a wait block on each object it waits for and sleeps on
// its own condition. Whoever makes an object signalled satisfies, in arrival
// order, the wait-any blocks it lets finish (taking the signal for them, as
// the system does) and wakes just those threads; a wait-all block is only
// woken, and its thread takes every signal at once under all its objects'
// locks. Lock order: WaitLock, then an object's lock (several in address
// order), then a thread's lock.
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
#include "spin_lock.h"

// Transfer records, stalls and the conditions WaitUntil reads.
std::mutex& WaitLock();

// A synchronous transfer that waits until it is cancelled (a stall): the
// one thing a synchronous call can be stuck in. Guarded by WaitLock.
struct SyncTransfer {
  KernelObject* file = nullptr;
  bool cancelled = false;
};

struct ThreadContext {
  DWORD id = 0;
  std::mutex lock;                         // its wait blocks' results, alertable and apcs
  WakeWord wake;                           // its waits sleep on this, with lock
  bool alertable = false;                  // sleeping in an alertable wait
  std::deque<std::function<void()>> apcs;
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
// off its object's list; the thread takes it off the others. result and
// poked are guarded by the thread's lock.
struct WaitBlock {
  static constexpr DWORD kPending = ~0u;
  static constexpr DWORD kGaveUp = ~1u;  // timed out or alerted: no waker may satisfy it now
  std::shared_ptr<ThreadContext> thread;
  KernelObject* const* objects = nullptr;
  DWORD count = 0;
  bool waitAll = false;
  bool poked = false;  // wait-all: one of its objects was signalled since it last looked
  DWORD result = kPending;
};

// The threads to wake once the locks are released: declare it before the
// locks' guards, so it notifies after the guards have unlocked.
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

// Call with the object's waitLock held after it became signalled: finishes
// the wait-any waits its state now satisfies, oldest first, wakes its
// wait-all waits to look, and adds their threads.
void WakeObjectWaitersLocked(KernelObject* object, Wakeups& wakeups);

// Call with WaitLock held after changing a state that a WaitUntil condition
// reads (a record's status, a cancel flag, a thread's suspension): wakes the
// threads in WaitUntil, which are few and rare.
void NotifyConditionWaitersLocked();

// Queues a routine to run on that thread during its next alertable wait.
void QueueApc(const std::shared_ptr<ThreadContext>& thread, std::function<void()> routine);
// The Locked form may be called with WaitLock held.
void QueueApcLocked(const std::shared_ptr<ThreadContext>& thread, std::function<void()> routine, Wakeups& wakeups);

// Waits for one (or all) of the objects, or for a queued routine when
// alertable; returns WAIT_OBJECT_0 + i, WAIT_TIMEOUT or WAIT_IO_COMPLETION.
DWORD WaitCore(KernelObject* const* objects, DWORD count, bool waitAll, DWORD milliseconds, bool alertable);

// Waits under the wait lock until done() holds (checked with the lock held)
// or the time runs out; returns whether done() held.
bool WaitUntil(const std::function<bool()>& done, DWORD milliseconds);
