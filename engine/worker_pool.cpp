/*
 * Runs a set of threads that take requests from one completion port. Starting creates the port,
 * then brings the workers up one by one, each reporting its result before the next is made.
 * Requests are posted only while the pool accepts them. Stopping first refuses new posts, then
 * queues one stop item per worker, joins them all and only then closes the port. The lock guards
 * the port and the accepting flag, and a second lock lets one stop run at a time.
 */
#include "engine/worker_pool.h"

#include <algorithm>
#include <thread>

#include "engine/thread_base.h"
#include "platform/errors.h"
#include "platform/iocp.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "storage/trace_log.h"

namespace {
// An address no request can have, so a worker can tell a stop item from real work.
OVERLAPPED* const kStopItem = reinterpret_cast<OVERLAPPED*>(static_cast<intptr_t>(-1));
constexpr DWORD kAlreadyInitialized = 1247;
constexpr DWORD kJoinStepMs = 100;
}  // namespace

CWorkerPoolCore::CWorkerPoolCore(DWORD waitMs) : waitTime(waitMs) {
  InitializeCriticalSectionAndSpinCount(&lock, 0x80000400);
  InitializeCriticalSectionAndSpinCount(&stopLock, 0x80000400);
}

CWorkerPoolCore::~CWorkerPoolCore() {
  // Derived templates stop the pool first: the workers call into them.
  DeleteCriticalSection(&stopLock);
  DeleteCriticalSection(&lock);
}

bool CWorkerPoolCore::IsRunning() {
  EnterCriticalSection(&lock);
  // The port stays set until Stop has joined the workers, so a pool that is still stopping counts
  // as running.
  bool running = port != nullptr;
  LeaveCriticalSection(&lock);
  return running;
}

DWORD CWorkerPoolCore::GetWorkerCount() {
  EnterCriticalSection(&lock);
  DWORD count = static_cast<DWORD>(threads.size());
  LeaveCriticalSection(&lock);
  return count;
}

DWORD CWorkerPoolCore::StartWorkers(DWORD count) {
  EnterCriticalSection(&lock);
  if (port) {
    LeaveCriticalSection(&lock);
    return kAlreadyInitialized;
  }
  LeaveCriticalSection(&lock);
  // hardware_concurrency may return 0 when the number is not known; at least one worker is started
  // then.
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());

  handshake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!handshake) return GetLastError();
  HANDLE newPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, count);
  if (!newPort) {
    DWORD error = GetLastError();
    CloseHandle(handshake);
    handshake = nullptr;
    return error;
  }
  EnterCriticalSection(&lock);
  // Published before the first thread exists, because a worker copies the port as soon as it
  // begins to serve.
  port = newPort;
  accepting = true;
  LeaveCriticalSection(&lock);

  DWORD result = 0;
  for (DWORD i = 0; i < count && result == 0; ++i) {
    // The event and startResult are shared by all workers, so both are reset for each one and the
    // next thread waits for this one's answer.
    ResetEvent(handshake);
    startResult = 0;
    HANDLE thread = CreateThread(nullptr, stackSize, &CWorkerPoolCore::WorkerEntry, this, 0, nullptr);
    if (!thread) {
      result = GetLastError();
      if (result == 0) result = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    EnterCriticalSection(&lock);
    // Recorded before the wait, so a worker that times out or reports an error is still joined by
    // the Stop below.
    threads.push_back(thread);
    LeaveCriticalSection(&lock);
    DWORD wait = WaitForSingleObject(handshake, waitTime);
    if (wait == WAIT_TIMEOUT) {
      Trace(L"ImageLib", TRACE_ERROR, L"Thread worker %u did not start within %u ms\n", i, waitTime);
      result = ERROR_TIMEOUT;
    } else if (wait != WAIT_OBJECT_0) {
      result = GetLastError();
      if (result == 0) result = ERROR_INVALID_HANDLE;
    } else if (DWORD workerResult = startResult.load(); workerResult != 0) {
      Trace(L"ImageLib", TRACE_ERROR, L"Thread worker %u could not start, rc: %u\n", i,
            workerResult);
      result = workerResult;
    }
  }
  if (result != 0) Stop();
  return result;
}

