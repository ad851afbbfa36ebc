// Start, Run and the shared shutdown of CSingleImageTask; the push and poll
// threads live in task_threads.cpp.
#include <algorithm>

#include "engine/image_task.h"

#include "engine/frame_stages.h"
#include "platform/errors.h"
#include "platform/iocp.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "platform/timeouts.h"
#include "storage/trace_log.h"

namespace {
const WCHAR kTag[] = L"ImageLib";
}  // namespace

CSingleImageTask::CSingleImageTask(CStorageSource* taskSource, CStorageTarget* taskTarget,
                                   CTaskDisplayer* taskDisplayer)
    : CImageTask(taskDisplayer), source(taskSource), target(taskTarget) {}

CSingleImageTask::~CSingleImageTask() {
  target->SetCommitGate(nullptr);
  CleanupQueuedRequests();
  // Against what the pool was given: a task stopped before its start filled
  // it has no buffers, and misses none.
  if (pool.GetFreeCount() != pool.GetAllocatedCount())
    Trace(kTag, TRACE_ERROR,
          L"Task buffer count of memory pool does not match, current %u, expected %u\n",
          pool.GetFreeCount(), pool.GetAllocatedCount());
  if (port) CloseHandle(port);
}

void CSingleImageTask::CopyErrorText(const WCHAR* text) {
  if (text && text[0]) SetDisplayerMessage(text);
}

DWORD CSingleImageTask::PostRequest(FrameRequest* request) {
  if (!port || !PostQueuedCompletionStatus(port, sizeof(FrameRequest), 0, &request->overlapped)) {
    DWORD error = GetLastError();
    if (error == 0) error = ERROR_INVALID_HANDLE;
    Trace(kTag, TRACE_ERROR, L"Could not post request %p in queue, rc: %u\n",
          static_cast<void*>(request), error);
    return error;
  }
  outstanding.fetch_add(1);
  return 0;
}

void CSingleImageTask::CleanupQueuedRequests() {
  if (!port) return;
  DWORD cleaned = 0;
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 0)) break;
    if (!overlapped) {
      Trace(kTag, TRACE_WARNING, L"Get queued NULL requests\n");
      continue;
    }
    FrameRequest* request = RequestFromOverlapped(overlapped);
    if (request == &endOfStream || !request->buffer) continue;
    pool.Put(request);
    ++cleaned;
  }
  if (cleaned)
    Trace(kTag, TRACE_NOTICE, L"%u queued requests cleaned up\n", cleaned);
  else
    Trace(kTag, TRACE_NOTICE, L"No queued request to clean up\n");
}

void CSingleImageTask::CancelTransfers() {
  source->CancelTransfers();
  target->CancelTransfers();
  // The synchronous transfers: the push thread's reads, the poll thread's
  // writes, and the finalizing on "ImageTask".
  pushThread.CancelSynchronousTransfer();
  pollThread.CancelSynchronousTransfer();
  CancelSynchronousTransfer();
}

void CSingleImageTask::StopSourceOnce() {
  if (!sourceStopped.exchange(true)) source->Stop();
}

void CSingleImageTask::StopTargetOnce() {
  if (!targetStopped.exchange(true)) target->Stop();
}

// Nothing may be freed, and the target must not be finalized, while a frame
// is still with a worker; a frame that never comes back ends the task with 1460.
void CSingleImageTask::AwaitBuffers() {
  const SystemTimeouts& timeouts = GetSystemTimeouts();
  const DWORD step = std::max<DWORD>(1, std::min<DWORD>(timeouts.bufferWaitMs, 200));
  // The time that passed counts, not the waits: the pool's event may be set
  // while buffers are still out, and then every wait returns at once.
  const ULONGLONG start = GetTickCount64();
  while (!pool.IsComplete()) {
    if (GetTickCount64() - start >= timeouts.ioTransferMs) {
      Trace(kTag, TRACE_ERROR, L"Image task buffers not returned(F: %u, expected %u)\n",
            pool.GetFreeCount(), pool.GetAllocatedCount());
      StoreResult(ERROR_TIMEOUT);
      return;
    }
    if (WaitForSingleObject(pool.GetEvent(), step) == WAIT_OBJECT_0) Sleep(1);
  }
}

void CSingleImageTask::StopThreads() {
  if (pushThread.GetStopEvent()) pushThread.RequestStop();
  if (pollThread.GetStopEvent()) pollThread.RequestStop();
  pushThread.Wait();
  pollThread.Wait();
}

// Every failure and the normal end meet here, so each Stop runs once and the
// buffers are home before the caller may delete anything.
void CSingleImageTask::ShutDown() {
  StopThreads();
  CleanupQueuedRequests();
  // With the push and poll threads gone, stopping hands back what the source
  // still queues and lets the write pool finish what it was given.
  StopSourceOnce();
  StopTargetOnce();
  CleanupQueuedRequests();
  AwaitBuffers();
}

DWORD CSingleImageTask::FailStart(DWORD rc) {
  StoreResult(rc);
  // A failed start has no use for what its source or target already set
  // going: a read that never ends would otherwise hold the stop for good.
  source->CancelTransfers();
  target->CancelTransfers();
  ShutDown();
  return GetResult();
}

