/*
 * Settles how an image task ends, between the task's threads and whoever aborts it. Abort and
 * TryCommit race to move one atomic state out of kOpen, and the first to do so decides the
 * outcome. The result keeps the first error stored, though an abort overwrites it. The abort
 * event's handle is used under eventLock, since Start may swap it.
 */
#include "engine/image_task.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/sync.h"
#include "platform/timeouts.h"
#include "storage/trace_log.h"

CImageTask::CImageTask(CTaskDisplayer* taskDisplayer) : displayer(taskDisplayer) {
  // Made here, not in Start, so an Abort that comes first has something to set.
  abortEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!abortEvent) eventError = GetLastError();
}

CImageTask::~CImageTask() {
  if (abortEvent) CloseHandle(abortEvent);
}

HANDLE CImageTask::GetAbortEvent() {
  std::lock_guard<std::mutex> guard(eventLock);
  return abortEvent;
}

DWORD CImageTask::Start(const WCHAR* abortEventName) {
  if (abortEventName) {
    HANDLE named = OpenEventW(EVENT_ALL_ACCESS, FALSE, abortEventName);
    if (!named) {
      DWORD error = GetLastError();
      StoreResult(error);
      Trace(L"ImageLib", TRACE_ERROR, L"Failed to open image task abort event %s, rc: %u\n",
            abortEventName, error);
      return error;
    }
    std::lock_guard<std::mutex> guard(eventLock);
    if (abortEvent) CloseHandle(abortEvent);
    abortEvent = named;
    // An earlier abort set the event just closed, so its signal is repeated here. Abort stores
    // stopped before taking the lock: either this line sees the flag or SignalAbort sets the new
    // handle.
    if (stopped.load()) SetEvent(abortEvent);
  } else if (!GetAbortEvent()) {
    StoreResult(eventError);
    Trace(L"ImageLib", TRACE_ERROR, L"Failed to create image task abort event, rc: %u\n",
          eventError);
    return eventError;
  }
  return CThreadBase::Start(L"ImageTask");
}

void CImageTask::Abort() {
  int state = kOpen;
  // A failed exchange loads the current value into state, so a second Abort finds kAborted and
  // goes on to signal and cancel again.
  if (!commitState.compare_exchange_strong(state, kAborted) && state == kCommitted) {
    Trace(L"ImageLib", TRACE_NOTICE, L"Image task already committed its result, abort ignored\n");
    return;
  }
  stopped.store(1);
  result.store(TASK_RESULT_USER_ABORT);
  if (displayer) displayer->SetMessageText(L"User abort");
  SignalAbort();
  CancelTransfers();
}

bool CImageTask::TryCommit() {
  int state = kOpen;
  return commitState.compare_exchange_strong(state, kCommitted) || state == kCommitted;
}

DWORD CImageTask::WaitForResult() {
  // At least 1, so that a setting of zero does not make the loop below spin.
  const DWORD step = std::max<DWORD>(1, GetSystemTimeouts().progressMs);
  while (!WaitFor(step))
    if (IsStopped()) CancelTransfers();
  return GetResult();
}

bool CImageTask::StoreResult(TaskResultCode rc) {
  // Neither code takes the slot, so a later failure can still be stored.
  if (rc == 0 || rc == TASK_RESULT_END_OF_DATA) return false;
  TaskResultCode expected = 0;
  return result.compare_exchange_strong(expected, rc);
}

void CImageTask::SignalAbort() {
  std::lock_guard<std::mutex> guard(eventLock);
  if (!abortEvent || !SetEvent(abortEvent))
    Trace(L"ImageLib", TRACE_ERROR, L"Could not set abort event(%u)\n", GetLastError());
}

void CImageTask::SetDisplayerMessage(const WCHAR* text) {
  // After an abort the text says "User abort", as the result does; failures
  // that the stopping causes must not replace it.
  if (displayer && !IsStopped()) displayer->SetMessageText(text);
}