void CWorkerPoolCore::ReportStarted(DWORD result) {
  // Stored before the event is set, since the starter reads it as soon as it wakes.
  startResult = result;
  SetEvent(handshake);
}

void CWorkerPoolCore::ServeRequests(void (*handle)(void*, FrameRequest*), void* context) {
  EnterCriticalSection(&lock);
  HANDLE workerPort = port;  // stays open until every worker is joined
  LeaveCriticalSection(&lock);
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    // A false return with an OVERLAPPED is a transfer that failed, not a broken port. The request
    // is still handed on, so that it gets completed.
    if (!GetQueuedCompletionStatus(workerPort, &bytes, &key, &overlapped, INFINITE)) {
      if (!overlapped) return;  // port closed or failed
    }
    if (overlapped == kStopItem) return;
    if (!overlapped) continue;
    handle(context, RequestFromOverlapped(overlapped));
  }
}

bool CWorkerPoolCore::Post(FrameRequest* request) {
  EnterCriticalSection(&lock);
  // Posting under the lock means a request is either queued ahead of the stop items or refused.
  // The key carries the frame's address, but the workers find the request through its OVERLAPPED.
  bool posted = accepting && PostQueuedCompletionStatus(
                            port, 0, reinterpret_cast<ULONG_PTR>(&request->frame),
                            &request->overlapped);
  LeaveCriticalSection(&lock);
  return posted;
}

void CWorkerPoolCore::JoinWorkers(size_t started) {
  // Short steps, so a transfer that started after its owner's cancel is
  // cancelled too instead of holding the join for good.
  const DWORD step = std::max<DWORD>(1, std::min<DWORD>(waitTime, kJoinStepMs));
  // The step is at most 100 ms and at least 1: a wait time of 36000 gives 100, 30 gives 30 and 0
  // gives 1. The clock starts anew for each thread, and the warning is logged once per thread
  // while the wait goes on.
  for (size_t i = 0; i < started; ++i) {
    HANDLE thread = threads[i];
    const ULONGLONG start = GetTickCount64();
    bool warned = false;
    while (WaitForSingleObject(thread, step) == WAIT_TIMEOUT) {
      CancelStuckTransfers();
      if (!warned && GetTickCount64() - start >= waitTime) {
        // Still inside a transfer: we wait rather than tear it down under the owner.
        Trace(L"ImageLib", TRACE_WARNING,
              L"Thread worker %u still running after %u ms, waiting\n", static_cast<DWORD>(i),
              waitTime);
        warned = true;
      }
    }
    CloseHandle(thread);
  }
}

// A second caller waits on stopLock, then finds no port and returns. A worker must not call this,
// as it would wait for itself to end.
void CWorkerPoolCore::Stop() {
  EnterCriticalSection(&stopLock);
  EnterCriticalSection(&lock);
  HANDLE stopping = port;
  // Nothing may be posted behind the stop items: it would never be served.
  accepting = false;
  LeaveCriticalSection(&lock);
  if (!stopping) {
    LeaveCriticalSection(&stopLock);
    return;
  }
  // One stop item per worker; each worker leaves on the first it takes, and
  // the port's order lets requests queued before it finish first.
  size_t started = threads.size();
  for (size_t i = 0; i < started; ++i) PostQueuedCompletionStatus(stopping, 0, 0, kStopItem);
  // Joined without holding the lock, because workers take it to read the port or to post and could
  // otherwise never finish.
  JoinWorkers(started);
  EnterCriticalSection(&lock);
  threads.clear();
  port = nullptr;
  LeaveCriticalSection(&lock);
  // Closed only after the join, since each worker uses its own copy of the handle until it leaves.
  CloseHandle(stopping);
  if (handshake) CloseHandle(handshake);
  handshake = nullptr;
  LeaveCriticalSection(&stopLock);
}

// The thread gets the pool as a plain pointer and reaches the derived class through the virtual
// WorkerBody, so the pool object must outlive its threads.
DWORD CWorkerPoolCore::WorkerEntry(void* self) {
  SetThreadDescription(GetCurrentThread(), L"Thread worker");
  return RunInsideThreadFilter(
      L"Thread worker",
      [](void* context) { return static_cast<CWorkerPoolCore*>(context)->WorkerBody(); }, self);
}
