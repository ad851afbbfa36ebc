// Internal: the one lock and condition under which every waitable object
// changes state, and the per-thread queues of completion routines that
// alertable waits run. One condition for all waiters keeps multi-object
// waits simple; the layer has few threads waiting at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kernel_object.h"

std::mutex& WaitLock();
// Wakes every waiter; call with WaitLock held after changing a state.
void NotifyWaitersLocked();

// A synchronous transfer that waits until it is cancelled (a stall): the
// one thing a synchronous call can be stuck in. Guarded by WaitLock.
struct SyncTransfer {
  KernelObject* file = nullptr;
  bool cancelled = false;
};

struct ThreadContext {
  DWORD id = 0;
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

// Queues a routine to run on that thread during its next alertable wait.
void QueueApc(const std::shared_ptr<ThreadContext>& thread, std::function<void()> routine);

// Waits for one (or all) of the objects, or for a queued routine when
// alertable; returns WAIT_OBJECT_0 + i, WAIT_TIMEOUT or WAIT_IO_COMPLETION.
DWORD WaitCore(KernelObject* const* objects, DWORD count, bool waitAll, DWORD milliseconds, bool alertable);

// Waits under the wait lock until done() holds (checked with the lock held)
// or the time runs out; returns whether done() held.
bool WaitUntil(const std::function<bool()>& done, DWORD milliseconds);
