// Threads on pthreads: a thread handle carries the exit code and is
// signalled when the thread has ended, its thread-local cleanups included
// (as on Windows); names reach the host's thread list too.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <deque>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "wait_core.h"

namespace {

// Runs Win32-style threads on pthreads. CreateThread builds a ThreadObject and starts ThreadMain,
// which waits out a suspended start, runs the caller's routine and hands the object to the reaper;
// the reaper joins the pthread, then publishes the exit code and wakes the waiters. Two kinds of
// lock divide the state: an object's own waitLock guards done and exitCode, while the global
// WaitLock guards suspended and the link from a context back to its object. Names, queued calls
// and cancellation go through the ThreadContext, which the object shares with the running thread.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

// The object behind a thread handle. When CreateThread makes it, the creator and the running
// thread hold one reference each, so either may finish first.
class ThreadObject : public KernelObject {
 public:
  ThreadObject() : KernelObject(Kind::Thread) {}
  bool IsSignaled() const override { return done; }

  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  std::shared_ptr<ThreadContext> context;
  pthread_t native{};
  DWORD returnedCode = 0;  // what start returned; published as exitCode once reaped
  // Guarded by waitLock.
  bool done = false;
  // GetExitCodeThread reports STILL_ACTIVE until the reaper has joined the thread, even if start
  // has already returned.
  DWORD exitCode = STILL_ACTIVE;
  // Guarded by WaitLock.
  bool suspended = false;
};

// Joins each ended thread and only then signals its handle: a thread's
// thread-local destructors (the libraries' per-thread state among them) run
// after its start routine returns, and a waiter that went on before they
// finished could end the process under them.
class ThreadReaper {
 public:
  static ThreadReaper& Get() {
    static ThreadReaper* reaper = new ThreadReaper;  // outlives every thread, never destroyed
    return *reaper;
  }

  // Takes over the caller's reference to the thread; Main drops it once the handle is signalled.
  void Hand(ThreadObject* thread) {
    {
      std::lock_guard<std::mutex> guard(lock);
      ended.push_back(thread);
    }
    changed.notify_one();
  }

 private:
  ThreadReaper() {
    pthread_t native;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nobody joins the reaper, since Main loops without end.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Without the reaper no handle would ever be signalled: nothing can go on.
    if (pthread_create(&native, &attributes, &ThreadReaper::Main, this) != 0) abort();
    pthread_attr_destroy(&attributes);
    pthread_setname_np(native, "thread reaper");
  }

  static void* Main(void* raw) {
    auto* self = static_cast<ThreadReaper*>(raw);
    for (;;) {
      ThreadObject* thread = nullptr;
      {
        std::unique_lock<std::mutex> guard(self->lock);
        // The predicate is checked before sleeping, so a thread queued before the reaper got here
        // is not missed.
        self->changed.wait(guard, [self] { return !self->ended.empty(); });
        thread = self->ended.front();
        self->ended.pop_front();
      }
      // Joined with the queue lock released, so other ending threads can hand themselves over
      // while this one still runs its thread-local destructors.
      pthread_join(thread->native, nullptr);
      {
        // Declared before the guard and so destroyed after it, when waitLock is already released.
        Wakeups wakeups;
        std::lock_guard<std::mutex> guard(thread->waitLock);
        // Code and flag change under one lock, so whoever sees done there also sees the final exit
        // code.
        thread->exitCode = thread->returnedCode;
        thread->done = true;
        WakeObjectWaitersLocked(thread, wakeups);
      }
      thread->Release();
    }
    return nullptr;
  }