DWORD CSingleImageTask::Start(const WCHAR* abortEventName) {
  if (IsStopped()) return FailStart(TASK_RESULT_USER_ABORT);
  FrameStageClock().Reset();
  if (!pool.Fill()) {
    Trace(kTag, TRACE_ERROR, L"Failed to allocate io buffer with size %u\n",
          FRAME_POOL_SIZE * FRAME_BUFFER_SIZE);
    return FailStart(ERROR_NOT_ENOUGH_MEMORY);
  }
  port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!port) {
    DWORD error = GetLastError();
    Trace(kTag, TRACE_ERROR, L"Could not create io completion port, rc: %u\n", error);
    return FailStart(error);
  }
  target->SetTotalBytes(source->GetTotalSize());
  target->SetCommitGate(this);
  if (IsStopped()) return FailStart(TASK_RESULT_USER_ABORT);

  DWORD rc = 0;
  if (source->IsAsynchronous()) {
    rc = source->Asynchronize(&pool);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Could not asychronize source %s, rc: %u\n",
            source->GetStorage() ? source->GetStorage()->GetName() : L"", rc);
      return FailStart(rc);
    }
  }
  if (IsStopped()) return FailStart(TASK_RESULT_USER_ABORT);
  rc = source->ResetStream();
  if (rc != 0) {
    Trace(kTag, TRACE_WARNING, L"Could not reset stream for source %s, rc: %u\n",
          source->GetStorage() ? source->GetStorage()->GetName() : L"", rc);
    CopyErrorText(source->GetErrorText());
    return FailStart(rc);
  }
  if (IsStopped()) return FailStart(TASK_RESULT_USER_ABORT);
  if (target->IsAsynchronous()) {
    rc = target->Asynchronize(&pool);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Could not asychronize destination %s, rc: %u\n",
            target->GetStorage() ? target->GetStorage()->GetName() : L"", rc);
      return FailStart(rc);
    }
  }
  if (IsStopped()) return FailStart(TASK_RESULT_USER_ABORT);
  rc = target->ResetStream();
  if (rc != 0) {
    Trace(kTag, TRACE_WARNING, L"Could not reset stream for target %s, rc: %u\n",
          target->GetStorage() ? target->GetStorage()->GetName() : L"", rc);
    CopyErrorText(target->GetErrorText());
    return FailStart(rc);
  }
  if (IsStopped()) return FailStart(TASK_RESULT_USER_ABORT);
  rc = CImageTask::Start(abortEventName);
  if (rc != 0) return FailStart(rc);
  return 0;
}

DWORD CSingleImageTask::StartThreads() {
  DWORD rc = pollThread.Prepare(this);
  if (rc == 0) rc = pushThread.Prepare(this);
  if (rc == 0) rc = pollThread.Create(this, L"PollThread");
  if (rc == 0) rc = pushThread.Create(this, L"PushThread");
  return rc;
}

DWORD CSingleImageTask::Run() {
  Trace(kTag, TRACE_NOTICE, L"Image task start...\n");
  if (IsStopped()) {
    Trace(kTag, TRACE_NOTICE, L"Image task already stopped...\n");
    ShutDown();
    return GetResult();
  }
  DWORD rc = StartThreads();
  if (rc != 0) {
    StoreResult(rc);
    ShutDown();
  } else {
    const DWORD step = GetSystemTimeouts().progressMs;
    HANDLE abortEvent = GetAbortEvent();
    while (WaitForSingleObject(abortEvent, step) == WAIT_TIMEOUT)
      if (displayer) displayer->SetProgress(L"", target->GetProcessedBytes());
    Trace(kTag, TRACE_NOTICE, L"Image task receive stop event...\n");
    StopThreads();
    CleanupQueuedRequests();
    AwaitBuffers();
    // A write that failed on a worker after its frame left the poll thread
    // is only known to the target: it must not end as success.
    if (GetResult() == 0) StoreResult(source->GetLastErrorCode());
    if (GetResult() == 0) StoreResult(target->GetLastErrorCode());
    if (GetResult() == 0) {
      rc = target->Finalize();
      if (rc != 0) {
        StoreResult(rc);
        Trace(kTag, TRACE_ERROR, L"Could not finalize target %s, rc: %u\n",
              target->GetStorage() ? target->GetStorage()->GetName() : L"", rc);
        CopyErrorText(target->GetErrorText());
      }
    }
    if (GetResult() != 0) target->Abandon(GetResult());
    if (GetResult() != TASK_RESULT_USER_ABORT && displayer)
      displayer->SetProgress(L"", target->GetProcessedBytes());
    ShutDown();
  }
  DWORD finalResult = GetResult();
  Trace(kTag, TRACE_INFO, L"Image task %s\n", FrameStageClock().Summary().c_str());
  Trace(kTag, TRACE_NOTICE, L"Image task stopped..., rc: %u(0x%08X)\n", finalResult, finalResult);
  return finalResult;
}
