// The I/O executor: worker threads that run overlapped transfers and hand
// each completion back the Windows way: a completion routine is queued to
// the submitting thread (it runs only in that thread's alertable waits),
// otherwise the record's event is set and the handle's port gets a packet.
// A small fixed pool of workers, made as the queue first needs them. A
// transfer held by a stall does not count against the pool (one more worker
// takes its place), so a stall never holds up the others.
#include <deque>
#include <mutex>
#include <thread>

#include "file_io.h"
#include "spin_lock.h"
#include "platform/sync.h"

namespace {

// More transfers at once gain nothing on one device and cost wake-ups.
constexpr int kPoolSize = 8;

struct Executor {
  std::mutex lock;
  WakeWord ready;
  std::deque<std::shared_ptr<IoRequest>> queue;
  int workers = 0;
  int idle = 0;
  int stalled = 0;  // workers held by a stall, not counted against the pool
  bool held = false;
};

Executor& TheExecutor() {
  static auto* executor = new Executor;  // workers run until the process ends
  return *executor;
}

// Finishes a request: stores the result in its record and delivers the
// completion. Called without WaitLock held.
void Complete(const std::shared_ptr<IoRequest>& request, DWORD error, DWORD bytes) {
  KernelRef<PortObject> port;
  ULONG_PTR key = 0;
  HANDLE event = nullptr;
  OVERLAPPED* overlapped = request->overlapped;
  {
    Wakeups wakeups;
    SpinGuard guard(WaitLock());
    if (request->state == IoRequest::State::Done) return;
    request->state = IoRequest::State::Done;
    FileIoState& io = request->file->io();
    io.pending.remove(request);
    overlapped->InternalHigh = bytes;
    overlapped->Internal = EncodeStatus(error);
    if (request->routine == nullptr) {
      uintptr_t raw = reinterpret_cast<uintptr_t>(overlapped->hEvent);
      event = reinterpret_cast<HANDLE>(raw & ~uintptr_t{1});
      // An event with its low bit set asks that the port not be told.
      if ((raw & 1) == 0 && io.port) {
        port = io.port;
        key = io.key;
      }
    }
    NotifyConditionWaitersLocked();
    if (request->routine != nullptr) {
      LPOVERLAPPED_COMPLETION_ROUTINE routine = request->routine;
      QueueApcLocked(request->submitter, [routine, error, bytes, overlapped] { routine(error, bytes, overlapped); },
                     wakeups);
      return;
    }
  }
  if (event != nullptr) SetEvent(event);
  if (port) PostToPort(*port.get(), bytes, key, overlapped, error);
}

void Run(const std::shared_ptr<IoRequest>& request) {
  {
    SpinGuard guard(WaitLock());
    if (request->state != IoRequest::State::Queued) return;  // completed by a cancel
    request->state = IoRequest::State::Running;
  }
  DWORD moved = 0;
  DWORD error;
  FileObject& file = *request->file.get();
  // A device that passes the request on to another (a volume to its disk)
  // may stall there: the request's cancel still ends it.
  ControlOnThread running(request.get());
  if (request->op == IoRequest::Op::Control) {
    error = PerformControl(file, request->code, request->in, request->inSize, request->buffer, request->length, moved,
                           request.get());
  } else {
    error = PerformTransfer(file, request->op, request->offset, request->buffer, request->length, moved, request.get());
    // An overlapped read that starts at the end reports it, as Windows does.
    if (error == 0 && request->op == IoRequest::Op::Read && moved == 0 && request->length > 0)
      error = ERROR_HANDLE_EOF;
  }
  Complete(request, error, moved);
}

void WorkerMain() {
  Executor& e = TheExecutor();
  std::unique_lock<std::mutex> lock = SpinUniqueLock(e.lock);
  for (bool first = true;; first = false) {
    if (!first) {
      // One that took a stalled worker's place leaves once the stall ends.
      if (e.workers - e.stalled > kPoolSize) {
        --e.workers;
        return;
      }
      ++e.idle;  // a new worker was counted idle when it was made
    }
    while (e.held || e.queue.empty()) e.ready.Wait(lock, nullptr);
    --e.idle;
    std::shared_ptr<IoRequest> request = std::move(e.queue.front());
    e.queue.pop_front();
    lock.unlock();
    Run(request);
    request.reset();
    RelockSpinning(lock);
  }
}

}  // namespace