  std::mutex lock;
  std::condition_variable changed;
  std::deque<ThreadObject*> ended;
};

void* ThreadMain(void* raw) {
  auto* thread = static_cast<ThreadObject*>(raw);  // holds one reference for this thread
  // Comes before start runs, so the thread works with the context its creator already knows, id
  // included.
  AdoptThreadContext(thread->context);
  // A thread created suspended is a live pthread parked here until ResumeThread clears the flag;
  // otherwise the condition holds at once.
  WaitUntil([thread] { return !thread->suspended; }, INFINITE);
  thread->returnedCode = thread->start(thread->parameter);
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    // The context's link is not a counted reference, so it is cut while this thread still holds
    // its own. A later ReferenceCurrentThread, say from a thread-local destructor, then builds a
    // new object instead of reaching for one that may be gone.
    thread->context->object = nullptr;
  }
  // The reaper takes over this thread's reference.
  ThreadReaper::Get().Hand(thread);
  return nullptr;
}

void SetHostThreadName(pthread_t native, const std::wstring& name) {
  std::string utf8 = WideToUtf8(name);
  // pthread_setname_np refuses a longer name instead of shortening it: 15 bytes and the terminator
  // are all it takes.
  if (utf8.size() > 15) utf8.resize(15);  // the host's limit
  pthread_setname_np(native, utf8.c_str());
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* thread = new ThreadObject;
  // Everything ThreadMain reads is set before pthread_create, because the new thread may run
  // before that call returns.
  thread->start = start;
  thread->parameter = parameter;
  thread->context = NewThreadContext();
  thread->context->object = thread;
  thread->suspended = (creationFlags & CREATE_SUSPENDED) != 0;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Zero keeps the host's default. Other sizes are raised to the minimum and rounded up to a
  // multiple of 4096: 200000 becomes 200704.
  if (stackSize > 0) {
    SIZE_T minimum = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
    SIZE_T size = stackSize < minimum ? minimum : stackSize;
    pthread_attr_setstacksize(&attributes, (size + 4095) & ~static_cast<SIZE_T>(4095));
  }
  // Joinable: the reaper joins it before its handle is signalled.
  ThreadReaper::Get();
  thread->AddRef();  // the running thread's reference
  int err = pthread_create(&thread->native, &attributes, ThreadMain, thread);
  pthread_attr_destroy(&attributes);
  if (err != 0) {
    // No thread took its reference, so both go: the one just added and the one the object was
    // created with.
    thread->Release();
    thread->Release();
    SetLastError(ErrnoToWin32(err));
    return nullptr;
  }
  // The creator's reference keeps the object alive here even if the thread has already ended.
  if (threadId != nullptr) *threadId = thread->context->id;
  SetLastError(ERROR_SUCCESS);
  return NewHandle(thread);
}

namespace {
KernelRef<ThreadObject> ThreadOf(HANDLE handle) {
  return ReferenceHandleAs<ThreadObject>(handle, KernelObject::Kind::Thread);
}
}  // namespace

// Returns the running thread's object with a reference the caller must release. When the context
// carries no object, as for a thread not started by CreateThread, a new one is built around the
// same context; it is not stored there, so the next call builds another.
KernelObject* ReferenceCurrentThread() {
  const std::shared_ptr<ThreadContext>& context = CurrentThreadContext();
  std::lock_guard<std::mutex> guard(WaitLock());
  if (context->object != nullptr) {
    context->object->AddRef();
    return context->object;
  }
  auto* thread = new ThreadObject;
  thread->context = context;
  thread->native = pthread_self();
  return thread;
}

// Suspension is a flag, not a count: the result is 1 if the thread was still held back, 0 if it
// was already let go, and -1 for a bad handle.
DWORD ResumeThread(HANDLE handle) {
  KernelRef<ThreadObject> thread = ThreadOf(handle);
  if (!thread) return static_cast<DWORD>(-1);
  std::lock_guard<std::mutex> guard(WaitLock());
  DWORD previous = thread->suspended ? 1 : 0;
  thread->suspended = false;
  // ThreadMain waits without a time limit, so it has to be woken to look at the flag again.
  NotifyConditionWaitersLocked();
  return previous;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  KernelRef<ThreadObject> thread = ThreadOf(handle);
  if (!thread) return FALSE;
  std::lock_guard<std::mutex> guard(thread->waitLock);
  *exitCode = thread->exitCode;
  return TRUE;
}

