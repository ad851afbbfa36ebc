// Waits, events and semaphores: a lock per object for its state, a wait
// block per sleeping wait on each object it waits for, and the per-thread
// queues of completion routines that alertable waits run. A signal wakes
// only the waits it satisfies.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <vector>

#include "platform/sync.h"
#include "platform/threads.h"
#include "spin_lock.h"
#include "wait_core.h"

namespace {

struct WaitState {
  std::mutex lock;
  std::condition_variable conditionChanged;  // WaitUntil only
  std::mutex namesLock;                      // NamedEvents
};

WaitState& State() {
  static WaitState* state = new WaitState;  // threads may still wait at exit
  return *state;
}

std::atomic<DWORD> g_nextThreadId{4};

thread_local std::shared_ptr<ThreadContext> t_context;

class EventObject : public KernelObject {
 public:
  EventObject(bool manual, bool signaled) : KernelObject(Kind::Event), manual_(manual), signaled_(signaled) {}
  ~EventObject() override;
  bool IsSignaled() const override { return signaled_; }
  void ConsumeSignal() override {
    if (!manual_) signaled_ = false;
  }
  void Set(bool on, Wakeups& wakeups) {
    signaled_ = on;
    if (on) WakeObjectWaitersLocked(this, wakeups);
  }
  std::wstring name;

 private:
  bool manual_;
  bool signaled_;
};

class SemaphoreObject : public KernelObject {
 public:
  SemaphoreObject(LONG count, LONG maximum) : KernelObject(Kind::Semaphore), count_(count), maximum_(maximum) {}
  bool IsSignaled() const override { return count_ > 0; }
  void ConsumeSignal() override { --count_; }
  bool Add(LONG n, LONG* previous, Wakeups& wakeups) {
    if (n <= 0 || count_ > maximum_ - n) return false;
    if (previous != nullptr) *previous = count_;
    count_ += n;
    WakeObjectWaitersLocked(this, wakeups);
    return true;
  }

 private:
  LONG count_;
  LONG maximum_;
};

// Named events of this process, by name; entries leave with their object.
std::map<std::wstring, EventObject*>& NamedEvents() {
  static auto* names = new std::map<std::wstring, EventObject*>;
  return *names;
}

EventObject::~EventObject() {
  if (!name.empty()) {
    std::lock_guard<std::mutex> guard(State().namesLock);
    auto it = NamedEvents().find(name);
    if (it != NamedEvents().end() && it->second == this) NamedEvents().erase(it);
  }
}

bool IsWaitable(const KernelObject* o) {
  return o->kind() == KernelObject::Kind::Event || o->kind() == KernelObject::Kind::Semaphore ||
         o->kind() == KernelObject::Kind::Thread;
}

// The distinct objects of a wait-all list in address order: the order in
// which their locks are taken together.
struct AllLocks {
  AllLocks(KernelObject* const* objects, DWORD count) : sorted(objects, objects + count) {
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (KernelObject* o : sorted) LockSpinning(o->waitLock, kShortLockSpins);
  }
  ~AllLocks() {
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) (*it)->waitLock.unlock();
  }
  AllLocks(const AllLocks&) = delete;
  AllLocks& operator=(const AllLocks&) = delete;
  std::vector<KernelObject*> sorted;
};

// Takes every signal of a wait-all list when all are there, all at once.
bool TrySatisfyAll(KernelObject* const* objects, DWORD count) {
  AllLocks locks(objects, count);
  for (DWORD i = 0; i < count; ++i)
    if (!objects[i]->IsSignaled()) return false;
  for (DWORD i = 0; i < count; ++i) objects[i]->ConsumeSignal();
  return true;
}

// Takes the signal of the lowest signalled index, as the system picks.
bool TrySatisfyAny(KernelObject* const* objects, DWORD count, DWORD* result) {
  for (DWORD i = 0; i < count; ++i) {
    SpinGuard guard(objects[i]->waitLock);
    if (objects[i]->IsSignaled()) {
      objects[i]->ConsumeSignal();
      *result = WAIT_OBJECT_0 + i;
      return true;
    }
  }
  return false;
}

void Unhang(WaitBlock& block) {
  for (DWORD i = 0; i < block.count; ++i) {
    SpinGuard guard(block.objects[i]->waitLock);
    std::erase(block.objects[i]->waiters, &block);
  }
}