namespace {
// One worker per waiting request that no idle worker will take, up to the
// pool's size.
void AddWorkersLocked(Executor& e) {
  while (!e.held && e.idle < static_cast<int>(e.queue.size()) && e.workers - e.stalled < kPoolSize) {
    ++e.workers;
    ++e.idle;  // counted as idle until it has started and taken a request
    std::thread(WorkerMain).detach();
  }
}
}  // namespace

void ExecuteAsync(std::shared_ptr<IoRequest> request) {
  Executor& e = TheExecutor();
  bool wake;
  {
    SpinGuard guard(e.lock);
    e.queue.push_back(std::move(request));
    AddWorkersLocked(e);
    wake = e.idle > 0;
  }
  if (wake) e.ready.NotifyOne();
}

bool TryExecuteOnCaller(const std::shared_ptr<IoRequest>& request) {
  Executor& e = TheExecutor();
  {
    SpinGuard guard(e.lock);
    if (e.held) return false;
  }
  Run(request);
  return true;
}

void TransferStalled(bool stalled) {
  Executor& e = TheExecutor();
  std::lock_guard<std::mutex> guard(e.lock);
  e.stalled += stalled ? 1 : -1;
  AddWorkersLocked(e);
}

void HoldTransfers(bool hold) {
  Executor& e = TheExecutor();
  std::lock_guard<std::mutex> guard(e.lock);
  e.held = hold;
  AddWorkersLocked(e);
  e.ready.NotifyAll();
}

namespace {

// Cancels the matching requests of one file: queued ones complete at once
// with 995; a running one is only flagged (a stalled transfer then gives up).
// Returns whether any matched.
bool CancelMatching(FileObject& file, ThreadContext* onlyThread, OVERLAPPED* onlyRecord) {
  std::vector<std::shared_ptr<IoRequest>> toComplete;
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    for (const auto& request : file.io().pending) {
      if (onlyThread != nullptr && request->submitter.get() != onlyThread) continue;
      if (onlyRecord != nullptr && request->overlapped != onlyRecord) continue;
      found = true;
      request->cancelled = true;
      if (request->state == IoRequest::State::Queued) toComplete.push_back(request);
    }
    // A synchronous transfer belongs to no record and to a thread that cannot
    // be the caller: only a cancel of every transfer on the handle reaches it.
    if (onlyThread == nullptr && onlyRecord == nullptr) {
      for (SyncTransfer* stuck : file.io().stuck) {
        stuck->cancelled = true;
        found = true;
      }
    }
    NotifyConditionWaitersLocked();
  }
  for (const auto& request : toComplete) Complete(request, ERROR_OPERATION_ABORTED, 0);
  return found;
}

BOOL CancelRequests(HANDLE handle, ThreadContext* onlyThread, OVERLAPPED* onlyRecord) {
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FALSE;
  if (!CancelMatching(*file.get(), onlyThread, onlyRecord) && onlyRecord != nullptr) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void CancelAllTransfers(FileObject& file) { CancelMatching(file, nullptr, nullptr); }

BOOL CancelIo(HANDLE file) { return CancelRequests(file, CurrentThreadContext().get(), nullptr); }

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) { return CancelRequests(file, nullptr, overlapped); }

BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FALSE;
  const ULONG_PTR pending = static_cast<ULONG_PTR>(STATUS_PENDING);
  ULONG_PTR status;
  {
    std::unique_lock<std::mutex> lock(WaitLock());
    status = overlapped->Internal;
  }
  if (status == pending) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    WaitUntil([overlapped, pending] { return overlapped->Internal != pending; }, INFINITE);
    std::lock_guard<std::mutex> guard(WaitLock());
    status = overlapped->Internal;
  }
  if (bytesTransferred != nullptr) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
  DWORD error = DecodeStatus(status);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