DWORD GetThreadId(HANDLE handle) {
  if (handle == kCurrentThread) return GetCurrentThreadId();
  KernelRef<ThreadObject> thread = ThreadOf(handle);
  return thread ? thread->context->id : 0;
}

HRESULT SetThreadDescription(HANDLE handle, PCWSTR description) {
  if (description == nullptr) return static_cast<HRESULT>(0x80070057);  // E_INVALIDARG
  // The calling thread may come as the pseudo handle or as a real handle to itself; both take this
  // path.
  if (handle == kCurrentThread || GetThreadId(handle) == GetCurrentThreadId()) {
    CurrentThreadContext()->name = description;
    SetHostThreadName(pthread_self(), description);
    return 0;
  }
  KernelRef<ThreadObject> thread = ThreadOf(handle);
  if (!thread) return static_cast<HRESULT>(0x80070006);  // E_HANDLE
  {
    std::lock_guard<std::mutex> guard(thread->waitLock);
    if (!thread->done) SetHostThreadName(thread->native, description);
  }
  thread->context->name = description;  // read only by that thread
  return 0;
}

// The pointer goes into the context's own string and holds only until the thread's name is next
// set.
const WCHAR* GetCurrentThreadName() { return CurrentThreadContext()->name.c_str(); }

HANDLE GetCurrentThread() { return kCurrentThread; }

DWORD GetCurrentThreadId() { return CurrentThreadContext()->id; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD QueueUserAPC(PAPCFUNC routine, HANDLE handle, ULONG_PTR parameter) {
  if (routine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Shared ownership keeps the context alive after the object's reference is dropped at the end of
  // the else block.
  std::shared_ptr<ThreadContext> target;
  if (handle == kCurrentThread) {
    target = CurrentThreadContext();
  } else {
    KernelRef<ThreadObject> thread = ThreadOf(handle);
    if (!thread) return 0;
    target = thread->context;
  }
  QueueApc(target, [routine, parameter] { routine(parameter); });
  return 1;
}

BOOL CancelSynchronousIo(HANDLE handle) {
  std::shared_ptr<ThreadContext> target;
  if (handle == kCurrentThread) {
    target = CurrentThreadContext();
  } else {
    KernelRef<ThreadObject> thread = ThreadOf(handle);
    if (!thread) return FALSE;
    target = thread->context;
  }
  std::lock_guard<std::mutex> guard(WaitLock());
  // A null stuck means there is no blocking call to cancel, which is reported as ERROR_NOT_FOUND.
  if (target == nullptr || target->stuck == nullptr) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  // Set under WaitLock and followed by the notify, so that a sleeping waiter wakes and checks its
  // state again.
  target->stuck->cancelled = true;
  NotifyConditionWaitersLocked();
  return TRUE;
}

// sched_yield does not tell whether another thread ran, so TRUE only means that the call
// succeeded.
BOOL SwitchToThread() { return sched_yield() == 0; }

DWORD TlsAlloc() {
  pthread_key_t key;
  // The pthread key itself serves as the index. It has no destructor, so values still stored when
  // a thread ends are not freed.
  if (pthread_key_create(&key, nullptr) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TLS_OUT_OF_INDEXES;
  }
  return static_cast<DWORD>(key);
}

LPVOID TlsGetValue(DWORD index) {
  // Callers tell a stored null from a failure by the last error, as on Windows.
  SetLastError(ERROR_SUCCESS);
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  // TLS_OUT_OF_INDEXES is what a failed TlsAlloc returns; it is refused before it can reach
  // pthreads as a key.
  if (index == TLS_OUT_OF_INDEXES || pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL TlsFree(DWORD index) {
  if (index == TLS_OUT_OF_INDEXES || pthread_key_delete(static_cast<pthread_key_t>(index)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