// Hangs the block on each object in turn. A wait-any block may be
// satisfied by an object it already hangs on, or take a signal that came
// meanwhile: then the rest is not needed.
void Hang(WaitBlock& block) {
  ThreadContext& self = *block.thread;
  for (DWORD i = 0; i < block.count; ++i) {
    KernelObject* o = block.objects[i];
    SpinGuard guard(o->waitLock);
    if (!block.waitAll) {
      SpinGuard mine(self.lock);
      if (block.result != WaitBlock::kPending) return;
      if (o->IsSignaled()) {
        o->ConsumeSignal();
        block.result = WAIT_OBJECT_0 + i;
        return;
      }
    }
    o->waiters.push_back(&block);
  }
}

// Called with the thread's lock held; releases it.
DWORD RunApcs(ThreadContext& self, std::unique_lock<std::mutex>& lock) {
  std::deque<std::function<void()>> run;
  run.swap(self.apcs);
  lock.unlock();
  for (auto& routine : run) routine();
  return WAIT_IO_COMPLETION;
}

}  // namespace

std::mutex& WaitLock() { return State().lock; }

Wakeups::~Wakeups() {
  for (size_t i = 0; i < count_; ++i) few_[i]->wake.NotifyOne();
  for (const auto& thread : more_) thread->wake.NotifyOne();
}

void Wakeups::Add(std::shared_ptr<ThreadContext> thread) {
  if (count_ < few_.size())
    few_[count_++] = std::move(thread);
  else
    more_.push_back(std::move(thread));
}

void WakeObjectWaitersLocked(KernelObject* object, Wakeups& wakeups) {
  std::vector<WaitBlock*>& waiters = object->waiters;
  for (size_t i = 0; i < waiters.size() && object->IsSignaled();) {
    WaitBlock* block = waiters[i];
    SpinGuard guard(block->thread->lock);
    // One that is done or gave up leaves the list on its own.
    if (block->result != WaitBlock::kPending) {
      ++i;
      continue;
    }
    if (block->waitAll) {
      // Its other objects' locks come before this one: its thread looks.
      if (!block->poked) wakeups.Add(block->thread);
      block->poked = true;
      ++i;
      continue;
    }
    DWORD index = 0;
    while (block->objects[index] != object) ++index;
    object->ConsumeSignal();
    block->result = WAIT_OBJECT_0 + index;
    waiters.erase(waiters.begin() + static_cast<std::ptrdiff_t>(i));
    wakeups.Add(block->thread);
  }
}

void NotifyConditionWaitersLocked() { State().conditionChanged.notify_all(); }

std::shared_ptr<ThreadContext> NewThreadContext() {
  auto context = std::make_shared<ThreadContext>();
  context->id = g_nextThreadId.fetch_add(4);
  return context;
}

void AdoptThreadContext(std::shared_ptr<ThreadContext> context) { t_context = std::move(context); }

const std::shared_ptr<ThreadContext>& CurrentThreadContext() {
  if (!t_context) t_context = NewThreadContext();
  return t_context;
}

void QueueApcLocked(const std::shared_ptr<ThreadContext>& thread, std::function<void()> routine, Wakeups& wakeups) {
  SpinGuard guard(thread->lock);
  thread->apcs.push_back(std::move(routine));
  if (thread->alertable) wakeups.Add(thread);
}

void QueueApc(const std::shared_ptr<ThreadContext>& thread, std::function<void()> routine) {
  Wakeups wakeups;
  QueueApcLocked(thread, std::move(routine), wakeups);
}

bool WaitUntil(const std::function<bool()>& done, DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(WaitLock());
  if (milliseconds == INFINITE) {
    State().conditionChanged.wait(lock, done);
    return true;
  }
  return State().conditionChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
}

DWORD WaitCore(KernelObject* const* objects, DWORD count, bool waitAll, DWORD milliseconds, bool alertable) {
  const std::shared_ptr<ThreadContext>& self = CurrentThreadContext();
  // Queued routines come first, then objects already signalled.
  if (alertable) {
    std::unique_lock<std::mutex> mine = SpinUniqueLock(self->lock);
    if (!self->apcs.empty()) return RunApcs(*self, mine);
  }
  DWORD result;
  if (count > 0 && waitAll && TrySatisfyAll(objects, count)) return WAIT_OBJECT_0;
  if (count > 0 && !waitAll && TrySatisfyAny(objects, count, &result)) return result;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  WaitBlock block{self, objects, count, waitAll};
  Hang(block);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // A signal between the look above and the hanging reached no block.
  bool look = waitAll;
  std::unique_lock<std::mutex> mine = SpinUniqueLock(self->lock);
  for (;;) {
    if (look) {
      look = false;
      block.poked = false;
      mine.unlock();
      const bool all = TrySatisfyAll(objects, count);
      mine.lock();
      if (all) {
        block.result = WAIT_OBJECT_0;
        break;
      }
    }
    if (block.result != WaitBlock::kPending || (alertable && !self->apcs.empty())) break;
    if (block.poked) {
      look = true;
      continue;
    }
    self->alertable = alertable;
    const bool timedOut = !self->wake.Wait(mine, milliseconds == INFINITE ? nullptr : &deadline);
    self->alertable = false;
    if (timedOut && block.result == WaitBlock::kPending && !block.poked) break;
  }
  // A waker that satisfied the wait took the signal for it: that result
  // wins over a time-out or a routine queued meanwhile.
  if (block.result == WaitBlock::kPending) block.result = WaitBlock::kGaveUp;
  result = block.result;
  mine.unlock();
  Unhang(block);
  if (result != WaitBlock::kGaveUp) return result;
  if (alertable) {
    mine.lock();
    if (!self->apcs.empty()) return RunApcs(*self, mine);
  }
  return WAIT_TIMEOUT;
}

namespace {

DWORD WaitHandles(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL alertable) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // On the stack: every wait of every thread passes here, and the heap's
  // locks are shared between threads.
  std::array<KernelRef<KernelObject>, MAXIMUM_WAIT_OBJECTS> refs;
  std::array<KernelObject*, MAXIMUM_WAIT_OBJECTS> objects{};
  for (DWORD i = 0; i < count; ++i) {
    refs[i] = ReferenceHandle(handles[i]);
    if (!refs[i] || !IsWaitable(refs[i].get())) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects[i] = refs[i].get();
  }
  if (count == 0 && !alertable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Waiting for all of a list that names one object twice would take its
  // signal twice; the system refuses such a list.
  if (waitAll) {
    std::vector<KernelObject*> sorted(objects.begin(), objects.begin() + count);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }
  return WaitCore(objects.data(), count, waitAll != FALSE, milliseconds, alertable != FALSE);
}

}  // namespace

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) { return WaitHandles(1, &object, FALSE, milliseconds, FALSE); }

DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable) {
  return WaitHandles(1, &object, FALSE, milliseconds, alertable);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) {
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return WaitHandles(count, objects, waitAll, milliseconds, FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds, BOOL alertable) {
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return WaitHandles(count, objects, waitAll, milliseconds, alertable);
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  DWORD r = WaitCore(nullptr, 0, false, milliseconds, alertable != FALSE);
  return r == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name != nullptr && *name != 0) {
    std::lock_guard<std::mutex> guard(State().namesLock);
    auto it = NamedEvents().find(name);
    if (it != NamedEvents().end()) {
      it->second->AddRef();
      HANDLE h = NewHandle(it->second);
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
    auto* event = new EventObject(manualReset != FALSE, initialState != FALSE);
    event->name = name;
    NamedEvents()[name] = event;
    SetLastError(ERROR_SUCCESS);
    return NewHandle(event);
  }
  SetLastError(ERROR_SUCCESS);
  return NewHandle(new EventObject(manualReset != FALSE, initialState != FALSE));
}

HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(State().namesLock);
  auto it = NamedEvents().find(name);
  if (it == NamedEvents().end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  it->second->AddRef();
  return NewHandle(it->second);
}

namespace {
BOOL SetEventState(HANDLE handle, bool on) {
  KernelRef<EventObject> event = ReferenceHandleAs<EventObject>(handle, KernelObject::Kind::Event);
  if (!event) return FALSE;
  Wakeups wakeups;
  SpinGuard guard(event->waitLock);
  event->Set(on, wakeups);
  return TRUE;
}
}  // namespace

BOOL SetEvent(HANDLE event) { return SetEventState(event, true); }
BOOL ResetEvent(HANDLE event) { return SetEventState(event, false); }

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return NewHandle(new SemaphoreObject(initialCount, maximumCount));
}

BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LPLONG previousCount) {
  KernelRef<SemaphoreObject> s = ReferenceHandleAs<SemaphoreObject>(handle, KernelObject::Kind::Semaphore);
  if (!s) return FALSE;
  Wakeups wakeups;
  SpinGuard guard(s->waitLock);
  if (!s->Add(releaseCount, previousCount, wakeups)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}
